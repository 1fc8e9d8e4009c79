#!/usr/bin/python3
"""`vort tracks` against OpenCV's pyramidal Lucas-Kanade tracker on the made scenes.

    bench/tracks_peer.py [SCENE...]     (default: both scenes)

A scene is 40 frames of 256 x 192: a real Middlebury frame (../shared/data, or
$VORT_SHARED_DATA) under a smooth pan, zoom and rotation, and a 64 x 64
textured square crossing it, as tests/tracksCommand_test.cpp makes
it ("grove3": Grove3 behind RubberWhale, the test scene of the tracks;
"urban2": Urban2 behind Dimetrodon). $VORT_COMMAND (default build/vort) runs
`vort tracks` refined and with --refine off; the peer is
cv2.calcOpticalFlowPyrLK (21 x 21 window, 3 levels) with a forward-backward
check (ends a track when the point tracked back lands more than 0.5 px from
where it started), on the same seeds: the grid points of `vort tracks`
(every 8 px where the 5 x 5 structure tensor's smaller eigenvalue is above
5 % of its 99th percentile), re-seeded the same way (a grid point where no
live track lies within 4 px). Prints one table per scene:

  error med/p95   background tracks from frame 0 alive at frame 30: error there
  tracked         frame-0 background points that stay visible to frame 30 and
                  are still tracked there
  covered ended   covered tracks with at most one position on the object
  jumps           steps of background tracks deep in the object that follow
                  the object rather than the background
  object alive    tracks seeded on the object (more than 6 px inside it) whose
                  point stays in the frame 20 frames later: alive then, and
                  their median error there
  coverage        worst frame's share of structured background within 8 px of
                  a live track
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

W, H, FRAMES, SPACING, SIDE = 256, 192, 40, 8, 64
COMMAND = os.path.abspath(os.environ.get("VORT_COMMAND", "build/vort"))
DATA = os.environ.get("VORT_SHARED_DATA", os.path.join(os.path.dirname(__file__), "../../shared/data"))
SCENES = {"grove3": ("Grove3", "RubberWhale"), "urban2": ("Urban2", "Dimetrodon")}


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: w * h * 3], np.uint8).reshape(h, w, 3).astype(float)


def sample(image, x, y):
    i, j = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = (x - i)[..., None], (y - j)[..., None]
    i1, j1 = np.minimum(i + 1, image.shape[1] - 1), np.minimum(j + 1, image.shape[0] - 1)
    return ((1 - fx) * (1 - fy) * image[j, i] + fx * (1 - fy) * image[j, i1]
            + (1 - fx) * fy * image[j1, i] + fx * fy * image[j1, i1])


def compose(m, total):  # m after total, as (a b c; d e f)
    a, b, c, d, e, f = m
    A, B, C, D, E, F = total
    return (a * A + b * D, a * B + b * E, a * C + b * F + c, d * A + e * D, d * B + e * E, d * C + e * F + f)


def apply(m, x, y):
    a, b, c, d, e, f = m
    return a * x + b * y + c, d * x + e * y + f


def inverse(m):
    a, b, c, d, e, f = m
    det = a * e - b * d
    ra, rb, rd, re = e / det, -b / det, -d / det, a / det
    return (ra, rb, -(ra * c + rb * f), rd, re, -(rd * c + re * f))


class Scene:
    def __init__(self, background, texture):
        cx, cy = (W - 1) / 2, (H - 1) / 2
        total = (1, 0, 0, 0, 1, 0)
        self.motion, self.corner, self.frames = [], [], []
        yy, xx = np.mgrid[0:H, 0:W].astype(float)
        for k in range(FRAMES):
            if k > 0:
                angle, zoom = 0.004 * np.cos(0.17 * k), 1.0 + 0.006 * np.sin(0.15 * k + 0.5)
                tx, ty = 1.2 + 0.8 * np.sin(0.25 * k), 0.7 * np.cos(0.2 * k)
                a, b = zoom * np.cos(angle), -zoom * np.sin(angle)
                d, e = zoom * np.sin(angle), zoom * np.cos(angle)
                m = (a, b, cx + tx - (a * cx + b * cy), d, e, cy + ty - (d * cx + e * cy))
                total = compose(m, total)
            self.motion.append(total)
            self.corner.append((-SIDE + 8.6 * k, 40.0 + 0.9 * k))
            px, py = apply(inverse(total), xx, yy)
            sx, sy = (background.shape[1] - 1) / 2 - cx, (background.shape[0] - 1) / 2 - cy
            frame = sample(background, px + sx, py + sy)
            on = self.on_object(k, xx, yy)
            ox, oy = xx - self.corner[k][0] + 20.3, yy - self.corner[k][1] + 30.7
            frame[on] = sample(texture, ox[on], oy[on])
            self.frames.append(frame)

    def on_object(self, k, x, y):
        cx, cy = self.corner[k]
        return (x >= cx - 0.5) & (x < cx + SIDE - 0.5) & (y >= cy - 0.5) & (y < cy + SIDE - 0.5)

    def deep_in_object(self, k, x, y, margin=1.0):
        cx, cy = self.corner[k]
        return (x >= cx - 0.5 + margin) & (x < cx + SIDE - 0.5 - margin) & \
            (y >= cy - 0.5 + margin) & (y < cy + SIDE - 0.5 - margin)


def structure(frame):
    """The smaller eigenvalue of the 5 x 5 structure tensor, as the tracker's seeding."""
    g = frame.mean(axis=2)
    gx, gy = np.empty_like(g), np.empty_like(g)
    gx[:, 1:-1] = (g[:, 2:] - g[:, :-2]) / 2
    gx[:, 0], gx[:, -1] = g[:, 1] - g[:, 0], g[:, -1] - g[:, -2]
    gy[1:-1] = (g[2:] - g[:-2]) / 2
    gy[0], gy[-1] = g[1] - g[0], g[-1] - g[-2]

    def box(p):
        c = np.cumsum(np.pad(p, ((0, 0), (3, 2))), axis=1)
        p = c[:, 5:] - c[:, :-5]
        c = np.cumsum(np.pad(p, ((3, 2), (0, 0))), axis=0)
        return c[5:] - c[:-5]

    j11, j12, j22 = box(gx * gx), box(gx * gy), box(gy * gy)
    half = (j11 - j22) / 2
    lam = np.maximum(0, (j11 + j22) / 2 - np.sqrt(half * half + j12 * j12)).astype(np.float32)
    flat = lam.ravel().copy()
    k = int(0.99 * (flat.size - 1))
    return lam, 0.05 * np.partition(flat, k)[k]


def seed_points(frame):
    lam, threshold = structure(frame)
    grid = [SPACING // 2 + i * SPACING for i in range(W)]
    return [(x, y) for y in grid if y <= H - 1 for x in grid if x <= W - 1 and lam[y, x] > threshold]


def peer_tracks(frames):
    """(first frame, positions) per track, from OpenCV's tracker on the same seeds."""
    import cv2

    grey = [np.clip(np.round(f.mean(axis=2)), 0, 255).astype(np.uint8) for f in frames]
    done, live = [], [(0, [(float(x), float(y))]) for x, y in seed_points(frames[0])]
    lk = dict(winSize=(21, 21), maxLevel=3,
              criteria=(cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 30, 0.01))
    for k in range(1, len(frames)):
        if live:
            p0 = np.array([t[1][-1] for t in live], np.float32).reshape(-1, 1, 2)
            p1, s1, _ = cv2.calcOpticalFlowPyrLK(grey[k - 1], grey[k], p0, None, **lk)
            back, s2, _ = cv2.calcOpticalFlowPyrLK(grey[k], grey[k - 1], p1, None, **lk)
            ok = (s1[:, 0] == 1) & (s2[:, 0] == 1) & (np.linalg.norm((back - p0)[:, 0], axis=1) < 0.5)
            ok &= (p1[:, 0, 0] >= 0) & (p1[:, 0, 0] <= W - 1) & (p1[:, 0, 1] >= 0) & (p1[:, 0, 1] <= H - 1)
            kept = []
            for t, good, p in zip(live, ok, p1[:, 0]):
                if good:
                    t[1].append((float(p[0]), float(p[1])))
                    kept.append(t)
                else:
                    done.append(t)
            live = kept
        for x, y in seed_points(frames[k]):
            if not any((t[1][-1][0] - x) ** 2 + (t[1][-1][1] - y) ** 2 <= (SPACING / 2) ** 2 for t in live):
                live.append((k, [(float(x), float(y))]))
    return done + live


def vort_tracks(folder, names, extra):
    subprocess.run([COMMAND, "tracks", "--sequence"] + names + ["-o", "t.txt"] + extra,
                   cwd=folder, check=True)
    words = open(os.path.join(folder, "t.txt")).read().split()
    count, at, tracks = int(words[1]), 2, []
    for _ in range(count):
        length = int(words[at + 1])
        at += 2
        xy = [(float(words[at + 3 * i]), float(words[at + 3 * i + 1])) for i in range(length)]
        tracks.append((int(words[at + 2]), xy))
        at += 3 * length
    return tracks


def figures(scene, tracks):
    def in_frame(p):
        return 0 <= p[0] <= W - 1 and 0 <= p[1] <= H - 1

    errors, visible, tracked, covered, ended, jumps = [], 0, 0, 0, 0, 0
    object_alive, object_count, object_errors = 0, 0, []
    for first, xy in tracks:
        if scene.on_object(first, *xy[0]):
            cx, cy = scene.corner[first]
            ox, oy = xy[0][0] - cx, xy[0][1] - cy  # in the object
            if first + 20 < FRAMES and scene.deep_in_object(first, *xy[0], margin=6.5):
                end = scene.corner[first + 20]
                truth = (end[0] + ox, end[1] + oy)
                if in_frame(truth):
                    object_count += 1
                    if len(xy) > 20:
                        object_alive += 1
                        object_errors.append(np.hypot(xy[20][0] - truth[0], xy[20][1] - truth[1]))
            continue
        p0 = apply(inverse(scene.motion[first]), *xy[0])
        for k in range(1, len(xy)):
            f = first + k
            if not scene.deep_in_object(f, *xy[k]):
                continue
            was, now = apply(scene.motion[f - 1], *p0), apply(scene.motion[f], *p0)
            ob = (scene.corner[f][0] - scene.corner[f - 1][0], scene.corner[f][1] - scene.corner[f - 1][1])
            d = (xy[k][0] - xy[k - 1][0], xy[k][1] - xy[k - 1][1])
            if np.hypot(d[0] - ob[0], d[1] - ob[1]) < np.hypot(d[0] - (now[0] - was[0]), d[1] - (now[1] - was[1])):
                jumps += 1
        if first != 0:
            continue
        path = [apply(scene.motion[k], *p0) for k in range(FRAMES)]
        if len(xy) > 30 and not scene.on_object(30, *xy[30]):
            errors.append(np.hypot(xy[30][0] - path[30][0], xy[30][1] - path[30][1]))
        if all(in_frame(path[k]) and not scene.on_object(k, *path[k]) for k in range(31)):
            visible += 1
            tracked += len(xy) > 30
        if any(in_frame(p) and scene.on_object(k, *p) for k, p in enumerate(path)):
            covered += 1
            ended += sum(bool(scene.on_object(k, *p)) for k, p in enumerate(xy)) <= 1
    worst = 1.0
    yy, xx = np.mgrid[0:H, 0:W]
    for k in range(FRAMES):
        near = np.zeros((H, W), bool)
        for first, xy in tracks:
            if 0 <= k - first < len(xy):
                px, py = xy[k - first]
                near |= (xx - px) ** 2 + (yy - py) ** 2 <= SPACING ** 2
        lam, threshold = structure(scene.frames[k])
        mask = (lam > threshold) & ~scene.on_object(k, xx, yy)
        worst = min(worst, (near & mask).sum() / mask.sum())
    return {
        "error": f"{np.median(errors):.3f} / {np.percentile(errors, 95, method='lower'):.3f}",
        "tracked": f"{tracked} of {visible}",
        "covered": f"{ended} of {covered}",
        "jumps": str(jumps),
        "object": f"{object_alive} of {object_count}, "
                  + (f"{np.median(object_errors):.2f} px" if object_errors else "-"),
        "coverage": f"{worst:.3f}",
    }


def run(name):
    back, front = SCENES[name]
    scene = Scene(read_ppm(os.path.join(DATA, "middlebury", back, "frame10.ppm")),
                  read_ppm(os.path.join(DATA, "middlebury", front, "frame10.ppm")))
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for k, frame in enumerate(scene.frames):
            names.append(os.path.join(folder, f"f{k:03d}.ppm"))
            with open(names[-1], "wb") as f:
                f.write(b"P6\n%d %d\n255\n" % (W, H))
                f.write(np.clip(np.floor(frame + 0.5), 0, 255).astype(np.uint8).tobytes())
        rows = {"vort tracks": figures(scene, vort_tracks(folder, names, [])),
                "--refine off": figures(scene, vort_tracks(folder, names, ["--refine", "off"]))}
        try:
            rows["OpenCV LK + f-b"] = figures(scene, peer_tracks(scene.frames))
        except ImportError:
            print("(no python3-opencv: the peer is not measured)")
    print(f"\n{name} ({back} behind {front}), 40 frames of {W} x {H}")
    heads = [("", 16), ("error med / p95", 16), ("tracked", 11), ("covered ended", 14), ("jumps", 6),
             ("object alive, error", 20), ("coverage", 8)]
    print("| " + " | ".join(h.ljust(n) for h, n in heads) + " |")
    print("|" + "|".join("-" * (n + 2) for _, n in heads) + "|")
    for label, r in rows.items():
        cells = [label, r["error"], r["tracked"], r["covered"], r["jumps"], r["object"], r["coverage"]]
        print("| " + " | ".join(c.ljust(n) for c, (_, n) in zip(cells, heads)) + " |")


for scene_name in sys.argv[1:] or list(SCENES):
    run(scene_name)
