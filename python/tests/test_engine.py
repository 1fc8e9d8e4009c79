"""vort.flow and the measures on arrays: layouts, threads, options, errors, memory."""

import ctypes
import threading
import warnings

import numpy as np
import pytest

import vort


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


@pytest.fixture(scope="module")
def frames(sample):
    """A 48 x 64 crop of the sample pair around the moving object (fast to compute)."""
    first = vort.read_image(sample / "frame10.ppm")[96:144, 128:192].copy()
    second = vort.read_image(sample / "frame11.ppm")[96:144, 128:192].copy()
    return first, second


@pytest.fixture(scope="module")
def reference(frames):
    return vort.flow(*frames)


def unaligned(array):
    """A float32 copy whose data starts one byte into a buffer (not 4-byte aligned)."""
    buffer = np.empty(array.size * 4 + 1, dtype=np.uint8)
    out = np.ndarray(array.shape, dtype=np.float32, buffer=buffer, offset=1)
    out[...] = array
    return out


LAYOUTS = {
    "uint8": lambda a: a,
    "float32": lambda a: a.astype(np.float32),
    "fortran order": np.asfortranarray,
    "transposed view": lambda a: np.ascontiguousarray(a.transpose(1, 0, 2)).transpose(1, 0, 2),
    "every second element": lambda a: np.repeat(np.repeat(a, 2, 0), 2, 1)[::2, ::2],
    "reversed twice": lambda a: np.ascontiguousarray(a[::-1, ::-1, ::-1])[::-1, ::-1, ::-1],
    "planes in front": lambda a: np.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0),
    "unaligned float32": lambda a: unaligned(a.astype(np.float32)),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_dtype_and_layout_gives_the_same_flow(frames, reference, layout):
    first, second = (LAYOUTS[layout](f) for f in frames)
    assert same_bits(vort.flow(first, second), reference)


def test_grey_frames_equal_three_equal_planes(frames):
    grey = [f[..., 1] for f in frames]  # a non-contiguous view
    # broadcast_to repeats the plane with a zero stride
    planes = [np.broadcast_to(g[..., None], g.shape + (3,)) for g in grey]
    assert same_bits(vort.flow(*grey), vort.flow(*planes))


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_any_thread_count_gives_the_programs_bytes(sample, threads):
    # The whole sample pair, large enough for every stage to split its work.
    first = vort.read_image(sample / "frame10.ppm")
    second = vort.read_image(sample / "frame11.ppm")
    assert same_bits(vort.flow(first, second, threads=threads),
                     vort.read_flo(sample / "frame10VORT.flo"))


def test_two_python_threads_at_once_give_the_sequential_results(sample):
    pairs = [(vort.read_image(sample / "frame10.ppm"), vort.read_image(sample / "frame11.ppm"))]
    pairs.append(tuple(np.ascontiguousarray(f[::-1]) for f in pairs[0]))
    expected = [vort.flow(*pair) for pair in pairs]
    results = [None, None]
    start = threading.Barrier(2)

    def work(i):
        start.wait()
        results[i] = vort.flow(*pairs[i])

    workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for got, want in zip(results, expected):
        assert same_bits(got, want)


def test_caller_frames_stay_unchanged(frames):
    first, second = frames[0].astype(np.float32) * 0.25, frames[1].astype(np.float32) * 0.25
    before = first.copy(), second.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        vort.flow(first, second, backward=True)
    vort.flow(first, second, normalize=True)
    assert same_bits(first, before[0]) and same_bits(second, before[1])


def test_backward_is_the_flow_with_the_frames_swapped(frames, reference):
    forward, backward = vort.flow(*frames, backward=True)
    assert same_bits(forward, reference)
    assert same_bits(backward, vort.flow(frames[1], frames[0]))


def test_parameters_reach_the_engine(frames, reference):
    for options in ({"sigma": 1.2}, {"alpha": 18.0}, {"gamma": 6.0}, {"preset": "fast"}):
        assert not same_bits(vort.flow(*frames, **options), reference), options
    explicit = vort.flow(*frames, sigma=0.6, alpha=9, gamma=np.float64(3.0), threads=np.int64(0),
                         preset="faithful")
    assert same_bits(explicit, reference)


def test_fast_preset_gives_the_commands_bytes_for_a_pair_and_a_sequence(sample, tmp_path):
    frames = [str(sample / "frame10.ppm"), str(sample / "frame11.ppm")]
    pair = ["flow"] + frames + ["-o", str(tmp_path / "pair.flo")]
    sequence = ["flow", "--sequence"] + frames + ["-o", str(tmp_path / "sequence")]
    for arguments in (pair, sequence):
        status, text = vort._vort.run_command(arguments + ["--preset", "fast", "--quiet"])
        assert status == 0, text
    first = vort.read_image(sample / "frame10.ppm")
    second = vort.read_image(sample / "frame11.ppm")
    fast = vort.flow(first, second, preset="fast", threads=2)
    assert same_bits(fast, vort.read_flo(tmp_path / "pair.flo"))
    assert same_bits(fast, vort.read_flo(tmp_path / "sequence" / "frame10.flo"))


def test_low_contrast_warns_and_normalize_stretches_both_frames_together(frames):
    # Contrast cut 25 times: the edge strength falls 625 times, and the warning
    # says so. normalize=True maps both frames by v' = (v - lo) * 255 / (hi - lo)
    # (double, rounded once), which numpy reproduces exactly.
    dim = [f.astype(np.float32) / 25 + 100 for f in frames]
    with pytest.warns(RuntimeWarning, match="frame1 has too little contrast.*normalize=True"):
        vort.flow(*dim)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stretched = vort.flow(*dim, normalize=True)
        lo = min(f.min() for f in dim)
        hi = max(f.max() for f in dim)
        by_hand = [((f.astype(np.float64) - lo) * 255.0 / (float(hi) - lo)).astype(np.float32)
                   for f in dim]
        assert same_bits(stretched, vort.flow(*by_hand))
        assert vort.edge_strength(frames[0]) > 0.05  # the sample pair itself does not warn
        vort.flow(*frames)


def test_edge_strength_is_zero_for_one_colour_and_grows_with_the_square_of_contrast(frames):
    assert vort.edge_strength(np.full((5, 7, 3), 80, np.uint8)) == 0.0
    # Ten times the contrast: every gradient magnitude is ten times as large, up
    # to the float sum over 3,072 pixels rounding differently (well below 1e-4).
    frame = frames[0].astype(np.float32)
    assert vort.edge_strength(frame * 10) == pytest.approx(100 * vort.edge_strength(frame),
                                                           rel=1e-4)


def test_error_measures_on_fields_with_known_answers():
    flow = np.zeros((3, 4, 2), np.float32)
    truth = np.zeros((5, 6, 2), np.float32)  # larger: read at the flow's pixels
    truth[..., 0], truth[..., 1] = 3.0, 4.0
    truth[0, 0] = 2e9  # unknown, left out
    truth[4, 5] = 7.0  # outside the flow
    assert vort.endpoint_error(flow, truth) == 5.0
    # angle between (0, 0, 1) and (3, 4, 1): acos(1 / sqrt(26)) = 78.69 degrees
    assert vort.angular_error(flow, truth) == pytest.approx(78.690068, abs=1e-4)
    assert vort.angular_error(truth[:3, :4], truth) == 0.0
    unknown = np.full((3, 4, 2), 1e10, np.float32)
    assert np.isnan(vort.angular_error(flow, unknown)) and np.isnan(vort.endpoint_error(flow, unknown))
    # Components that are not finite numbers are unknown too, in either plane.
    for value in (np.nan, np.inf, -np.inf):
        holes = truth.copy()
        holes[1, 2, 0], holes[2, 3, 1] = value, value
        assert vort.endpoint_error(flow, holes) == 5.0, value
        assert vort.angular_error(flow, holes) == pytest.approx(78.690068, abs=1e-4), value


OTHER = np.zeros((4, 5, 3), np.uint8)
FLOW = np.zeros((4, 5, 2), np.float32)


def nan_frame():
    frame = np.zeros((4, 5, 3), np.float32)
    frame[2, 3, 1] = np.nan
    return frame


def extreme_frames():
    """Finite frames whose derivatives overflow float when squared."""
    rows, columns = np.indices((16, 20))
    first = ((rows * 7 + columns * 13) % 17).astype(np.float32) * np.float32(1e30)
    return first, np.roll(first, 1, axis=1)


# Call, exception, words the message must hold.
ERRORS = {
    "frame not an array": (lambda: vort.flow([[1, 2], [3, 4]], OTHER), TypeError,
                           "frame1: expected a numpy array"),
    "float64 frame": (lambda: vort.flow(OTHER, OTHER.astype(np.float64)), TypeError,
                      "frame2: expected dtype uint8 or float32, got float64"),
    "four channels": (lambda: vort.flow(np.zeros((4, 5, 4), np.uint8), OTHER), ValueError,
                      "frame1: expected shape (H, W, 3) or (H, W), got (4, 5, 4)"),
    "one dimension": (lambda: vort.flow(np.zeros(12, np.uint8), OTHER), ValueError,
                      "frame1: expected shape"),
    "one row": (lambda: vort.flow(np.zeros((1, 5, 3), np.uint8), OTHER[:1]), ValueError,
                "at least 2 x 2 pixels"),
    "sizes differ": (lambda: vort.flow(OTHER, OTHER[:, :4]), ValueError, "frames differ in size"),
    "nan value": (lambda: vort.flow(nan_frame(), OTHER), ValueError,
                  "frame1: value nan at row 2, column 3, channel 1"),
    "infinite value": (lambda: vort.flow(OTHER, np.full((4, 5), np.inf, np.float32)), ValueError,
                       "frame2: value inf at row 0, column 0"),
    "huge broadcast frame": (lambda: vort.flow(np.broadcast_to(np.uint8(0), (10**6, 10**6, 3)),
                                              OTHER), ValueError, "frame1: 1000000 x 1000000"),
    "negative threads": (lambda: vort.flow(OTHER, OTHER, threads=-1), ValueError,
                         "threads: expected 0 (one per processor) to 1024, got -1"),
    "threads beyond 64 bits": (lambda: vort.flow(OTHER, OTHER, threads=2**70), ValueError,
                               "threads: expected 0"),
    "fractional threads": (lambda: vort.flow(OTHER, OTHER, threads=1.5), TypeError,
                           "threads: expected an integer, got float"),
    "zero reach": (lambda: vort.flow(OTHER, OTHER, reach=0), ValueError,
                   "reach: expected 1 or more, got 0"),
    "fractional reach": (lambda: vort.flow(OTHER, OTHER, reach=80.5), TypeError,
                         "reach: expected an integer, got float"),
    "reach word": (lambda: vort.flow(OTHER, OTHER, reach="far"), ValueError,
                   "reach: expected an integer >= 1 or 'auto', got 'far'"),
    "negative sigma": (lambda: vort.flow(OTHER, OTHER, sigma=-1.0), ValueError,
                       "sigma: expected a finite number >= 0, got -1.0"),
    "alpha as text": (lambda: vort.flow(OTHER, OTHER, alpha="9"), TypeError,
                      "alpha: expected a finite number >= 0, got str"),
    "zero alpha": (lambda: vort.flow(OTHER, OTHER, alpha=0), ValueError,
                   "alpha: expected a finite number >= 1e-06, got 0"),
    "alpha that rounds to zero": (lambda: vort.flow(OTHER, OTHER, alpha=1e-46), ValueError,
                                  "alpha: expected a finite number >= 1e-06, got 1e-46"),
    "alpha that overflows": (lambda: vort.flow(OTHER, OTHER, alpha=1e-30), ValueError,
                             "alpha: expected a finite number >= 1e-06"),
    "gamma that overflows": (lambda: vort.flow(OTHER, OTHER, gamma=3e38), ValueError,
                             "gamma: expected a finite number from 0 to 1e+06, got 3e+38"),
    "frames of extreme values": (lambda: vort.flow(*extreme_frames()), ValueError,
                                 "vort.flow: the flow is not finite with sigma 0.6, alpha 9, gamma 3"),
    "nan gamma": (lambda: vort.flow(OTHER, OTHER, gamma=float("nan")), ValueError, "gamma"),
    "unknown preset": (lambda: vort.flow(OTHER, OTHER, preset="quick"), ValueError,
                       "preset: expected 'faithful' or 'fast', got 'quick'"),
    "preset not a word": (lambda: vort.flow(OTHER, OTHER, preset=1), TypeError,
                          "preset: expected 'faithful' or 'fast', got int"),
    "positional options": (lambda: vort.flow(OTHER, OTHER, 0.6), TypeError, "positional"),
    "flow of float64": (lambda: vort.flow_to_color(FLOW.astype(np.float64)), TypeError,
                        "flow: expected dtype float32"),
    "flow of three planes": (lambda: vort.flow_to_color(np.zeros((4, 5, 3), np.float32)),
                             ValueError, "flow: expected shape (H, W, 2)"),
    "zero scale": (lambda: vort.flow_to_color(FLOW, 0.0), ValueError, "scale"),
    "truth smaller": (lambda: vort.angular_error(FLOW, FLOW[:3]), ValueError,
                      "ground_truth: 3 x 5 (H x W) is smaller than flow's 4 x 5"),
    "truth not an array": (lambda: vort.endpoint_error(FLOW, None), TypeError,
                           "ground_truth: expected a numpy array"),
    "edge strength of a flow": (lambda: vort.edge_strength(FLOW), ValueError, "frame: expected shape"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_bad_input_raises_naming_the_argument_and_prints_nothing(case, capfd):
    call, error, words = ERRORS[case]
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)
    assert capfd.readouterr() == ("", "")


def test_memory_is_released_over_a_thousand_calls(frames):
    # glibc's count of bytes in use (main arena and mmapped blocks); with
    # threads=1 the engine allocates in the calling thread's arena. One leaked
    # 16 x 16 frame copy per call would add 3 MB.
    libc = ctypes.CDLL("libc.so.6")

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    libc.mallinfo2.restype = MallInfo2

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    first, second = (f[:16, :16] for f in frames)
    flow = vort.flow(first, second)

    def calls(n):
        for _ in range(n):
            vort.flow(first, second, threads=1, backward=True)
            vort.flow_to_color(flow)
            vort.angular_error(flow, flow)
            vort.endpoint_error(flow, flow)
            vort.edge_strength(first)
            with pytest.raises(ValueError):
                vort.flow(first, nan_frame())

    calls(50)
    before = in_use()
    calls(1000)
    assert in_use() - before < 1_000_000


def contrast_warned(frame1, frame2):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vort.flow(frame1, frame2)
    return any("too little contrast" in str(w.message) for w in caught)


def test_the_contrast_warning_ignores_soft_edges_of_full_contrast(sample):
    # JPEG, blur and upscaling soften every edge (the edge strength falls below
    # the 0.5 the warning once used) but keep the spread of the intensities:
    # no warning, and stretching would not help them anyway.
    Image = pytest.importorskip("PIL.Image")
    import io

    from PIL import ImageFilter

    def jpeg(frame):
        data = io.BytesIO()
        Image.fromarray(frame).save(data, "JPEG", quality=90)
        return np.asarray(Image.open(data).convert("RGB"))

    def blurred(frame):
        return np.asarray(Image.fromarray(frame).filter(ImageFilter.GaussianBlur(2)))

    def upscaled(frame):  # a crop, 3 times as large: the frame's size again
        return np.asarray(Image.fromarray(frame[80:160, 106:213]).resize((321, 240), Image.BICUBIC))

    pair = [vort.read_image(sample / name) for name in ("frame10.ppm", "frame11.ppm")]
    for make in (jpeg, blurred, upscaled):
        first, second = make(pair[0]), make(pair[1])
        assert vort.edge_strength(first) < 0.5, make.__name__
        assert not contrast_warned(first, second), make.__name__


def test_grove2_warns_at_a_quarter_of_its_contrast(middlebury):
    # Divided by 4 its flow errs by 11.6 degrees instead of 2.7; by 3, 4.3.
    pair = [vort.read_image(middlebury / "Grove2" / name) for name in ("frame10.ppm", "frame11.ppm")]
    assert not contrast_warned(pair[0] // 3, pair[1] // 3)
    assert contrast_warned(pair[0] // 4, pair[1] // 4)


def test_ctrl_c_stops_a_long_flow_with_keyboard_interrupt():
    import signal
    import subprocess
    import sys
    import time

    # A 1920 x 1080 pair takes many seconds; Ctrl-C must end it at the
    # engine's next step, not when the flow is done.
    script = (
        "import sys, numpy as np, vort\n"
        "rng = np.random.default_rng(1)\n"
        "a = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)\n"
        "b = np.roll(a, 3, axis=1)\n"
        "print('ready', flush=True)\n"
        "vort.flow(a, b)\n"
        "print('finished', flush=True)\n"
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    time.sleep(1.0)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, err = child.communicate(timeout=60)
    # A generous bound: the engine looks at the flag at least once a second.
    assert time.monotonic() - sent < 5.0
    # An uncaught KeyboardInterrupt ends Python by the signal itself.
    assert child.returncode == -signal.SIGINT and out == ""
    assert err.rstrip().endswith("KeyboardInterrupt"), err


def test_reach_auto_resolves_from_the_frame_size():
    for width, height, reach in [(2, 2, 80), (640, 480, 80), (480, 640, 80), (641, 480, 128),
                                 (1024, 436, 192), (1920, 1080, 256), (3840, 2160, 512)]:
        assert vort.resolve_reach("auto", width, height) == reach, (width, height)
        assert vort.resolve_reach(100, width, height) == 100
    for bad, error in [("Auto", ValueError), (0, ValueError), (1.5, TypeError),
                       (None, TypeError)]:
        with pytest.raises(error, match="reach"):
            vort.resolve_reach(bad, 640, 480)
    with pytest.raises(ValueError, match="frame size"):
        vort.resolve_reach("auto", 0, 480)
    # auto is 80 up to 640 pixels (the default's bytes) and 128 at 700.
    rng = np.random.default_rng(4)
    scene = np.kron(rng.integers(0, 256, (12, 96, 3)).astype(np.float32),
                    np.ones((8, 8, 1), np.float32))
    first, second = np.ascontiguousarray(scene[8:72, 20:720]), np.ascontiguousarray(scene[8:72])
    assert same_bits(vort.flow(first[:, :600], second[:, :600], reach="auto"),
                     vort.flow(first[:, :600], second[:, :600]))
    assert same_bits(vort.flow(first, second[:, :700], reach="auto"),
                     vort.flow(first, second[:, :700], reach=128))


def test_reach_finds_a_motion_beyond_80_pixels():
    # A smooth random texture moved by (100, -10) as a whole.
    rng = np.random.default_rng(5)
    grid = rng.integers(0, 256, (24, 48, 3)).astype(np.float32)
    scene = np.kron(grid, np.ones((8, 8, 1), np.float32))
    first = np.ascontiguousarray(scene[40:160, 120:360])
    second = np.ascontiguousarray(scene[50:170, 20:260])
    today = vort.flow(first, second)
    assert same_bits(vort.flow(first, second, reach=80), today)
    far = vort.flow(first, second, reach=160, threads=2)
    assert same_bits(vort.flow(first, second, reach=160, threads=1), far)
    inner = (slice(20, 100), slice(20, 120))  # pixels that stay in the frame
    assert np.median(np.abs(far[inner] - (100, -10))) < 0.5
    assert np.median(np.abs(today[inner] - (100, -10))) > 10
