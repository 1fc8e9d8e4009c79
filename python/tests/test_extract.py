"""python3 -m vort.extract on small generated frame folders against `vort flow --sequence`.

Three folders of 56 x 40 frames (a smooth texture moving by a pixel or two per
frame), 7, 4 and 3 frames: every flow takes a few milliseconds, so a run is
mostly the cluster's own time. One local cluster of two worker processes
serves the tests that run the command in this process.
"""

import faulthandler
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import zipfile

import numpy as np
import pytest

pytest.importorskip("distributed", reason="python3 -m vort.extract needs python3-distributed")
import vort  # noqa: E402
from conftest import make_clip, python_env  # noqa: E402
from vort import extract  # noqa: E402

COMMAND = os.environ.get("VORT_COMMAND", "")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
WAIT = 120
CLIPS = {"a": 7, "b": 4, "sub/c": 3}  # folder: frames
FLOW = ["--backward", "--pictures", "--alpha", "7"]


@pytest.fixture(autouse=True)
def bounded():
    faulthandler.dump_traceback_later(4 * WAIT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    root = tmp_path_factory.mktemp("clips")
    for n, (name, frames) in enumerate(CLIPS.items()):
        make_clip(root / name, frames, n)
    return root


def frames_of(folder):
    return sorted(str(p) for p in folder.iterdir() if p.suffix == ".ppm")


@pytest.fixture(scope="module")
def references(clips, tmp_path_factory):
    """references(options): what one `vort flow --sequence` run per folder writes."""
    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")
    made = {}

    def make(options):
        if tuple(options) not in made:
            out = tmp_path_factory.mktemp("reference")
            for name in CLIPS:
                subprocess.run([COMMAND, "flow", "--sequence", *options, "--threads", "1",
                                "--quiet", "-o", str(out / name), *frames_of(clips / name)],
                               check=True, timeout=WAIT)
            made[tuple(options)] = out
        return made[tuple(options)]

    return make


@pytest.fixture(scope="module")
def reference(references):
    return references(FLOW)


def tree(folder, skip=extract.STATE):
    """{relative path: bytes} of the files below `folder`, the record folder left out."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and skip not in p.parts}


@pytest.fixture(scope="module")
def client(two_worker_client):
    return two_worker_client


def run(argv, client, capsys):
    status = extract.main([str(a) for a in argv], client=client)
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def command(argv, **kwargs):
    return subprocess.run([PYTHON, "-m", "vort.extract", *map(str, argv)], capture_output=True,
                          text=True, env=python_env(), timeout=WAIT, **kwargs)


@pytest.mark.parametrize("chunk, options", [
    (2, FLOW), (64, FLOW),
    (4, ["--consistency", "--format", "xy-png", "--bound", "3", "--reach", "auto"]),
    (2, ["--camera", "remove", "--consistency", "--format", "xy-jpg"])])
def test_outputs_are_the_commands_bytes_whole_or_in_chunks(clips, references, client, tmp_path,
                                                           capsys, chunk, options):
    reference = references(options)
    out = tmp_path / "out"
    status, text, err = run([clips / "a", clips / "b", clips / "sub/c", "-o", out, *options,
                             "--chunk", chunk], client, capsys)
    assert status == 0, err
    assert err == ""
    assert tree(out) == tree(reference)
    assert "0 pairs done before, 11 computed now" in text
    # Each chunk's record holds the reach the frames resolved (auto: 80 up to 640 pixels).
    assert {json.loads(r.read_text())["reach"] for r in records(out)} == {80}
    # Again: nothing to compute, the tree untouched.
    status, text, _ = run([clips / "a", clips / "b", clips / "sub/c", "-o", out, *options,
                           "--chunk", chunk], client, capsys)
    assert status == 0 and "3 inputs done (3 already before this run)" in text
    assert "11 pairs done before, 0 computed now" in text
    assert tree(out) == tree(reference)


@pytest.mark.parametrize("chunk, options", [
    (3, []), (2, ["--start", "2", "--step", "2", "--count", "6", "--format", "kitti"])])
def test_videos_give_the_bytes_of_vort_flow_video_in_chunks(client, tmp_path, capsys, chunk,
                                                            options):
    from vort import _vort

    if not _vort.video_available() or shutil.which("ffmpeg") is None:
        pytest.skip("no video support in this build, or no ffmpeg program")
    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")
    videos = []
    for name, codec in (("h264.mp4", ["-c:v", "libx264", "-bf", "2", "-g", "5",
                                      "-pix_fmt", "yuv420p"]),
                        ("vp9.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime"])):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=64x48:rate=25", "-frames:v", "12", *codec,
                        str(tmp_path / name)], check=True, stdin=subprocess.DEVNULL)
        videos.append(tmp_path / name)
    reference = tmp_path / "reference"
    for video in videos:
        subprocess.run([COMMAND, "flow", "--video", str(video), *options, "--threads", "1",
                        "--quiet", "-o", str(reference / video.stem)], check=True, timeout=WAIT)
    out = tmp_path / "out"
    status, text, err = run([*videos, "-o", out, *options, "--chunk", chunk], client, capsys)
    assert status == 0, err
    assert tree(out) == tree(reference) and tree(out)


def test_a_list_file_with_comments_and_relative_names_and_zip_archives(clips, reference, client,
                                                                        tmp_path, capsys):
    listed = clips / "lists"
    os.makedirs(listed, exist_ok=True)
    (listed / "set.txt").write_text("# the clips\n\n../a\n  ../sub/c  \n# ../b\n")
    out = tmp_path / "packed"
    status, text, err = run([listed / "set.txt", "-o", out, *FLOW, "--pack", "zip", "--chunk", 2],
                            client, capsys)
    assert status == 0, err
    assert sorted(os.listdir(out)) == [extract.STATE, "a.zip", "sub"]
    expected = tree(reference)
    for name in ("a", "sub/c"):
        with zipfile.ZipFile(out / f"{name}.zip") as archive:
            assert {i.compress_type for i in archive.infolist()} == {zipfile.ZIP_STORED}
            members = {f"{name}/{m}": archive.read(m) for m in archive.namelist()}
            assert members == {k: v for k, v in expected.items() if k.startswith(name + "/")}
            # The readers take a member as it is.
            first = archive.namelist()[0]
            with archive.open(first) as member:
                assert np.array_equal(vort.read_flo(member), vort.read_flo(reference / name / first))
    assert not (out / extract.STATE / "parts").exists() and not (out / extract.STATE / "staging").exists()
    status, text, _ = run([listed / "set.txt", "-o", out, *FLOW, "--pack", "zip", "--list-only"],
                          client, capsys)
    assert status == 0 and text.endswith("2 inputs, 8 pairs done, 0 to compute\n")


def test_frames_beside_the_flows_in_chunks_resumed_and_overwritten(clips, references, client,
                                                                   tmp_path, capsys):
    # Chunks of 2 pairs share their end frames: the frames are still those of one
    # `vort flow --sequence --frames` run, each written by the chunks that use it.
    inputs = [clips / "a", clips / "b", clips / "sub/c"]
    out = tmp_path / "out"
    png = ["--backward", "--frames", "png"]
    status, text, err = run([*inputs, "-o", out, *png, "--chunk", 2], client, capsys)
    assert status == 0, err
    assert tree(out) == tree(references(png))
    assert "0 pairs done before, 11 computed now with 14 frames" in text
    for k in range(7):  # the pixels as read: a PNG holds them exactly
        assert np.array_equal(vort.read_image(out / "a" / f"image_f{k:03d}.png"),
                              vort.read_image(clips / "a" / f"f{k:03d}.ppm"))
    assert '"--frames": "png"' in (out / extract.STATE / "options.json").read_text()
    # A frame two chunks share, gone: both chunks are computed again.
    (out / "a" / "image_f004.png").unlink()
    status, text, err = run([*inputs, "-o", out, *png, "--chunk", 2], client, capsys)
    assert status == 0, err
    assert "7 pairs done before, 4 computed now with 5 frames" in text
    assert tree(out) == tree(references(png))
    # Other frames are other options; --overwrite replaces the PNG frames by JPEG ones.
    jpg = ["--backward", "--frames", "jpg", "--frames-quality", "80"]
    status, _, err = run([*inputs, "-o", out, *jpg, "--chunk", 2], client, capsys)
    assert status == 2 and "--frames" in err
    status, text, err = run([*inputs, "-o", out, *jpg, "--chunk", 2, "--overwrite"], client,
                            capsys)
    assert status == 0, err
    assert tree(out) == tree(references(jpg))
    status, _, err = run([clips / "a", "-o", tmp_path / "q", "--frames-quality", "80"], client,
                         capsys)
    assert status == 2 and "--frames-quality is for --frames jpg" in err


@pytest.mark.parametrize("pack", [[], ["--pack", "zip"]])
def test_video_frames_are_those_of_vort_frames(client, tmp_path, capsys, pack):
    from vort import _vort

    if not _vort.video_available() or shutil.which("ffmpeg") is None:
        pytest.skip("no video support in this build, or no ffmpeg program")
    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")
    video = tmp_path / "clip.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=64x48:rate=25", "-frames:v", "12", "-c:v", "libx264", "-bf",
                    "2", "-g", "5", "-pix_fmt", "yuv420p", str(video)], check=True,
                   stdin=subprocess.DEVNULL)
    selection = ["--start", "2", "--step", "2", "--count", "5", "--short-side", "30"]
    subprocess.run([COMMAND, "frames", str(video), "-o", str(tmp_path / "frames"), "--format",
                    "jpg", *selection], check=True, timeout=WAIT)
    out = tmp_path / "out"
    status, text, err = run([video, "-o", out, "--frames", "jpg", "--chunk", 2, *selection,
                             *pack], client, capsys)
    assert status == 0, err
    assert "4 computed now with 5 frames" in text
    if pack:
        with zipfile.ZipFile(out / "clip.zip") as archive:
            files = {m: archive.read(m) for m in archive.namelist()}
    else:
        files = {p.name: p.read_bytes() for p in (out / "clip").iterdir()}
    frames = {f"image_{n:06d}.jpg": (tmp_path / "frames" / f"frame_{n:06d}.jpg").read_bytes()
              for n in (2, 4, 6, 8, 10)}
    assert {k: v for k, v in files.items() if k.startswith("image_")} == frames
    assert sorted(k for k in files if not k.startswith("image_")) == [
        f"frame_{n:06d}.flo" for n in (2, 4, 6, 8)]


def test_list_only_computes_nothing_and_counts_what_is_done(clips, client, tmp_path, capsys):
    out = tmp_path / "out"
    status, _, _ = run([clips / "b", "-o", out, "--chunk", 2], client, capsys)
    assert status == 0
    before = tree(out, skip="never")
    status, text, _ = run([clips / "a", clips / "b", "-o", out, "--chunk", 2, "--list-only"],
                          client, capsys)
    assert status == 0
    assert text.splitlines() == [f"{clips / 'a'}: 6 pairs, 0 done, 6 to compute",
                                 f"{clips / 'b'}: 3 pairs, 3 done, done",
                                 "2 inputs, 3 pairs done, 6 to compute"]
    assert tree(out, skip="never") == before


@pytest.mark.parametrize("changed, named", [(["--alpha", "5"], "--alpha 5"),
                                            (["--normalize"], "--normalize"),
                                            (["--preset", "fast"], "--preset fast"),
                                            (["--camera", "remove"], "--camera remove"),
                                            (["--step", "2"], "--step 2")])
def test_other_options_into_the_same_folder_are_refused(clips, client, tmp_path, capsys, changed,
                                                        named):
    out = tmp_path / "out"
    assert run([clips / "b", "-o", out], client, capsys)[0] == 0
    before = tree(out)
    status, text, err = run([clips / "b", "-o", out, *changed], client, capsys)
    assert status == 2 and text == ""
    assert len(err.splitlines()) == 1 and named in err and "--overwrite" in err
    assert tree(out) == before
    status, text, err = run([clips / "b", "-o", out, *changed, "--overwrite"], client, capsys)
    assert status == 0, err
    assert "0 pairs done before, " in text


def test_pairs_without_a_camera_fit_keep_their_flow_and_are_one_line(client, tmp_path, capsys):
    # The second pair jumps 40 px in a 64 px frame: too little of its flow is trusted.
    from conftest import texture

    base, clip = texture(200, 60, 1), tmp_path / "jump"
    clip.mkdir()
    for k, left in enumerate((62, 60, 20)):
        vort.write_ppm(str(clip / f"f{k}.ppm"), base[:48, left : left + 64])
    out = tmp_path / "out"
    status, text, err = run([clip, "-o", out, "--camera", "remove"], client, capsys)
    assert status == 0 and err == ""
    assert ("1 pairs keep the camera's motion: too little trusted flow to fit it (their "
            "_camera.json say why)\n") in text
    assert json.loads((out / "jump" / "f0_camera.json").read_text())["homography"] is not None
    assert json.loads((out / "jump" / "f1_camera.json").read_text())["homography"] is None
    records = [json.loads(p.read_text()) for p in (out / extract.STATE / "records").rglob("*.json")]
    assert [r.get("camera_kept") for r in records] == [1]
    kept = out / "kept"
    assert run([clip, "-o", kept], client, capsys)[0] == 0
    assert (out / "jump" / "f1.flo").read_bytes() == (kept / "jump" / "f1.flo").read_bytes()


def test_a_damaged_or_missing_input_fails_alone(clips, reference, client, tmp_path, capsys):
    damaged = tmp_path / "damaged"
    make_clip(damaged, 6, 7)
    with open(damaged / "f003.ppm", "r+b") as frame:  # cut in the middle of its pixels
        frame.truncate(1000)
    out = tmp_path / "out"
    status, text, err = run([clips / "a", damaged, tmp_path / "missing", clips / "b", "-o", out,
                             *FLOW, "--chunk", 2], client, capsys)
    assert status == 1
    lines = err.splitlines()
    assert len(lines) == 2
    assert lines[0] == f"vort.extract: {tmp_path / 'missing'}: No such file or directory"
    assert lines[1].startswith(f"vort.extract: {damaged}: {damaged / 'f003.ppm'}: ")
    assert "2 inputs done" in text and "2 failed" in text and str(damaged) in text
    # Named below the folder holding all inputs: the clips' folder and tmp_path.
    expected = {f"{clips.name}/{k}": v for k, v in tree(reference).items() if k[0] in "ab"}
    assert {k: v for k, v in tree(out).items() if not k.startswith(tmp_path.name)} == expected
    assert not [p for p in out.rglob("*") if ".tmp" in p.name]


def test_bad_command_lines_are_usage_errors(clips, tmp_path):
    cases = [
        ([clips / "a", "-o", tmp_path / "o", "--sigma", "x"], "--sigma"),
        ([clips / "a", "-o", tmp_path / "o", "--chunk", "0"], "--chunk"),
        ([clips / "a"], "-o"),
        ([clips / "a", "-o", tmp_path / "o", "--scheduler", ""], "--scheduler"),
    ]
    for argv, named in cases:
        done = command(argv)
        assert done.returncode == 2, (argv, done.stderr)
        assert named in done.stderr and done.stdout == ""
    assert not (tmp_path / "o").exists()


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def records(out):
    return sorted((out / extract.STATE / "records").rglob("*.json"))


@pytest.fixture(scope="module")
def long_clip(tmp_path_factory):
    """13 pairs of 200 x 150 frames (a tenth of a second or so each) and their reference."""
    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")
    root = tmp_path_factory.mktemp("long")
    make_clip(root / "long", 14, 9, width=200, height=150)
    subprocess.run([COMMAND, "flow", "--sequence", "--threads", "1", "--quiet", "-o",
                    str(root / "reference" / "long"), *frames_of(root / "long")],
                   check=True, timeout=WAIT)
    return root / "long", root / "reference"


@pytest.mark.slow
def test_a_killed_client_loses_at_most_its_chunks_in_flight(long_clip, tmp_path):
    clip, reference = long_clip
    out = tmp_path / "out"
    argv = [clip, "-o", out, "--chunk", 1, "--workers", 2]
    started = subprocess.Popen([PYTHON, "-m", "vort.extract", *map(str, argv)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=python_env(), start_new_session=True)
    try:
        wait_for(lambda: len(records(out)) >= 2, "no chunk finished")
    finally:
        os.killpg(started.pid, signal.SIGKILL)  # the client and its cluster
        started.communicate(timeout=WAIT)
    done_before = len(records(out))  # one pair per chunk
    assert done_before < 13, "the run ended before it was killed"
    done = command(argv)
    assert done.returncode == 0, done.stderr
    match = re.search(r"(\d+) pairs done before, (\d+) computed now", done.stdout)
    assert match and int(match.group(1)) == done_before
    assert int(match.group(2)) == 13 - done_before
    assert tree(out) == tree(reference)


@pytest.mark.slow
def test_a_worker_killed_mid_run_loses_nothing(long_clip, client, tmp_path, capsys):
    clip, reference = long_clip
    out = tmp_path / "out"
    pids = list(client.run(os.getpid).values())

    def kill_a_worker():
        wait_for(lambda: len(records(out)) >= 2, "no chunk finished")
        os.kill(pids[0], signal.SIGKILL)

    killer = threading.Thread(target=kill_a_worker)
    killer.start()
    status, text, err = run([clip, "-o", out, "--chunk", 1], client, capsys)
    killer.join()
    assert status == 0, err
    assert tree(out) == tree(reference)


@pytest.mark.slow
def test_progress_on_a_terminal_moves_pair_by_pair_from_the_start(long_clip, tmp_path):
    import pty
    import select

    clip, _ = long_clip
    leader, follower = pty.openpty()
    started = time.monotonic()
    process = subprocess.Popen([PYTHON, "-m", "vort.extract", str(clip), "-o", str(tmp_path / "o"),
                                "--workers", "1"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=follower, env=python_env())
    os.close(follower)
    shown = []  # (seconds since the start, text)
    try:
        while True:
            ready, _, _ = select.select([leader], [], [], WAIT)
            assert ready, "no output"
            try:
                data = os.read(leader, 65536)
            except OSError:  # the pty's other end is closed
                break
            if not data:
                break
            shown.append((time.monotonic() - started, data.decode()))
    finally:
        os.close(leader)
        process.wait(timeout=WAIT)
    assert process.returncode == 0
    lines = []
    for when, text in shown:
        lines += [(when, *map(int, m)) for m in re.findall(r"vort\.extract: (\d+)/(\d+) pairs",
                                                           text)]
    assert lines and lines[0][0] < 5.0, shown  # the first line within seconds
    assert {total for _, _, total in lines} == {13}
    assert lines[-1][1] == 13
    done = [count for _, count, _ in lines]
    assert done == sorted(done)
    # One chunk of 13 pairs: the line moves before it is done.
    assert [count for count in done if 0 < count < 13], done
