"""Pairs per second of python3 -m vort.extract against plain `vort flow` runs.

    PYTHONPATH=build/python /usr/bin/python3 bench/extract_throughput.py build/vort \
        [--inputs 20] [--frames 9] [--rounds 2] [--scratch /tmp/extract-bench]

Makes INPUTS folders of FRAMES frames of 340 x 256 pixels (a smooth texture
moving by two pixels across and one down per frame), then times, round after
round and in turn so that the machine's drift hits all alike:
  extract      python3 -m vort.extract over all folders, a local cluster of 2 workers
               (cluster start and shutdown included)
  one by one   one `vort flow --sequence --threads 1` process per folder, in a row
  two at once  the same processes, two running side by side
and prints each one's median pairs per second.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

WIDTH, HEIGHT = 340, 256


def make_inputs(root, inputs, frames):
    import vort

    rng = np.random.default_rng(1)
    for n in range(inputs):
        folder = os.path.join(root, "clips", f"clip{n:02d}")
        os.makedirs(folder, exist_ok=True)
        noise = rng.random((HEIGHT + frames + 16, WIDTH + 2 * frames + 16))
        base = np.zeros((HEIGHT + frames, WIDTH + 2 * frames))
        for size in (2, 4, 8, 16):
            kernel = np.ones(size) / size
            smooth = np.apply_along_axis(np.convolve, 0, noise, kernel, "same")
            smooth = np.apply_along_axis(np.convolve, 1, smooth, kernel, "same")
            base += smooth[8:-8, 8:-8]
        base = (base - base.min()) / (base.max() - base.min()) * 255
        image = np.repeat(base[..., None], 3, axis=2).astype(np.uint8)
        for k in range(frames):
            window = image[k : k + HEIGHT, 2 * k : 2 * k + WIDTH]
            vort.write_ppm(os.path.join(folder, f"f{k:03d}.ppm"), window)
    return sorted(os.path.join(root, "clips", c) for c in os.listdir(os.path.join(root, "clips")))


def sequence(command, folder, out):
    frames = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    return [command, "flow", "--sequence", "--threads", "1", "--quiet", "-o", out, *frames]


def run_extract(command, folders, out):
    subprocess.run([sys.executable, "-m", "vort.extract", *folders, "-o", out, "--workers", "2"],
                   check=True, stdout=subprocess.DEVNULL)


def run_parallel(command, folders, out, at_once):
    waiting = list(folders)
    running = []
    while waiting or running:
        while waiting and len(running) < at_once:
            folder = waiting.pop(0)
            target = os.path.join(out, os.path.basename(folder))
            running.append(subprocess.Popen(sequence(command, folder, target)))
        running[0].wait()
        if running[0].returncode != 0:
            raise SystemExit("vort flow failed")
        running.pop(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", help="the vort program")
    parser.add_argument("--inputs", type=int, default=20)
    parser.add_argument("--frames", type=int, default=9)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--scratch", default="/tmp/extract-bench")
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    folders = make_inputs(args.scratch, args.inputs, args.frames)
    pairs = args.inputs * (args.frames - 1)
    modes = {
        "extract, 2 workers": lambda out: run_extract(args.command, folders, out),
        "vort flow, one by one": lambda out: run_parallel(args.command, folders, out, 1),
        "vort flow, two at once": lambda out: run_parallel(args.command, folders, out, 2),
    }
    rates = {name: [] for name in modes}
    for round_ in range(args.rounds):
        for name, mode in modes.items():
            out = os.path.join(args.scratch, "out")
            shutil.rmtree(out, ignore_errors=True)
            start = time.monotonic()
            mode(out)
            seconds = time.monotonic() - start
            rates[name].append(pairs / seconds)
            print(f"round {round_ + 1}: {name}: {seconds:.1f} s, {pairs / seconds:.2f} pairs/s",
                  flush=True)
    print(f"{args.inputs} inputs of {args.frames} frames ({pairs} pairs) at {WIDTH} x {HEIGHT}:")
    for name, values in rates.items():
        print(f"  {name:24s} {statistics.median(values):.2f} pairs/s (median of {len(values)})")


if __name__ == "__main__":
    main()
