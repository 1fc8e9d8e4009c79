"""vort.tracks, the Tracks object and the track files of both formats."""

import io
import os
import re
import signal
import subprocess
import sys
import threading
import time
import warnings
import zipfile

import numpy as np
import pytest

import vort


def _frames(count=4, width=64, height=48):
    """A smooth random texture moving by (1.5, 0.5) pixels a frame, uint8."""
    rng = np.random.default_rng(7)
    grid = rng.integers(0, 256, (height // 6 + 4, width // 6 + 4, 3)).astype(float)
    yy, xx = np.mgrid[0:height, 0:width].astype(float)
    frames = []
    for k in range(count):
        x, y = (xx + 10 - 1.5 * k) / 6, (yy + 8 - 0.5 * k) / 6
        i, j = np.floor(x).astype(int), np.floor(y).astype(int)
        fx, fy = (x - i)[..., None], (y - j)[..., None]
        frame = ((1 - fx) * (1 - fy) * grid[j, i] + fx * (1 - fy) * grid[j, i + 1]
                 + (1 - fx) * fy * grid[j + 1, i] + fx * fy * grid[j + 1, i + 1])
        frames.append(frame.astype(np.uint8))
    return frames


@pytest.fixture(scope="module")
def sequence(tmp_path_factory):
    """The frames as PPM files and the command's text and npz files of them."""
    folder = tmp_path_factory.mktemp("tracks")
    paths = []
    for k, frame in enumerate(_frames()):
        path = folder / f"f{k}.ppm"
        vort.write_ppm(path, frame)
        paths.append(str(path))
    command = os.environ.get("VORT_COMMAND")
    if not command or not os.path.exists(command):
        pytest.skip("VORT_COMMAND does not name a built program (run the tests through ctest)")
    for name, refine in (("t.txt", "on"), ("t.npz", "on"), ("u.npz", "off")):
        subprocess.run([command, "tracks", "--sequence", *paths, "--spacing", "6", "--refine", refine,
                        "-o", str(folder / name)], check=True)
    return folder, paths


def test_arrays_paths_and_files_give_the_commands_tracks(sequence, tmp_path):
    folder, paths = sequence
    from_arrays = vort.tracks(_frames(), spacing=6)
    from_paths = vort.tracks(paths, spacing=6)
    for t in (from_arrays, from_paths):
        for name, fmt in (("t.txt", "text"), ("t.npz", "npz")):
            vort.write_tracks(tmp_path / name, t, format=fmt)
            assert (tmp_path / name).read_bytes() == (folder / name).read_bytes(), name
    assert len(from_arrays) > 20 and from_arrays.frame_size == (64, 48)
    assert from_arrays.options["spacing"] == 6 and from_arrays.frame_count == 4
    assert from_arrays.options["refine"] is True
    # refine=False: the command's --refine off, recorded in the file's options.
    unrefined = vort.tracks(_frames(), spacing=6, refine=False)
    vort.write_tracks(tmp_path / "u.npz", unrefined)
    assert (tmp_path / "u.npz").read_bytes() == (folder / "u.npz").read_bytes()
    assert vort.read_tracks(folder / "u.npz").options["refine"] is False
    assert vort.read_tracks(folder / "t.npz").options["refine"] is True
    assert not np.array_equal(unrefined.xy, from_arrays.xy)


def test_formats_read_back_exactly(sequence, tmp_path):
    folder, _ = sequence
    text, npz = vort.read_tracks(folder / "t.txt"), vort.read_tracks(folder / "t.npz")
    for key in ("track_start", "frame", "xy", "label"):
        assert np.array_equal(getattr(text, key), getattr(npz, key)), key
        assert getattr(text, key).dtype == getattr(npz, key).dtype, key
    # Hand-made tracks with labels, negative and large coordinates, an empty track.
    t = vort.Tracks([0, 2, 2, 5], [3, 4, 0, 1, 2],
                    np.array([[1.0 / 3, -2.5], [1e6, 7e-8], [0, 0], [255.125, 3], [-0.0, 1]]),
                    label=[7, -1, 0], frame_count=9, frame_size=(320, 240))
    for name in ("h.txt", "h.npz"):
        vort.write_tracks(tmp_path / name, t)
        back = vort.read_tracks(tmp_path / name)
        for key in ("track_start", "frame", "label"):
            assert np.array_equal(getattr(back, key), getattr(t, key)), (name, key)
        assert back.xy.tobytes() == t.xy.tobytes(), name  # bits, -0.0 included
        assert back.frame_count == 9
    assert vort.read_tracks(tmp_path / "h.npz").frame_size == (320, 240)


def test_extreme_positions_read_back_bit_for_bit(tmp_path):
    big = np.finfo(np.float32).max
    tiny = np.float32(1e-45)  # the smallest denormal
    xy = np.array([[big, -big], [np.inf, -np.inf], [np.nan, -0.0], [tiny, -tiny]], np.float32)
    t = vort.Tracks([0, 4], [0, 1, 2, 3], xy)
    for name in ("e.txt", "e.npz"):
        vort.write_tracks(tmp_path / name, t)
        back = vort.read_tracks(tmp_path / name).xy
        assert np.array_equal(back, xy, equal_nan=True), name
        assert np.signbit(back[2, 1]) and np.array_equal(np.signbit(back), np.signbit(xy)), name
    (tmp_path / "u.txt").write_text("4\n1\n0 1\n-1e-400 1e-400 0\n")
    assert vort.read_tracks(tmp_path / "u.txt").xy.tolist() == [[-0.0, 0.0]]
    assert np.signbit(vort.read_tracks(tmp_path / "u.txt").xy[0, 0])


def test_tracks_object():
    t = vort.Tracks([0, 2, 5], [3, 4, 2, 3, 4], [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10]])
    assert len(t) == 2 and t.frame_count == 5
    assert t[1].tolist() == [[2, 5, 6], [3, 7, 8], [4, 9, 10]]
    assert t[-1].shape == (3, 3)
    ids, x, y = t.at(3)
    assert ids.tolist() == [0, 1] and x.tolist() == [1, 7] and y.tolist() == [2, 8]
    assert t.at(9)[0].size == 0
    with pytest.raises(IndexError):
        t[2]
    with pytest.raises(ValueError, match="consecutive"):
        vort.Tracks([0, 2], [3, 5], [[0, 0], [1, 1]])
    with pytest.raises(ValueError, match="track_start"):
        vort.Tracks([0, 3], [3, 4], [[0, 0], [1, 1]])


def test_generators_of_uint8_and_float32_frames_give_the_commands_arrays(sequence):
    folder, _ = sequence
    command = vort.read_tracks(folder / "t.npz")
    for dtype in (np.uint8, np.float32):
        got = vort.tracks((f.astype(dtype) for f in _frames()), spacing=6)
        for key in ("track_start", "frame", "xy", "label"):
            np.testing.assert_array_equal(getattr(got, key), getattr(command, key), err_msg=key)
            assert getattr(got, key).dtype == getattr(command, key).dtype, key
        assert (got.frame_count, got.frame_size, got.options) == (
            command.frame_count, command.frame_size, command.options)


def test_a_failing_generator_raises_its_own_error():
    def frames():
        yield from _frames(2)
        raise KeyError("no third frame")

    with pytest.raises(KeyError, match="no third frame"):
        vort.tracks(frames())


@pytest.mark.parametrize("source, options, message", [
    (lambda: _frames(1), {}, "two or more frames"),
    (lambda: _frames(2), {"spacing": 0}, "spacing must be 1 or more"),
    (lambda: [_frames(1)[0], _frames(1, 32, 32)[0]], {}, "differs"),
])
def test_bad_input_is_a_value_error(source, options, message):
    with pytest.raises(ValueError, match=message):
        vort.tracks(source(), **options)


def test_a_damaged_file_is_a_value_error(tmp_path):
    (tmp_path / "bad.txt").write_text("3\n2\n0 1\n1 2 0\n")
    with pytest.raises(ValueError, match="not a track file"):
        vort.read_tracks(tmp_path / "bad.txt")


def test_preset_and_reach_are_taken_and_recorded_as_the_command_does(sequence, tmp_path):
    folder, paths = sequence
    assert vort.read_tracks(folder / "t.npz").options["preset"] == "faithful"
    assert vort.read_tracks(folder / "t.npz").options["reach"] == 80
    command = os.environ["VORT_COMMAND"]
    subprocess.run([command, "tracks", "--sequence", *paths, "--spacing", "6", "--preset", "fast",
                    "--reach", "100", "-o", str(tmp_path / "fast.npz")], check=True)
    got = vort.tracks(_frames(), spacing=6, preset="fast", reach=100)
    assert got.options["preset"] == "fast" and got.options["reach"] == 100
    vort.write_tracks(tmp_path / "mine.npz", got)
    assert (tmp_path / "mine.npz").read_bytes() == (tmp_path / "fast.npz").read_bytes()
    assert vort.read_tracks(tmp_path / "fast.npz").options == got.options
    faithful = vort.read_tracks(folder / "t.npz")
    assert not np.array_equal(got.xy, faithful.xy)  # another preset, other tracks
    with pytest.raises(ValueError, match="preset"):
        vort.tracks(_frames(2), preset="slow")
    with pytest.raises(ValueError, match="reach"):
        vort.tracks(_frames(2), reach=0)
    assert vort.tracks(_frames(2), reach=2**40).options["reach"] == 2**31 - 1  # as --reach
    auto = vort.tracks(_frames(), spacing=6, reach="auto")  # small frames: auto is 80
    assert auto.options["reach"] == 80 and np.array_equal(auto.xy, faithful.xy)


def _tracks():
    return vort.Tracks([0, 2, 2, 5], [3, 4, 0, 1, 2], np.arange(10, dtype=np.float32).reshape(5, 2),
                       label=[7, -1, 0], frame_count=9, frame_size=(32, 24))


@pytest.mark.parametrize("change, error, message", [
    ({"frame": [2**32 + 3, 2**32 + 4, 0, 1, 2]}, ValueError, "frame: 4294967300 is out of range"),
    ({"frame": [3.5, 4.5, 0, 1, 2]}, ValueError, "frame must hold whole numbers"),
    ({"frame": ["3", "4", "0", "1", "2"]}, TypeError, "frame must hold integers"),
    ({"label": [2**40, 0, 0]}, ValueError, "label: 1099511627776 is out of range"),
    ({"track_start": [0, 2, 2, 2**64]}, ValueError, "track_start"),
    ({"xy": np.full((5, 2), 1e300)}, ValueError, "does not fit float32"),
    ({"frame_count": 2**40}, ValueError, "frame_count 1099511627776 is out of range"),
    ({"frame_count": 9.0}, TypeError, "frame_count must be an int"),
    ({"frame_size": (2**40, 5)}, ValueError, "frame_size"),
    ({"frame_size": (0, 5)}, ValueError, "frame_size"),
    ({"frame_size": (32.5, 5)}, TypeError, "frame_size"),
    ({"options": {"spacing": 6.0}}, TypeError, "spacing"),
    ({"options": {"spacing": True}}, TypeError, "spacing"),
    ({"options": {"sigma": "0.6"}}, TypeError, "sigma"),
    ({"options": {"normalize": 1}}, TypeError, "normalize"),
    ({"options": {"reach": 2**40}}, ValueError, "reach"),
    ({"options": {"preset": "slow"}}, ValueError, "preset"),
    ({"options": {"colour": 1}}, ValueError, "unknown option"),
])
def test_values_beyond_their_types_are_refused_not_converted(change, error, message):
    t = _tracks()
    arguments = dict(track_start=t.track_start, frame=t.frame, xy=t.xy, label=t.label,
                     frame_count=9, frame_size=(32, 24))
    arguments.update(change)
    with pytest.raises(error, match=re.escape(message)):
        vort.Tracks(arguments.pop("track_start"), arguments.pop("frame"), arguments.pop("xy"),
                    **arguments)
    # Changed on a Tracks: refused by the writer, not passed on to it.
    key, value = next(iter(change.items()))
    if key in ("frame_count", "frame_size", "options"):
        setattr(t, key, value)
        with pytest.raises(error, match=re.escape(message)):
            vort.write_tracks(b"/nonexistent/t.npz", t)


def _npz(path, compressed=False, **arrays):
    (np.savez_compressed if compressed else np.savez)(path, **arrays)
    return path


def _member(path, name, header, data, method=zipfile.ZIP_STORED, mode="a"):
    """Adds member ``name`` of .npy ``header`` (a dict) and raw ``data``."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, header)
    with zipfile.ZipFile(path, mode, method) as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a duplicate name, on purpose
        z.writestr(name, buffer.getvalue() + data)
    return path


def _bomb(path, name, shape, megabytes):
    """An npz whose member ``name`` expands to ``megabytes`` of zeros."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buffer, {"descr": "<f4", "fortran_order": False, "shape": shape})
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        with z.open(name, "w", force_zip64=True) as member:
            member.write(buffer.getvalue())
            zeros = bytes(1 << 20)
            for _ in range(megabytes):
                member.write(zeros)
    return path


def _damaged_files(folder):
    t = _tracks()
    base = dict(track_start=t.track_start, frame=t.frame, xy=t.xy, label=t.label,
                frame_count=np.int64(9))
    vort.write_tracks(folder / "good.npz", t)
    whole = (folder / "good.npz").read_bytes()
    (folder / "truncated.npz").write_bytes(whole[: len(whole) // 2])
    (folder / "cut.npz").write_bytes(whole[:-30])
    (folder / "bad.txt").write_text("9\n1\n0 2\n1 2 3\n3 4 5\n")
    (folder / "half.txt").write_text("9\n1\n0 1\n1 2 0.5\n")
    (folder / "wide.txt").write_text("9\n1\n0 1\n1 2 4294967299\n")
    (folder / "label.txt").write_text("9\n1\n1099511627776 1\n1 2 0\n")
    (folder / "huge.txt").write_text("9\n1\n0 1\n1e400 2 0\n")
    (folder / "beyond.txt").write_text("9\n1\n0 1\n3.5e38 2 0\n")
    no_xy = {k: v for k, v in base.items() if k != "xy"}
    no_start = {k: v for k, v in base.items() if k != "track_start"}
    return [
        ("truncated.npz", "no end of central directory"),
        ("cut.npz", "central directory"),
        ("bad.txt", "frame 5 follows 3"),
        ("half.txt", "frame '0.5' is not a whole number"),
        ("wide.txt", "frame '4294967299' is out of range"),
        ("label.txt", "label '1099511627776' is out of range"),
        ("huge.txt", "coordinate '1e400' does not fit float32"),
        ("beyond.txt", "coordinate '3.5e38' does not fit float32"),
        (_npz(folder / "frame64.npz", frame=t.frame.astype(np.int64) + 2**32,
              **{k: v for k, v in base.items() if k != "frame"}).name, "frame: 4294967299"),
        (_npz(folder / "half.npz", frame=t.frame + 0.5,
              **{k: v for k, v in base.items() if k != "frame"}).name, "frame must hold integers"),
        (_npz(folder / "label.npz", label=np.array([2**40, 0, 0]),
              **{k: v for k, v in base.items() if k != "label"}).name, "label: 1099511627776"),
        (_npz(folder / "count.npz", **dict(base, frame_count=np.int64(2**40))).name,
         "frame_count: 1099511627776 is out of range"),
        (_npz(folder / "size.npz", **dict(base, frame_size=np.array([-1, 5]))).name, "frame_size"),
        (_npz(folder / "sigma.npz", **dict(base, sigma=np.array("0.6"))).name, "sigma"),
        (_npz(folder / "normalize.npz", **dict(base, normalize=np.int32(1))).name, "normalize"),
        (_npz(folder / "object.npz", **dict(base, xy=np.array([None] * 10, dtype=object))).name,
         "dtype '|O'"),
        (_npz(folder / "empty.npz", **dict(base, track_start=np.zeros(0, np.int64),
                                           label=np.zeros(0, np.int32))).name, "track_start is empty"),
        (_npz(folder / "shape.npz", **dict(base, xy=np.zeros((5, 3), np.float32))).name,
         "xy is not of shape (5, 2)"),
        # Shapes that promise more than the member holds (once a MemoryError).
        (_member(_npz(folder / "huge.npz", **no_xy), "xy.npy",
                 {"descr": "<f4", "fortran_order": False, "shape": (10**12, 2)}, bytes(40)).name,
         "xy.npy holds 40 bytes of data, its header says 8000000000000"),
        (_member(_npz(folder / "start.npz", **no_start), "track_start.npy",
                 {"descr": "<i8", "fortran_order": False, "shape": (4, 5)}, bytes(160)).name,
         "track_start is not one-dimensional"),
        (_member(_npz(folder / "twice.npz", **base), "frame.npy",
                 {"descr": "<i4", "fortran_order": False, "shape": (5,)}, bytes(20)).name,
         "two members named frame.npy"),
        # A zip bomb: 80 MB of zeros in 80 kB.
        (_bomb(_npz(folder / "bomb.npz", **no_xy), "xy.npy", (10 * 2**20, 2), 80).name,
         "would expand to"),
    ]


def test_every_damaged_file_is_one_value_error_naming_it(tmp_path):
    for name, message in _damaged_files(tmp_path):
        path = tmp_path / name
        with pytest.raises(ValueError) as raised:
            vort.read_tracks(path)
        text = str(raised.value)
        assert text.startswith(f"{path}: not a track file: ") and message in text, (name, text)
        assert "\n" not in text


def test_only_the_formats_members_are_read(tmp_path):
    """Of an npz only the format's arrays are read: another member, even a
    damaged one, is never opened; numpy's compressed, Fortran-ordered and
    other-typed arrays are read when their values fit."""
    t = _tracks()
    path = _npz(tmp_path / "t.npz", True, track_start=t.track_start.astype(">i8"),
                frame=t.frame.astype(np.uint16), xy=np.asfortranarray(t.xy.astype(np.float64)),
                label=t.label, frame_count=np.int64(9), frame_size=np.array([32, 24]))
    whole = bytearray(_bomb(path, "unused.npy", (2**28,), 40).read_bytes())
    start = whole.find(b"unused.npy") + 300
    whole[start:start + 64] = bytes(range(64))  # its deflate stream damaged
    path.write_bytes(bytes(whole))
    back = vort.read_tracks(path)
    for key in ("track_start", "frame", "xy", "label"):
        assert np.array_equal(getattr(back, key), getattr(t, key)), key
        assert getattr(back, key).dtype == getattr(t, key).dtype, key
    assert (back.frame_count, back.frame_size, back.options) == (9, (32, 24), {})


def test_read_tracks_refuses_a_fifo_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A reader that blocks on the FIFO is let go (by a writer that writes
    # nothing) as often as it opens it, so a fault fails the test instead of
    # hanging it.
    done = threading.Event()

    def release():
        while not done.wait(0.05):
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass

    helper = threading.Thread(target=release)
    helper.start()
    try:
        with pytest.raises(ValueError, match="FIFO"):
            vort.read_tracks(fifo)
    finally:
        done.set()
        helper.join()


def test_write_tracks_takes_bytes_paths(tmp_path):
    t = _tracks()
    for name in ("b.npz", "b.txt"):
        vort.write_tracks(os.fsencode(tmp_path / name), t)
        assert np.array_equal(vort.read_tracks(os.fsencode(tmp_path / name)).xy, t.xy)
    assert (tmp_path / "b.npz").read_bytes()[:2] == b"PK"


def test_reading_text_takes_a_few_times_the_files_size(tmp_path):
    """Peak memory of reading an 8 MB text file, in a fresh interpreter (the
    arrays take 12 bytes a point, the text about 25)."""
    rng = np.random.default_rng(3)
    lengths = rng.integers(1, 60, 11000)
    starts = np.concatenate([[0], np.cumsum(lengths)])
    frame = np.concatenate([np.arange(n) for n in lengths])
    xy = rng.uniform(-10, 700, (len(frame), 2)).astype(np.float32)
    vort.write_tracks(tmp_path / "t.txt", vort.Tracks(starts, frame, xy))
    size = (tmp_path / "t.txt").stat().st_size
    assert size > 7e6
    probe = (
        "import resource, sys, vort\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "t = vort.read_tracks(sys.argv[1])\n"
        "print(len(t.frame), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe, str(tmp_path / "t.txt")], check=True,
                          capture_output=True, text=True)
    points, grown_kib = (int(v) for v in done.stdout.split())
    assert points == len(frame)
    assert grown_kib * 1024 < 2 * size, (grown_kib, size)


def test_ctrl_c_stops_tracks_within_a_second():
    rng = np.random.default_rng(1)
    coarse = rng.integers(0, 256, (100, 130, 3)).astype(np.uint8)
    base = np.repeat(np.repeat(coarse, 4, axis=0), 4, axis=1)
    frames = [np.ascontiguousarray(base[k:k + 360, 2 * k:2 * k + 480]) for k in range(8)]
    before = len(os.listdir("/proc/self/task"))
    sent = []
    timer = threading.Timer(0.5, lambda: (sent.append(time.monotonic()),
                                          os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        vort.tracks(iter(frames), threads=2)
    assert time.monotonic() - sent[0] < 1.0
    timer.join()
    assert len(os.listdir("/proc/self/task")) == before
