"""Consistency masks, KITTI flow PNG and xy images: the command's bytes, the round
trip, the outlier rate Fl on a hand-made case and the errors."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vort


@pytest.fixture(scope="session")
def command():
    path = Path(os.environ.get("VORT_BINARY_DIR", "")) / "vort"
    if not path.is_file():
        pytest.skip("VORT_BINARY_DIR does not hold the built vort command (run through ctest)")
    return str(path)


@pytest.fixture(scope="module")
def sample_flows(sample):
    first = vort.read_image(sample / "frame10.ppm")
    second = vort.read_image(sample / "frame11.ppm")
    return vort.flow(first, second, backward=True)


def test_package_gives_the_commands_bytes(sample, sample_flows, command, tmp_path):
    forward, backward = sample_flows
    frames = [str(sample / "frame10.ppm"), str(sample / "frame11.ppm")]
    run = lambda *options: subprocess.run([command, "flow", *frames, *options], check=True)
    run("-o", str(tmp_path / "k.png"), "--consistency")
    run("-o", str(tmp_path / "p.png"), "--format", "xy-png", "--bound", "2.5")

    vort.write_kitti(tmp_path / "mine.png", forward)
    vort.write_kitti(tmp_path / "mine_bw.png", backward)
    assert (tmp_path / "mine.png").read_bytes() == (tmp_path / "k.png").read_bytes()
    assert (tmp_path / "mine_bw.png").read_bytes() == (tmp_path / "k_bw.png").read_bytes()
    for mask, name in ((vort.consistency(forward, backward), "k_consistent.png"),
                       (vort.consistency(backward, forward), "k_bw_consistent.png")):
        assert 0.5 < mask.mean() < 1.0  # the object's edges and the uncovered border fail
        assert np.array_equal(vort.read_image(tmp_path / name)[..., 0], mask * np.uint8(255))
    x, y = vort.flow_to_xy(forward, bound=2.5)
    assert np.array_equal(vort.read_image(tmp_path / "p_x.png")[..., 0], x)
    assert np.array_equal(vort.read_image(tmp_path / "p_y.png")[..., 0], y)


def test_kitti_round_trip_within_half_a_step(tmp_path):
    rng = np.random.default_rng(5)
    flow = rng.uniform(-300, 300, (9, 13, 2)).astype(np.float32)
    flow[1, 2, 0] = np.nan
    valid = np.ones((9, 13), bool)
    valid[4, 7] = False
    vort.write_kitti(tmp_path / "f.png", flow, valid)
    read, read_valid = vort.read_kitti(tmp_path / "f.png")
    assert read.dtype == np.float32 and read.shape == (9, 13, 2)
    expected_valid = valid.copy()
    expected_valid[1, 2] = False
    assert np.array_equal(read_valid, expected_valid)
    assert np.all(np.isnan(read[~expected_valid]))
    assert np.max(np.abs(read[expected_valid] - flow[expected_valid])) <= 1 / 128
    # Values on the 1/64 grid come back exactly; the rest round to it.
    assert np.array_equal(read[expected_valid] * 64, np.round(read[expected_valid] * 64))


def test_outlier_rate_and_kitti_ground_truth_on_a_hand_made_case():
    # Six pixels: true flow (10, 0) or (100, 0); errors 4 (an outlier at
    # length 10: 4 > 3 and 4 > 0.5; not at length 100: 4 < 5), 2 (none), NaN
    # (an outlier), and one invalid pixel whose error of 50 must not count.
    truth = np.array([[[10, 0], [100, 0], [10, 0], [10, 0], [10, 0], [10, 0]]], np.float32)
    flow = truth.copy()
    flow[0, 0, 0] += 4
    flow[0, 1, 1] += 4
    flow[0, 2, 0] -= 2
    flow[0, 3] = np.nan
    flow[0, 5, 0] += 50
    valid = np.array([[True, True, True, True, True, False]])
    assert vort.outlier_rate(flow, (truth, valid)) == 2 / 5
    assert vort.outlier_rate(flow, truth) == 3 / 6
    unknown = np.where(valid[..., None], truth, np.float32(2e9))
    assert vort.outlier_rate(flow, unknown) == 2 / 5
    # The other measures leave the invalid pixel out as well.
    no_nan = flow.copy()
    no_nan[0, 3] = truth[0, 3]
    assert vort.endpoint_error(no_nan, (truth, valid)) == pytest.approx((4 + 4 + 2 + 0) / 5)
    assert vort.angular_error(no_nan, (truth, valid)) == vort.angular_error(no_nan, unknown)
    assert np.isnan(vort.outlier_rate(flow, (truth, np.zeros_like(valid))))


def test_xy_samples_clamp_and_round_ties_up():
    flow = np.array([[[0, 20], [25, -20], [-30, 10], [-10, np.nan]]], np.float32)
    x, y = vort.flow_to_xy(flow)
    assert x.dtype == np.uint8 and x.shape == (1, 4)
    assert x.tolist() == [[128, 255, 0, 64]] and y.tolist() == [[255, 0, 191, 128]]
    x, _ = vort.flow_to_xy(np.array([[[1, 0], [-0.5, 0]]], np.float32), bound=127.5)
    assert x.tolist() == [[129, 127]]


FLOW = np.zeros((4, 5, 2), np.float32)
ERRORS = {
    "zero bound": (lambda: vort.flow_to_xy(FLOW, 0), ValueError,
                   "bound: expected a finite number > 0, got 0"),
    "nan bound": (lambda: vort.flow_to_xy(FLOW, float("nan")), ValueError, "bound"),
    "bool bound": (lambda: vort.flow_to_xy(FLOW, True), TypeError, "bound: expected"),
    "masks of two sizes": (lambda: vort.consistency(FLOW, FLOW[:3]), ValueError,
                           "backward: 3 x 5 (H x W) differs from forward's 4 x 5"),
    "float64 backward": (lambda: vort.consistency(FLOW, FLOW.astype(np.float64)), TypeError,
                         "backward: expected dtype float32"),
    "valid of another shape": (lambda: vort.write_kitti("x.png", FLOW, np.ones((5, 4), bool)),
                               ValueError, "valid: expected shape (4, 5), got (5, 4)"),
    "valid not bool": (lambda: vort.write_kitti("x.png", FLOW, np.ones((4, 5))), TypeError,
                       "valid: expected a numpy bool array"),
    "truth pair of three": (lambda: vort.endpoint_error(FLOW, (FLOW, FLOW, FLOW)), ValueError,
                            "ground_truth: expected an array or a (flow, valid) pair"),
    "truth valid mismatch": (lambda: vort.angular_error(FLOW, (FLOW, np.ones((4, 4), bool))),
                             ValueError, "ground_truth: valid must be a bool array"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_bad_input_raises_naming_the_argument(case, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    call, error, words = ERRORS[case]
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)
    assert capfd.readouterr() == ("", "")
    assert os.listdir(tmp_path) == []


def test_kitti_reader_refuses_other_files_naming_them(tmp_path, sample):
    with pytest.raises(ValueError, match="frame10.png: not a KITTI flow file: a 8-bit PNG"):
        vort.read_kitti(sample / "frame10.png")
    with pytest.raises(FileNotFoundError):
        vort.read_kitti(tmp_path / "missing.png")
    with pytest.raises(FileNotFoundError):
        vort.write_kitti(tmp_path / "none" / "f.png", FLOW)
