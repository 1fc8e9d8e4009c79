"""Real footage under a made handheld camera, with and without camera="remove".

    PYTHONPATH=build/python /usr/bin/python3 bench/camera_handheld.py VIDEO PICTURE
        [--start 60] [--frames 12] [--pair 6]

VIDEO is footage from a camera that stands still (people walking: Debian's
opencv-doc ships examples/data/vtest.avi). Its frames, read at a short side
of 288, are seen through a shaking, drifting handheld camera (a homography
per frame: a jittering pan of up to 10 px, a turn of up to 1 degree, a zoom
of up to 3 %) into 340 x 256 frames. Prints, per pair, the median flow on
the scene (pixels where the footage itself hardly changes) with the camera
kept and removed, and the distance of the fitted homography from the true
one; writes PICTURE: the frame of pair PAIR beside its flow as computed and
its flow relative to the camera (the program's colours, scale 1).
"""

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_clip import apply, bilinear  # noqa: E402

WIDTH, HEIGHT = 340, 256


def handheld(t, shape):
    """Frame t's pixel -> the footage's position."""
    px = 7.0 * math.sin(0.9 * t) + 3.0 * math.sin(2.3 * t + 0.5)
    py = 5.0 * math.sin(1.3 * t + 1.0) + 2.0 * math.sin(3.1 * t)
    turn = math.radians(1.0 * math.sin(0.7 * t + 0.3))
    zoom = 1.0 + 0.03 * math.sin(0.5 * t)
    c, s = math.cos(turn) / zoom, math.sin(turn) / zoom
    centre = np.array([[1, 0, -(WIDTH - 1) / 2], [0, 1, -(HEIGHT - 1) / 2], [0, 0, 1.0]])
    place = np.array([[1, 0, (shape[1] - 1) / 2 + px], [0, 1, (shape[0] - 1) / 2 + py],
                      [0, 0, 1.0]])
    return place @ np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]]) @ centre


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("video")
    parser.add_argument("picture")
    parser.add_argument("--start", type=int, default=60)
    parser.add_argument("--frames", type=int, default=12)
    parser.add_argument("--pair", type=int, default=6)
    args = parser.parse_args()
    import PIL.Image
    import vort

    footage = [f.astype(np.float64) for _, f in
               vort.read_video(args.video, start=args.start, count=args.frames, short_side=288)]
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    frames, still = [], []
    for t, frame in enumerate(footage):
        sx, sy = apply(handheld(t, frame.shape), xs, ys)
        frames.append(np.clip(np.rint(bilinear(frame, sx, sy)), 0, 255).astype(np.uint8))
        # The scene: where the footage changes by under 4 grey levels to the next frame.
        if t + 1 < len(footage):
            change = np.abs(footage[t + 1] - frame).max(axis=2)
            still.append(bilinear(change[..., None], sx, sy)[..., 0] < 4)
    kept = list(vort.flows(frames))
    removed = list(vort.flows(frames, camera="remove"))
    print(f"{args.video}: frames {args.start}..{args.start + args.frames - 1}, {WIDTH} x {HEIGHT}")
    print("pair  scene |flow| kept  removed  homography largest / mean distance px")
    for k, (plain, pair) in enumerate(zip(kept, removed)):
        truth = np.linalg.inv(handheld(k + 1, footage[0].shape)) @ handheld(k, footage[0].shape)
        median = [float(np.median(np.hypot(*f.forward.transpose(2, 0, 1))[still[k]]))
                  for f in (plain, pair)]
        if pair.forward_camera is None:
            fit = "no fit"
        else:
            fx, fy = apply(pair.forward_camera, xs, ys)
            tx, ty = apply(truth / truth[2, 2], xs, ys)
            d = np.hypot(fx - tx, fy - ty)
            fit = f"{d.max():.3f} / {d.mean():.3f}"
        print(f"{pair.number:4d}  {median[0]:17.3f}  {median[1]:7.3f}  {fit}")
    k = args.pair - 1
    row = np.concatenate([frames[k], vort.flow_to_color(kept[k].forward, 1.0),
                          vort.flow_to_color(removed[k].forward, 1.0)], axis=1)
    PIL.Image.fromarray(row).save(args.picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())
