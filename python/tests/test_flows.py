"""vort.flows: the bytes of `vort flow --video/--sequence` from each kind of
source and thread count, frames bounded however long the source, errors at
their pair, and an engine that stops (threads freed) when the loop is left."""

import gc
import os
import shutil
import signal
import subprocess
import threading
import time
import warnings

import numpy as np
import pytest

import vort
from vort import _vort


def command():
    path = os.environ.get("VORT_COMMAND")
    if not path or not os.path.exists(path):
        pytest.skip("VORT_COMMAND does not name a built program (run the tests through ctest)")
    return path


def thread_count():
    return len(os.listdir("/proc/self/task"))


def textured(width, height, seed=1):
    """A smooth random texture: flow is well defined on it."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (height // 4 + 2, width // 4 + 2, 3)).astype(np.float32)
    big = np.repeat(np.repeat(coarse, 4, axis=0), 4, axis=1)
    return big[:height, :width].astype(np.uint8)


def moving(count, width=56, height=40):
    """Frames of a texture panning right and down, a pixel or two a frame."""
    base = textured(width + 2 * count, height + count)
    return [np.ascontiguousarray(base[k // 2:k // 2 + height, 2 * k:2 * k + width])
            for k in range(count)]


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint32), b.view(np.uint32))


def command_outputs(folder, stem):
    """The files of one pair of a `vort flow --consistency` run as arrays."""
    mask = lambda name: vort.read_image(folder / name)[..., 0] == 255
    return (vort.read_flo(folder / f"{stem}.flo"), vort.read_flo(folder / f"{stem}_bw.flo"),
            mask(f"{stem}_consistent.png"), mask(f"{stem}_bw_consistent.png"))


@pytest.fixture(scope="module")
def sequence(tmp_path_factory):
    """Six frames as PPM files and the command's outputs of their pairs."""
    folder = tmp_path_factory.mktemp("sequence")
    frames = moving(6)
    paths = []
    for k, frame in enumerate(frames):
        paths.append(folder / f"f{k}.ppm")
        vort.write_ppm(paths[-1], frame)
    out = folder / "out"
    subprocess.run([command(), "flow", "--sequence", *map(str, paths), "-o", str(out),
                    "--consistency", "--quiet"], check=True)
    return frames, paths, [command_outputs(out, f"f{k}") for k in range(5)]


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    """A short H.264 video and the command's outputs of frames 2, 4, ..., 12."""
    if not _vort.video_available():
        pytest.skip("built without libavformat-dev libavcodec-dev libswscale-dev libavutil-dev")
    if shutil.which("ffmpeg") is None:
        pytest.skip("no ffmpeg program (Debian package ffmpeg)")
    folder = tmp_path_factory.mktemp("video")
    path = folder / "clip.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=80x60:rate=25", "-frames:v", "14", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", str(path)], check=True, stdin=subprocess.DEVNULL)
    out = folder / "out"
    subprocess.run([command(), "flow", "--video", str(path), "--start", "2", "--step", "2",
                    "--count", "6", "--short-side", "48", "-o", str(out), "--consistency",
                    "--quiet"], check=True)
    numbers = sorted(int(name[6:12]) for name in os.listdir(out) if name.endswith("_bw.flo"))
    return path, {n: command_outputs(out, f"frame_{n:06d}") for n in numbers}


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_every_source_gives_the_command_bytes(sequence, video, threads):
    frames, paths, expected = sequence
    path, by_number = video
    runs = {
        "image paths": (vort.flows(paths, consistency=True, threads=threads),
                        dict(enumerate(expected, start=1))),
        "numpy generator": (vort.flows((f for f in frames), consistency=True, threads=threads),
                            dict(enumerate(expected, start=1))),
        "video": (vort.flows(path, start=2, step=2, count=6, short_side=48, consistency=True,
                             threads=threads), by_number),
    }
    for kind, (pairs, wanted) in runs.items():
        got = list(pairs)
        assert [p.number for p in got] == sorted(wanted), kind
        for pair in got:
            forward, backward, mask, backward_mask = wanted[pair.number]
            assert same_bits(pair.forward, forward), (kind, pair.number)
            assert same_bits(pair.backward, backward), (kind, pair.number)
            assert pair.forward_consistent.dtype == np.bool_
            assert np.array_equal(pair.forward_consistent, mask), (kind, pair.number)
            assert np.array_equal(pair.backward_consistent, backward_mask), (kind, pair.number)


def test_settings_reach_the_engine_as_in_vort_flow():
    # Grey float frames, other settings, no backward flow: each pair as vort.flow gives it.
    frames = [f[..., 1].astype(np.float32) * 0.5 for f in moving(4)]
    settings = dict(sigma=1.0, alpha=5.0, gamma=0.0, normalize=True)
    got = list(vort.flows(frames, threads=2, **settings))
    assert [(p.number, p.backward, p.forward_consistent) for p in got] == [
        (n, None, None) for n in (1, 2, 3)]
    for pair, first, second in zip(got, frames, frames[1:]):
        assert same_bits(pair.forward, vort.flow(first, second, threads=1, **settings))


def test_low_contrast_warns_once_per_frame_unless_normalized():
    dim = [f // 40 for f in moving(3)]
    with pytest.warns(RuntimeWarning, match="too little contrast") as warned:
        pairs = list(vort.flows(dim, backward=True))
    # Frames 1, 2 and 3 each lead a pair, forward or backward.
    assert len(warned) == 3 and len(pairs) == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(list(vort.flows(dim, normalize=True))) == 2


@pytest.mark.parametrize("leave", ["close", "break and collect"])
def test_leaving_early_stops_the_engine_and_frees_its_threads(leave):
    taken = 0

    def endless():
        nonlocal taken
        frame = moving(2)
        while True:
            taken += 1
            yield frame[taken % 2]

    before = thread_count()
    pairs = vort.flows(endless(), threads=3)
    for pair in pairs:
        if pair.number == 3:
            break
    assert thread_count() > before
    if leave == "close":
        pairs.close()
    else:
        del pairs, pair
        gc.collect()
    assert thread_count() == before
    # Frames held at most 2N + 2, read one ahead: the engine stopped near pair 3.
    assert taken <= 3 + 2 * 3 + 3
    stopped_at = taken
    time.sleep(0.2)
    assert taken == stopped_at


def test_leaving_a_video_early_frees_its_decoder_too(video, tmp_path):
    # Long enough that the decoder is still reading ahead when the loop ends.
    path = tmp_path / "long.webm"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=32x24:rate=25", "-frames:v", "400", "-c:v", "libvpx-vp9",
                    "-deadline", "realtime", "-cpu-used", "8", str(path)],
                   check=True, stdin=subprocess.DEVNULL)
    before = thread_count()
    pairs = vort.flows(path, threads=2)
    assert next(pairs).number == 1
    pairs.close()
    assert thread_count() == before


def test_long_generator_holds_few_frames_and_memory_does_not_grow():
    taken = 0
    frames = moving(2, 32, 24)

    def source():
        nonlocal taken
        for k in range(500):
            taken += 1
            yield frames[k % 2]

    def resident_bytes():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    ahead = []
    count = 0
    for pair in vort.flows(source(), threads=2):
        ahead.append(taken - pair.number)
        count += 1
        if count == 100:
            early = resident_bytes()
    assert count == 499
    # Two pairs in flight: at most 2 * 2 + 2 frames, one read ahead, and the
    # pair handed on.
    assert max(ahead) <= 2 * 2 + 2 + 1
    # A frame kept per pair (raw, smoothed and 15 histogram planes: 21 planes
    # of 3 KB at 32 x 24) would add over 25 MB in the last 400 pairs.
    assert resident_bytes() - early < 8 << 20


def test_errors_come_at_their_pair_after_the_pairs_before(sequence, tmp_path):
    frames, paths, _ = sequence
    cancelled = RuntimeError("the camera went away")

    def failing():
        yield from frames[:4]
        raise cancelled

    # (source, pairs before the error, exception type, words of the message)
    cases = [
        (frames[:4] + [frames[4][:20]], 3, ValueError, "frame 5: size 56 x 20 differs"),
        (frames[:3] + [np.zeros((40, 56, 3), np.int16)], 2, TypeError, "frame 4: expected dtype"),
        (frames[:2] + [np.full((40, 56), np.nan, np.float32)], 1, ValueError, "frame 3: value nan"),
        (failing(), 3, RuntimeError, "the camera went away"),
        (paths[:3] + [tmp_path / "gone.ppm"], 2, FileNotFoundError, "gone.ppm"),
    ]
    broken = tmp_path / "broken.ppm"
    broken.write_bytes(paths[3].read_bytes()[:100])
    cases.append((paths[:3] + [broken], 2, ValueError, "broken.ppm"))
    for source, before, error, words in cases:
        pairs = vort.flows(source, threads=2)
        got = []
        with pytest.raises(error) as raised:
            for pair in pairs:
                got.append(pair.number)
        assert got == list(range(1, before + 1)), words
        assert words in str(raised.value)
        assert error is not RuntimeError or raised.value is cancelled
        assert list(pairs) == []


def test_reach_reaches_the_engine():
    # A texture moved 100 px: beyond the default window, within reach 128.
    base = textured(320, 96, seed=3)
    frames = [np.ascontiguousarray(base[:, x:x + 200]) for x in (100, 0)]
    far = next(vort.flows(frames, reach=128)).forward
    assert same_bits(far, vort.flow(*frames, reach=128))
    assert not same_bits(far, next(vort.flows(frames)).forward)
    # auto: 80 on frames up to 640 pixels.
    assert same_bits(next(vort.flows(frames, reach="auto")).forward, vort.flow(*frames))


def test_preset_reaches_the_engine():
    frames = moving(2)
    fast = next(vort.flows(frames, preset="fast", backward=True))
    assert same_bits(fast.forward, vort.flow(*frames, preset="fast"))
    assert same_bits(fast.backward, vort.flow(frames[1], frames[0], preset="fast"))
    assert not same_bits(fast.forward, next(vort.flows(frames)).forward)


@pytest.mark.parametrize("arguments, error, words", [
    (dict(alpha=-1.0), ValueError, "alpha"),
    (dict(sigma="1"), TypeError, "sigma"),
    (dict(threads=2000), ValueError, "threads"),
    (dict(threads=1.5), TypeError, "threads"),
    (dict(reach=0), ValueError, "reach"),
    (dict(reach=1.5), TypeError, "reach"),
    (dict(reach="far"), ValueError, "reach"),
    (dict(preset="quick"), ValueError, "preset: expected 'faithful' or 'fast', got 'quick'"),
    (dict(preset=1), TypeError, "preset: expected 'faithful' or 'fast', got int"),
    (dict(start=2), ValueError, "are for videos"),
])
def test_bad_arguments_raise_at_the_call(arguments, error, words):
    with pytest.raises(error, match=words):
        vort.flows(moving(3), **arguments)


def test_a_source_of_no_known_kind_or_too_few_frames():
    with pytest.raises(TypeError, match="expected a video path"):
        vort.flows(42)
    with pytest.raises(FileNotFoundError):
        vort.flows("no such video.mp4")
    assert list(vort.flows(moving(1))) == []


def test_ctrl_c_raises_keyboard_interrupt_within_a_second():
    frame = textured(480, 360)

    def endless():
        while True:
            yield frame
            yield frame[::-1]

    before = thread_count()
    sent = []
    timer = threading.Timer(0.5, lambda: (sent.append(time.monotonic()),
                                          os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        for _ in vort.flows(endless(), threads=2):
            pass
    assert time.monotonic() - sent[0] < 1.0
    timer.join()
    assert thread_count() == before


def test_image_paths_of_any_name(sequence, tmp_path):
    """Names that are not UTF-8 arrive as bytes or as Python's surrogate-escaped
    str; both read the frames, and a damaged one is named as Python spells it."""
    frames, paths, expected = sequence
    names = []
    for k, path in enumerate(paths[:3]):
        raw = os.fsencode(tmp_path) + b"/f\xff" + str(k).encode() + b".ppm"
        with open(raw, "wb") as out:
            out.write(path.read_bytes())
        names.append(raw if k % 2 else os.fsdecode(raw))
    got = [pair.forward for pair in vort.flows(names)]
    assert len(got) == 2 and all(same_bits(g, e[0]) for g, e in zip(got, expected))
    with open(os.fsencode(names[2]), "wb") as out:
        out.write(paths[2].read_bytes()[:100])
    with pytest.raises(ValueError) as raised:
        list(vort.flows(names))
    assert os.fsdecode(names[2]) in str(raised.value)
