"""How well `camera="remove"` takes a made camera's motion out of the flows.

    PYTHONPATH=build/python /usr/bin/python3 bench/camera_clip.py [BACKGROUND OBJECT]
        [--frames 40] [--size 340x256] [--backward] [--save FOLDER]

Makes a clip of FRAMES frames: the photo BACKGROUND (default the Middlebury
RubberWhale frame 10 of the shared data) seen by a camera that pans, zooms
in, turns and tilts smoothly (a homography per frame), with a 72 x 72 square
cut from OBJECT (default Dimetrodon frame 10) sliding over the scene on its
own. Every frame is rendered from the photos directly (bilinear), so the true
camera homography between frames t and t + 1 and the object's true motion
are known exactly. Then vort.flows(..., camera="remove") and, per pair:
  background  median |flow| on the scene, 8 px away from the object (at most 0.1 px)
  object      median |flow - its own motion relative to the scene| on the
              object, 6 px inside its edge (at most 0.2 px)
  homography  largest and mean distance between the fitted and the true
              homography's images of the frame's pixels (at most 0.2 px)
It prints each measure's median and worst pair. --save writes the frames as
PNG files (for `vort flow --sequence`).
"""

import argparse
import math
import os
import sys

import numpy as np

OBJECT_SIDE = 72


def bilinear(image, sx, sy):
    """image (H, W, 3) float at the real positions sx, sy (clamped to the image)."""
    H, W = image.shape[:2]
    sx = np.clip(sx, 0, W - 1.0001)
    sy = np.clip(sy, 0, H - 1.0001)
    x0, y0 = np.floor(sx).astype(int), np.floor(sy).astype(int)
    fx, fy = (sx - x0)[..., None], (sy - y0)[..., None]
    return ((1 - fx) * (1 - fy) * image[y0, x0] + fx * (1 - fy) * image[y0, x0 + 1]
            + (1 - fx) * fy * image[y0 + 1, x0] + fx * fy * image[y0 + 1, x0 + 1])


def apply(h, x, y):
    w = h[2, 0] * x + h[2, 1] * y + h[2, 2]
    return (h[0, 0] * x + h[0, 1] * y + h[0, 2]) / w, (h[1, 0] * x + h[1, 1] * y + h[1, 2]) / w


def camera(t, count, width, height, source_shape):
    """A_t: frame pixel (x, y, 1) -> background photo position, smooth in t."""
    s = t / (count - 1)
    pan_x, pan_y = 55.0 * math.sin(2.2 * s), 18.0 * math.sin(3.0 * s + 0.4)
    turn = math.radians(3.5 * math.sin(2.6 * s))
    zoom = 1.0 + 0.14 * s
    tilt_x, tilt_y = 1.2e-4 * math.sin(2.0 * s), -0.8e-4 * math.cos(2.4 * s)
    centre_f = np.array([[1, 0, -(width - 1) / 2], [0, 1, -(height - 1) / 2], [0, 0, 1.0]])
    perspective = np.array([[1, 0, 0], [0, 1, 0], [tilt_x, tilt_y, 1.0]])
    c, n = math.cos(turn) / zoom, math.sin(turn) / zoom
    turn_zoom = np.array([[c, -n, 0], [n, c, 0], [0, 0, 1.0]])
    sh, sw = source_shape[:2]
    to_source = np.array([[1, 0, (sw - 1) / 2 + pan_x], [0, 1, (sh - 1) / 2 + pan_y], [0, 0, 1.0]])
    return to_source @ turn_zoom @ perspective @ centre_f


def object_corner(t, source_shape):
    """Top-left corner of the object in the background photo's coordinates."""
    sh, sw = source_shape[:2]
    return np.array([sw / 2 - 95 + 1.6 * t, sh / 2 - 30 - 0.7 * t + 4.0 * math.sin(t / 5.0)])


def make_clip(background, thing, count, width, height):
    """Frames (uint8), the true homographies (t -> t + 1), and per frame the object's mask
    and its true motion relative to the scene."""
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    texture = thing[:OBJECT_SIDE, :OBJECT_SIDE].astype(np.float64)
    frames, homographies, masks, relative = [], [], [], []
    A = [camera(t, count, width, height, background.shape) for t in range(count)]
    for t in range(count):
        sx, sy = apply(A[t], xs, ys)
        corner = object_corner(t, background.shape)
        ox, oy = sx - corner[0], sy - corner[1]
        inside = (ox >= 0) & (ox <= OBJECT_SIDE - 1) & (oy >= 0) & (oy <= OBJECT_SIDE - 1)
        frame = bilinear(background.astype(np.float64), sx, sy)
        frame[inside] = bilinear(texture, ox[inside], oy[inside])
        frames.append(np.clip(np.rint(frame), 0, 255).astype(np.uint8))
        masks.append(inside)
        if t + 1 < count:
            H = np.linalg.inv(A[t + 1]) @ A[t]
            homographies.append(H / H[2, 2])
            step = object_corner(t + 1, background.shape) - corner
            nx, ny = apply(np.linalg.inv(A[t + 1]), sx + step[0], sy + step[1])
            cx, cy = apply(H, xs, ys)
            relative.append(np.stack([nx - cx, ny - cy], axis=-1))
    return frames, homographies, masks, relative


def shrink(mask, pixels):
    """The mask eroded by a square of 2 * pixels + 1."""
    out = mask.copy()
    for _ in range(pixels):
        out[1:, :] &= out[:-1, :].copy()
        out[:-1, :] &= out[1:, :].copy()
        out[:, 1:] &= out[:, :-1].copy()
        out[:, :-1] &= out[:, 1:].copy()
    return out


def measure(pair, truth_h, mask, relative, width, height):
    """(background, object, largest homography distance, mean distance) of one pair; None
    for the homography when none was fitted."""
    flow = pair.forward.astype(np.float64)
    background = shrink(~mask, 8)
    inner = shrink(mask, 6)
    back = float(np.median(np.hypot(flow[..., 0], flow[..., 1])[background]))
    thing = float(np.median(np.hypot(*(flow - relative).transpose(2, 0, 1))[inner]))
    if pair.forward_camera is None:
        return back, thing, None, None
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    fx, fy = apply(pair.forward_camera, xs, ys)
    tx, ty = apply(truth_h, xs, ys)
    distance = np.hypot(fx - tx, fy - ty)
    return back, thing, float(distance.max()), float(distance.mean())


def camera_size(truth_h, width, height):
    """Median length of the true camera motion over the frame."""
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    tx, ty = apply(truth_h, xs, ys)
    return float(np.median(np.hypot(tx - xs, ty - ys)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data",
                        "middlebury")
    parser.add_argument("background", nargs="?", default=os.path.join(data, "RubberWhale",
                                                                     "frame10.ppm"))
    parser.add_argument("object", nargs="?", default=os.path.join(data, "Dimetrodon",
                                                                 "frame10.ppm"))
    parser.add_argument("--frames", type=int, default=40)
    parser.add_argument("--size", default="340x256")
    parser.add_argument("--backward", action="store_true")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--save")
    args = parser.parse_args()
    import vort

    width, height = (int(v) for v in args.size.split("x"))
    background, thing = vort.read_image(args.background), vort.read_image(args.object)
    frames, truths, masks, relative = make_clip(background, thing[150:, 200:], args.frames,
                                                width, height)
    if args.save:
        import PIL.Image

        os.makedirs(args.save, exist_ok=True)
        for t, frame in enumerate(frames):
            PIL.Image.fromarray(frame).save(os.path.join(args.save, f"frame_{t + 1:03d}.png"))
    rows = []
    for k, pair in enumerate(vort.flows(frames, camera="remove", backward=args.backward,
                                        threads=args.threads)):
        rows.append(measure(pair, truths[k], masks[k], relative[k], width, height))
    unfitted = sum(1 for r in rows if r[2] is None)
    fitted = [r for r in rows if r[2] is not None]
    print(f"{len(rows)} pairs of {width} x {height}, {unfitted} without a fit"
          + (" (backward flows checked)" if args.backward else ""))
    sizes = [camera_size(h, width, height) for h in truths]
    print(f"  {'true camera motion median px':32s} median over pairs {np.median(sizes):.3f}, "
          f"largest {np.max(sizes):.3f}")
    for name, index in (("background median |flow| px", 0), ("object median error px", 1),
                        ("homography largest distance px", 2), ("homography mean distance px", 3)):
        values = [r[index] for r in (fitted if index >= 2 else rows)]
        print(f"  {name:32s} median over pairs {np.median(values):.3f}, worst pair "
              f"{np.max(values):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
