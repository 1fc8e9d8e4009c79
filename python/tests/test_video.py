"""vort.read_video and vort.video_info on small videos made by the ffmpeg
program: the pixels and numbers of `vort frames`, ranges, sizes, and the
errors of the package's other readers."""

import os
import pathlib
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import vort
from vort import _vort


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    if not _vort.video_available():
        pytest.skip("built without libavformat-dev libavcodec-dev libswscale-dev libavutil-dev")
    if shutil.which("ffmpeg") is None:
        pytest.skip("no ffmpeg program (Debian package ffmpeg)")
    folder = tmp_path_factory.mktemp("videos")

    def make(name, frames, *codec):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=64x48:rate=25", "-frames:v", str(frames), *codec,
                        str(folder / name)], check=True, stdin=subprocess.DEVNULL)
        return folder / name

    return {
        "h264": make("clip.mp4", 16, "-c:v", "libx264", "-bf", "2", "-g", "6",
                     "-pix_fmt", "yuv420p"),
        "vp9": make("clip.webm", 6, "-c:v", "libvpx-vp9", "-deadline", "realtime",
                    "-cpu-used", "8"),
        "folder": folder,
    }


def frames_of_command(video, folder, *options):
    command = os.environ.get("VORT_COMMAND")
    if not command or not os.path.exists(command):
        pytest.skip("VORT_COMMAND does not name a built program (run the tests through ctest)")
    subprocess.run([command, "frames", str(video), "-o", str(folder), *options], check=True)
    return {int(name[6:12]): vort.read_image(folder / name) for name in sorted(os.listdir(folder))}


@pytest.mark.parametrize("options, arguments", [
    ((), {}),
    (("--start", "5", "--step", "4"), {"start": 5, "step": 4}),
    (("--start", "11", "--count", "3", "--short-side", "30"),
     {"start": 11, "count": 3, "short_side": 30}),
    (("--size", "20x16",), {"size": (20, 16)}),
])
def test_frames_equal_those_of_vort_frames(videos, tmp_path, options, arguments):
    expected = frames_of_command(videos["h264"], tmp_path / "frames", *options)
    got = list(vort.read_video(videos["h264"], **arguments))
    assert [n for n, _ in got] == sorted(expected)
    for number, frame in got:
        assert frame.dtype == np.uint8 and frame.shape[2] == 3
        np.testing.assert_array_equal(frame, expected[number], err_msg=f"frame {number}")


def test_info_tells_count_and_size_without_decoding(videos):
    info = vort.video_info(videos["h264"])
    assert (info.frames, info.width, info.height, info.rotation) == (16, 64, 48, 0)
    assert info.codec == "h264"
    assert vort.video_info(videos["h264"], short_side=30)[1:3] == (40, 30)
    # WebM declares no frame count: the packets are counted.
    assert vort.video_info(videos["vp9"], size=(32, 20)).frames == 6
    assert vort.video_info(videos["vp9"], size=(32, 20))[1:3] == (32, 20)


def test_iterators_decode_side_by_side_on_threads(videos):
    whole = [frame for _, frame in vort.read_video(videos["vp9"])]
    results = [None] * 4

    def read(i):
        results[i] = [frame for _, frame in vort.read_video(videos["vp9"])]

    threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        assert len(result) == len(whole)
        assert all(np.array_equal(a, b) for a, b in zip(result, whole))
    # Left early: the generator closes its reader.
    frames = vort.read_video(videos["h264"])
    assert next(frames)[0] == 1
    frames.close()


def test_errors_name_the_file_and_the_reason(videos, tmp_path):
    with pytest.raises(FileNotFoundError):
        next(vort.read_video(tmp_path / "missing.mp4"))
    with pytest.raises(FileNotFoundError):
        vort.video_info(tmp_path / "missing.mp4")
    text = tmp_path / "notes.mp4"
    text.write_text("not a video\n")
    with pytest.raises(ValueError, match="notes.mp4: not a video"):
        next(vort.read_video(text))
    cut = tmp_path / "cut.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=64x48:rate=25", "-frames:v", "30", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", str(cut)], check=True,
                   stdin=subprocess.DEVNULL)
    data = cut.read_bytes()
    cut.write_bytes(data[: len(data) * 2 // 3])
    numbers = []
    with pytest.raises(ValueError, match=r"cut.mp4: damaged data at frame \d+"):
        for number, _ in vort.read_video(cut):
            numbers.append(number)
    assert numbers == list(range(1, len(numbers) + 1)) and len(numbers) >= 2
    for arguments, error in [({"start": 0}, ValueError), ({"step": 1.5}, TypeError),
                             ({"count": 0}, ValueError), ({"size": (4,)}, TypeError),
                             ({"size": (4, 4), "short_side": 3}, ValueError)]:
        with pytest.raises(error):
            next(vort.read_video(videos["h264"], **arguments))


def test_without_its_video_module_the_package_still_computes_flows(videos, tmp_path):
    # The extension loads the video reader from vort-video.so beside it only
    # when a video is read: a copy of the package without that file imports,
    # computes flows, and refuses videos with a ValueError saying why.
    package = pathlib.Path(vort.__file__).parent
    if not (package / "vort-video.so").exists():
        pytest.skip("this build links the video reader into the extension")
    shutil.copytree(package, tmp_path / "vort", ignore=shutil.ignore_patterns("vort-video.so"))
    script = (
        "import numpy as np, vort, sys\n"
        "frame = np.random.default_rng(1).integers(0, 256, (24, 32, 3), dtype=np.uint8)\n"
        "assert vort.flow(frame, frame).shape == (24, 32, 2)\n"
        "try:\n"
        "    vort.video_info(sys.argv[1])\n"
        "except ValueError as error:\n"
        "    print(error)\n"
        "print(vort.__file__)\n"
    )
    run = subprocess.run([sys.executable, "-c", script, str(videos["h264"])], env={
        **os.environ, "PYTHONPATH": str(tmp_path)}, cwd=tmp_path, capture_output=True, text=True,
        check=True)
    error, location = run.stdout.splitlines()
    assert error.endswith("this vort cannot read videos: its module vort-video.so is not "
                          "installed beside the extension module")
    assert location == str(tmp_path / "vort" / "__init__.py")


def _set_display_matrix(path, a, b, c, d):
    """The display matrix (a b / c d) in the first tkhd box of an MP4."""
    data = bytearray(path.read_bytes())
    box = data.index(b"tkhd")
    assert data[box + 4] == 0  # version 0: the matrix 44 bytes after the type
    matrix = [a << 16, b << 16, 0, c << 16, d << 16, 0, 0, 0, 1 << 30]
    data[box + 44:box + 80] = b"".join(v.to_bytes(4, "big", signed=True) for v in matrix)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("matrix, rotation, shown", [
    ((-1, 0, 0, 1), 0, lambda f: f[:, ::-1]),                  # left to right
    ((1, 0, 0, -1), 180, lambda f: f[::-1]),                   # upside down
    ((0, 1, 1, 0), 90, lambda f: f.transpose(1, 0, 2)),        # transpose
    ((0, -1, -1, 0), 270, lambda f: f[::-1, ::-1].transpose(1, 0, 2)),  # anti-transpose
], ids=["left-right", "upside-down", "transpose", "anti-transpose"])
def test_mirroring_display_matrices_are_applied_and_told(videos, tmp_path, matrix, rotation,
                                                          shown):
    mirrored = tmp_path / "mirrored.mp4"
    mirrored.write_bytes(videos["h264"].read_bytes())
    _set_display_matrix(mirrored, *matrix)
    info = vort.video_info(mirrored)
    assert (info.rotation, info.mirrored) == (rotation, True)
    assert (info.width, info.height) == ((64, 48) if rotation in (0, 180) else (48, 64))
    assert vort.video_info(videos["h264"]).mirrored is False
    plain = [frame for _, frame in vort.read_video(videos["h264"], count=3)]
    got = [frame for _, frame in vort.read_video(mirrored, count=3)]
    for number, (a, b) in enumerate(zip(got, plain), 1):
        np.testing.assert_array_equal(a, shown(b), err_msg=f"frame {number}")


class _BytesPath:
    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


def test_video_paths_take_any_legal_name(videos, tmp_path):
    name = os.fsencode(tmp_path) + b"/clip\xff.mp4"
    with open(name, "wb") as file:
        file.write(videos["h264"].read_bytes())
    expected = [frame for _, frame in vort.read_video(videos["h264"], count=2)]
    for spelt in (name, os.fsdecode(name), pathlib.Path(os.fsdecode(name)), _BytesPath(name)):
        assert vort.video_info(spelt) == vort.video_info(videos["h264"])
        got = [frame for _, frame in vort.read_video(spelt, count=2)]
        assert all(np.array_equal(a, b) for a, b in zip(got, expected)) and len(got) == 2
    bad = os.fsencode(tmp_path) + b"/notes\xff.mp4"
    with open(bad, "wb") as file:
        file.write(b"not a video\n")
    for spelt in (bad, os.fsdecode(bad)):
        with pytest.raises(ValueError, match=os.fsdecode(b"notes\xff.mp4: not a video")):
            vort.video_info(spelt)
    with pytest.raises(FileNotFoundError):
        next(vort.read_video(os.fsencode(tmp_path) + b"/missing\xff.mp4"))


def test_only_regular_self_contained_files_are_read(videos, tmp_path):
    # A playlist naming a real video, a FIFO (which would block an open()
    # forever): ValueError at once, the file itself never followed.
    playlist = tmp_path / "playlist.mp4"
    playlist.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n{videos['h264']}\n"
                        "#EXT-X-ENDLIST\n")
    fifo = tmp_path / "pipe.mp4"
    os.mkfifo(fifo)
    for path, reason in [(playlist, "not a video \\(an HLS playlist"),
                         (fifo, "is a FIFO \\(named pipe\\), not a regular file")]:
        with pytest.raises(ValueError, match=f"{path.name}: {reason}"):
            vort.video_info(path)
        with pytest.raises(ValueError, match=f"{path.name}: {reason}"):
            next(vort.read_video(path))
    with pytest.raises(IsADirectoryError):
        vort.video_info(tmp_path)


@pytest.mark.parametrize("arguments, message", [
    ({"start": 2**62 + 1}, "start must be at most 4611686018427387904, not 4611686018427387905"),
    ({"start": 0}, "start must be 1 or more, not 0"),
    ({"count": 2**64}, "count must be at most 4611686018427387904, not 18446744073709551616"),
    ({"step": 2**63}, "step must be at most 4611686018427387904, not 9223372036854775808"),
    ({"size": (70000, 4)}, "the width of size must be at most 65535, not 70000"),
    ({"size": (4, 0)}, "the height of size must be 1 or more, not 0"),
    ({"short_side": 2**40}, "short_side must be at most 65535, not 1099511627776"),
])
def test_out_of_range_arguments_say_what_is_wrong(videos, arguments, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        next(vort.read_video(videos["h264"], **arguments))
    sizes = {k: v for k, v in arguments.items() if k in ("size", "short_side")}
    if sizes:
        with pytest.raises(ValueError, match=f"^{message}$"):
            vort.video_info(videos["h264"], **sizes)
