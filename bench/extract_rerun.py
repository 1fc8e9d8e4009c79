"""What python3 -m vort.extract costs when there is nothing to compute: --list-only and an
all-done rerun over many inputs, time and the client's peak memory.

    bench/extract_rerun.py --package NAME=PYTHONPATH [--package ...] [--inputs 2000]
        [--frames 3] [--rounds 3] [--scratch /tmp/extract-rerun]

Makes INPUTS folders of FRAMES frames of 32 x 24 pixels, computes them once per
package (each package its own OUT, on a local cluster of 2 workers), then, round
after round and package after package so that the machine's drift hits all alike,
runs --list-only and the same command again under /usr/bin/time and prints the
medians of wall time, user + system time and maximum resident set size.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

import numpy as np

PYTHON = "/usr/bin/python3"


def make_inputs(root, inputs, frames):
    rng = np.random.default_rng(1)
    folders = []
    for n in range(inputs):
        folder = os.path.join(root, "clips", f"clip{n:05d}")
        folders.append(folder)
        if os.path.isdir(folder):
            continue
        os.makedirs(folder)
        for k in range(frames):
            pixels = (rng.random((24, 32, 3)) * 255).astype(np.uint8)
            with open(os.path.join(folder, f"f{k:03d}.ppm"), "wb") as stream:
                stream.write(b"P6\n32 24\n255\n" + pixels.tobytes())
    with open(os.path.join(root, "clips.txt"), "w") as stream:
        stream.write("".join(f"clips/{os.path.basename(f)}\n" for f in folders))
    return os.path.join(root, "clips.txt")


def timed(pythonpath, argv):
    """(wall s, cpu s, peak KiB) of one run of the command."""
    done = subprocess.run(
        ["/usr/bin/time", "-f", "%e %U %S %M", PYTHON, "-m", "vort.extract", *argv],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=pythonpath))
    if done.returncode != 0:
        sys.exit(f"vort.extract failed: {done.stderr}")
    wall, user, system, peak = re.findall(r"([\d.]+) ([\d.]+) ([\d.]+) (\d+)\s*$",
                                          done.stderr)[-1]
    return float(wall), float(user) + float(system), int(peak)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", action="append", required=True, metavar="NAME=PATH")
    parser.add_argument("--inputs", type=int, default=2000)
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch", default="/tmp/extract-rerun")
    args = parser.parse_args()
    packages = dict(p.split("=", 1) for p in args.package)
    listed = make_inputs(args.scratch, args.inputs, args.frames)
    for name, path in packages.items():
        out = os.path.join(args.scratch, f"out-{name}")
        subprocess.run([PYTHON, "-m", "vort.extract", listed, "-o", out, "--workers", "2"],
                       check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PYTHONPATH=path))
    rows = {(n, k): [] for n in packages for k in ("list-only", "rerun")}
    for _ in range(args.rounds):
        for name, path in packages.items():
            out = os.path.join(args.scratch, f"out-{name}")
            rows[name, "list-only"].append(timed(path, [listed, "-o", out, "--list-only"]))
            rows[name, "rerun"].append(timed(path, [listed, "-o", out, "--workers", "2"]))
    print(f"{args.inputs} inputs of {args.frames} frames, medians of {args.rounds} rounds")
    print(f"{'package':<12} {'run':<10} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}")
    for (name, kind), values in rows.items():
        wall, cpu, peak = (statistics.median(v) for v in zip(*values))
        print(f"{name:<12} {kind:<10} {wall:8.2f} {cpu:8.2f} {peak / 1024:9.1f}")


if __name__ == "__main__":
    main()
