#!/usr/bin/python3
"""What `vort tracks` costs against the flows it needs.

    PYTHONPATH=build/python bench/tracks_cost.py [FRAMES] [RUNS]

Makes a clip of FRAMES (default 200) frames of 640 x 480 from the Middlebury
frame Grove3 (../shared/data, or $VORT_SHARED_DATA) panning, zooming and
turning, encoded as H.264 by the ffmpeg program, then runs
`vort flow --video --backward --consistency`, `vort tracks --video` and
`vort tracks --video --refine off` alternately RUNS times (default 1) under /usr/bin/time -v and prints the
median processor time (user + system), wall time and peak resident memory of
each, and what the refinement adds to the tracks' processor time. $VORT_COMMAND names the program (default build/vort).
"""

import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import vort

FRAMES = int(sys.argv[1]) if len(sys.argv) > 1 else 200
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 1
COMMAND = os.environ.get("VORT_COMMAND", "build/vort")
DATA = os.environ.get("VORT_SHARED_DATA", os.path.join(os.path.dirname(__file__), "../../shared/data"))


def sample(image, x, y):
    x = np.clip(x, 0, image.shape[1] - 1.001)
    y = np.clip(y, 0, image.shape[0] - 1.001)
    i, j = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = (x - i)[..., None], (y - j)[..., None]
    return ((1 - fx) * (1 - fy) * image[j, i] + fx * (1 - fy) * image[j, i + 1]
            + (1 - fx) * fy * image[j + 1, i] + fx * fy * image[j + 1, i + 1])


def make_clip(folder):
    source = vort.read_image(os.path.join(DATA, "middlebury/Grove3/frame10.ppm")).astype(float)
    H, W = 480, 640
    yy, xx = np.mgrid[0:H, 0:W].astype(float)
    cx, cy = (W - 1) / 2, (H - 1) / 2
    for k in range(FRAMES):
        t = k / max(1, FRAMES - 1)
        zoom = 1.35 + 0.1 * np.sin(2 * np.pi * t)
        angle = 0.03 * np.sin(3 * np.pi * t)
        px, py = 60 * np.sin(2 * np.pi * t), 30 * np.cos(2 * np.pi * t)
        dx, dy = (xx - cx) / zoom, (yy - cy) / zoom
        sx = cx + px + np.cos(angle) * dx - np.sin(angle) * dy
        sy = cy + py + np.sin(angle) * dx + np.cos(angle) * dy
        frame = np.clip(sample(source, sx, sy), 0, 255).astype(np.uint8)
        vort.write_ppm(os.path.join(folder, f"f{k:04d}.ppm"), frame)
    clip = os.path.join(folder, "clip.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "25", "-i",
                    os.path.join(folder, "f%04d.ppm"), "-c:v", "libx264", "-crf", "16",
                    "-pix_fmt", "yuv420p", clip], check=True)
    return clip


def timed(arguments, folder):
    log = os.path.join(folder, "time.txt")
    subprocess.run(["/usr/bin/time", "-v", "-o", log, COMMAND] + arguments, check=True,
                   cwd=folder, stdout=subprocess.DEVNULL)
    fields = {}
    for line in open(log):
        key, _, value = line.strip().rpartition(": ")
        fields[key] = value
    wall = fields["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":")
    seconds = sum(float(v) * 60 ** i for i, v in enumerate(reversed(wall)))
    cpu = float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])
    return cpu, seconds, int(fields["Maximum resident set size (kbytes)"]) / 1024


with tempfile.TemporaryDirectory() as folder:
    clip = make_clip(folder)
    runs = {"flow": [], "tracks": [], "unrefined": []}
    for _ in range(RUNS):
        runs["flow"].append(timed(["flow", "--video", clip, "--backward", "--consistency",
                                   "--quiet", "-o", "flows"], folder))
        runs["tracks"].append(timed(["tracks", "--video", clip, "-o", "tracks.txt"], folder))
        runs["unrefined"].append(timed(["tracks", "--video", clip, "--refine", "off", "-o", "tracks.txt"],
                                       folder))
    print(f"{FRAMES} frames of 640 x 480, median of {RUNS} run(s)")
    for name, values in runs.items():
        cpu, wall, peak = (statistics.median(v[i] for v in values) for i in range(3))
        print(f"  {name:9s} processor {cpu:8.1f} s   wall {wall:8.1f} s   peak {peak:7.1f} MB")
    refined, unrefined = (statistics.median(v[0] for v in runs[n]) for n in ("tracks", "unrefined"))
    print(f"  the refinement adds {100 * (refined / unrefined - 1):.1f} % to the tracks' processor time")
