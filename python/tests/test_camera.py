"""Flows relative to the camera (camera="remove", vort flow --camera remove) on a made clip:
a smooth texture seen by a camera that pans, zooms, turns and tilts, with a square of
another texture sliding over it on its own, every frame rendered from the textures, so the
true homographies are known."""

import json
import math
import warnings

import numpy as np
import pytest

import vort
from conftest import texture
from vort import _vort

W, H = 128, 96


def apply(h, x, y):
    w = h[2, 0] * x + h[2, 1] * y + h[2, 2]
    return (h[0, 0] * x + h[0, 1] * y + h[0, 2]) / w, (h[1, 0] * x + h[1, 1] * y + h[1, 2]) / w


def camera(t):
    """Frame t's pixel (x, y, 1) -> the background's position."""
    turn, zoom = math.radians(1.2 * t), 1.0 + 0.02 * t
    c, s = math.cos(turn) / zoom, math.sin(turn) / zoom
    centre = np.array([[1, 0, -(W - 1) / 2], [0, 1, -(H - 1) / 2], [0, 0, 1.0]])
    tilt = np.array([[1, 0, 0], [0, 1, 0], [2e-4 * t, -1e-4 * t, 1.0]])
    place = np.array([[1, 0, 130 + 2.5 * t], [0, 1, 100 - 1.0 * t], [0, 0, 1.0]])
    return place @ np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]]) @ tilt @ centre


def bilinear(image, sx, sy):
    x0, y0 = np.floor(sx).astype(int), np.floor(sy).astype(int)
    fx, fy = (sx - x0)[..., None], (sy - y0)[..., None]
    return ((1 - fx) * (1 - fy) * image[y0, x0] + fx * (1 - fy) * image[y0, x0 + 1]
            + (1 - fx) * fy * image[y0 + 1, x0] + fx * fy * image[y0 + 1, x0 + 1])


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """(frames, frame files, true homographies t -> t + 1, masks of the square)."""
    background = texture(260, 200, 5).astype(np.float64)
    square = texture(36, 36, 9).astype(np.float64)[..., ::-1] * 0.7 + 40
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
    frames, masks = [], []
    for t in range(4):
        sx, sy = apply(camera(t), xs, ys)
        ox, oy = sx - (110 + 3.0 * t), sy - (85 + 1.5 * t)  # the square's own slide
        inside = (ox >= 0) & (ox <= 34) & (oy >= 0) & (oy <= 34)
        frame = bilinear(background, sx, sy)
        frame[inside] = bilinear(square, ox[inside], oy[inside])
        frames.append(np.rint(frame).astype(np.uint8))
        masks.append(inside)
    folder = tmp_path_factory.mktemp("made")
    paths = []
    for t, frame in enumerate(frames):
        paths.append(str(folder / f"m{t}.ppm"))
        vort.write_ppm(paths[-1], frame)
    truths = []
    for t in range(3):
        h = np.linalg.inv(camera(t + 1)) @ camera(t)
        truths.append(h / h[2, 2])
    return frames, paths, truths, masks


def field(h):
    """The homography's motion field as the engine takes it away (double, in its order)."""
    x, y = np.meshgrid(np.arange(W, dtype=np.float64), np.arange(H, dtype=np.float64))
    w = h[2, 0] * x + h[2, 1] * y + h[2, 2]
    return np.stack([(h[0, 0] * x + h[0, 1] * y + h[0, 2]) / w - x,
                     (h[1, 0] * x + h[1, 1] * y + h[1, 2]) / w - y], axis=-1)


def shrink(mask, pixels):
    out = mask.copy()
    for _ in range(pixels):
        out[1:] &= out[:-1].copy()
        out[:-1] &= out[1:].copy()
        out[:, 1:] &= out[:, :-1].copy()
        out[:, :-1] &= out[:, 1:].copy()
    return out


def test_every_door_removes_the_same_camera_and_the_flow_adds_back(made, tmp_path):
    frames, paths, truths, masks = made
    removed = list(vort.flows(frames, camera="remove", consistency=True, threads=1))
    kept = list(vort.flows(frames, consistency=True, threads=1))
    assert len(removed) == 3
    for k, (pair, plain) in enumerate(zip(removed, kept)):
        # The square (about a tenth of the frame) slides 3 px against the scene: the fit
        # follows the scene.
        ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
        for fitted, truth in ((pair.forward_camera, truths[k]),
                              (pair.backward_camera, np.linalg.inv(truths[k]))):
            assert fitted.dtype == np.float64 and fitted.shape == (3, 3) and fitted[2, 2] == 1
            fx, fy = apply(fitted, xs, ys)
            tx, ty = apply(truth / truth[2, 2], xs, ys)
            assert np.hypot(fx - tx, fy - ty).max() < 0.2, k
        background = shrink(~masks[k], 6)
        assert np.median(np.hypot(*pair.forward.transpose(2, 0, 1))[background]) < 0.1
        # Masks of the flows as computed; each flow plus its camera field is the flow as
        # computed, to the float rounding of the subtraction.
        assert np.array_equal(pair.forward_consistent, plain.forward_consistent)
        assert np.array_equal(pair.backward_consistent, plain.backward_consistent)
        assert np.array_equal(
            pair.forward, (plain.forward - field(pair.forward_camera)).astype(np.float32))
        assert np.array_equal(
            pair.backward, (plain.backward - field(pair.backward_camera)).astype(np.float32))
        assert plain.forward_camera is None and plain.backward_camera is None

    # Two threads, the files' frames: the same bytes.
    for pair, other in zip(removed, vort.flows(paths, camera="remove", consistency=True,
                                               threads=2)):
        for a, b in zip(pair, other):
            assert a == b if isinstance(a, int) else np.array_equal(a, b)

    # vort.flow on the first pair, forward alone and with the backward flow.
    forward, homography = vort.flow(frames[0], frames[1], camera="remove")
    alone = next(iter(vort.flows(frames[:2], camera="remove")))
    assert np.array_equal(forward, alone.forward) and alone.backward_camera is None
    assert np.array_equal(homography, alone.forward_camera)
    both = vort.flow(frames[0], frames[1], camera="remove", backward=True)
    first = removed[0]
    for a, b in zip(both, (first.forward, first.backward, first.forward_camera,
                           first.backward_camera)):
        assert np.array_equal(a, b)

    # The command: the same flows and masks, the homographies exactly in the records.
    out = tmp_path / "out"
    status, text = _vort.run_command(["flow", "--sequence", *paths, "--camera", "remove",
                                      "--consistency", "--quiet", "-o", str(out)])
    assert status == 0 and text == ""
    for k, pair in enumerate(removed):
        assert np.array_equal(vort.read_flo(str(out / f"m{k}.flo")), pair.forward)
        assert np.array_equal(vort.read_flo(str(out / f"m{k}_bw.flo")), pair.backward)
        assert np.array_equal(vort.read_image(str(out / f"m{k}_consistent.png"))[..., 0] > 0,
                              pair.forward_consistent)
        for name, fitted in (("camera", pair.forward_camera),
                             ("bw_camera", pair.backward_camera)):
            record = json.loads((out / f"m{k}_{name}.json").read_text())
            assert np.array_equal(np.array(record["homography"]), fitted)
            assert record["samples"] >= record["trusted"] >= record["inliers"] > 0


def test_a_pair_without_a_fit_keeps_its_flow_and_says_so(tmp_path):
    # The texture jumps 40 px in a 64 px frame: too little of the flow is trusted.
    base = texture(200, 60, 1)
    a, b = base[:48, 60:124], base[:48, 20:84]
    plain = vort.flow(a, b)
    with pytest.warns(RuntimeWarning, match="the forward flow keeps the camera's motion: too"):
        forward, homography = vort.flow(a, b, camera="remove")
    assert homography is None and np.array_equal(forward, plain)
    with pytest.warns(RuntimeWarning, match="pair 1: the forward flow keeps the camera's"):
        pair = next(iter(vort.flows([a, b], camera="remove")))
    assert pair.forward_camera is None and np.array_equal(pair.forward, plain)

    paths = [str(tmp_path / "a.ppm"), str(tmp_path / "b.ppm")]
    vort.write_ppm(paths[0], a)
    vort.write_ppm(paths[1], b)
    status, text = _vort.run_command(["flow", *paths, "--camera", "remove"])
    assert status == 0
    assert text == ("vort: 1 of 1 pairs keep the camera's motion: too little trusted flow to fit "
                    "it (their _camera.json say why)\n")
    assert np.array_equal(vort.read_flo(str(tmp_path / "a.flo")), plain)
    record = json.loads((tmp_path / "a_camera.json").read_text())
    assert record["homography"] is None
    assert record["reason"] == "too little trusted flow to fit the camera's motion"


def test_other_camera_values_are_refused_in_every_door(tmp_path):
    frame = texture(8, 8, 1)
    with pytest.raises(ValueError, match="camera: expected 'keep' or 'remove', got 'sideways'"):
        vort.flow(frame, frame, camera="sideways")
    with pytest.raises(ValueError, match="camera: expected 'keep' or 'remove', got 1"):
        vort.flows([frame, frame], camera=1)
    status, text = _vort.run_command(["flow", "a.png", "b.png", "--camera", "sideways"])
    assert status == 2 and "--camera: 'sideways' is neither keep nor remove" in text


def test_a_pair_still_unpacks_into_five_names_and_pickles_with_its_homographies():
    import pickle
    forward = np.zeros((4, 4, 2), np.float32)
    pair = vort.FlowPair(1, forward, None, None, None, np.eye(3), None)
    number, flow, backward, mask, backward_mask = pair
    assert number == 1 and flow is forward and backward is None
    again = pickle.loads(pickle.dumps(pair))
    assert np.array_equal(again.forward_camera, np.eye(3)) and again.backward_camera is None
