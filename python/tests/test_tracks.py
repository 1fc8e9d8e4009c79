"""vort.tracks, the Tracks object and the track files of both formats."""

import os
import subprocess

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
