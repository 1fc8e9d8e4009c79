#!/usr/bin/python3
"""Accuracy of the presets on the benchmark pairs with ground truth.

    tools/accuracy.py VORT [DATA]     (DATA default: ../shared/data)

Runs `VORT flow FRAME1 FRAME2 --preset P` for P = faithful and fast on every
pair of DATA/middlebury/list.txt and DATA/sintel/list.txt and prints per pair
the average angular error (degrees) and the average endpoint error (pixels)
of both presets, the ratio fast / faithful of the set's headline error
(angular for Middlebury, endpoint for Sintel) and the processor seconds of the
run; then the means per set. Errors are taken over the pixels of known ground
truth (|u|, |v| <= 1e9), in double (the batch mode sums the angular error in
float, which differs in the fifth digit).
"""

import os
import resource
import subprocess
import sys
import tempfile

import numpy as np

PRESETS = ("faithful", "fast")
SETS = (("middlebury", 0), ("sintel", 1))  # headline: 0 angular, 1 endpoint


def read_flo(path):
    with open(path, "rb") as stream:
        if stream.read(4) != b"PIEH":
            raise ValueError(path + ": not a .flo file")
        width, height = np.frombuffer(stream.read(8), np.int32)
        return np.frombuffer(stream.read(), np.float32).reshape(height, width, 2)


def errors(flow, truth):
    known = (np.abs(truth[..., 0]) <= 1e9) & (np.abs(truth[..., 1]) <= 1e9)
    f = flow[known].astype(np.float64)
    g = truth[known].astype(np.float64)
    c = (f[:, 0] * g[:, 0] + f[:, 1] * g[:, 1] + 1.0) / np.sqrt(
        (f[:, 0] ** 2 + f[:, 1] ** 2 + 1.0) * (g[:, 0] ** 2 + g[:, 1] ** 2 + 1.0)
    )
    angular = np.degrees(np.arccos(np.clip(c, -1.0, 1.0))).mean()
    endpoint = np.sqrt(((f - g) ** 2).sum(axis=1)).mean()
    return angular, endpoint


def pairs(folder):
    with open(os.path.join(folder, "list.txt")) as stream:
        words = stream.read().split()
    count = int(words[0])
    for i in range(count):
        first, second, truth = words[2 + 3 * i : 5 + 3 * i]
        yield first.split("/")[0], [os.path.join(folder, n) for n in (first, second, truth)]


def run(vort, preset, first, second, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
    subprocess.run(
        [vort, "flow", first + ".ppm", second + ".ppm", "-o", out, "--quiet", "--preset", preset],
        check=True,
    )
    return read_flo(out), resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    vort = sys.argv[1]
    data = sys.argv[2] if len(sys.argv) == 3 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data"
    )
    print(f"{'set':10s} {'pair':14s} " + " ".join(
        f"{p + ' AAE':>13s} {p + ' EPE':>13s} {p + ' s':>10s}" for p in PRESETS
    ) + f" {'fast/faithful':>13s}")
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "flow.flo")
        for name, headline in SETS:
            folder = os.path.join(data, name)
            if not os.path.exists(os.path.join(folder, "list.txt")):
                print(f"{name}: no list.txt in {folder}, skipped")
                continue
            table = {p: [] for p in PRESETS}
            for pair, (first, second, truth) in pairs(folder):
                truth = read_flo(truth + ".flo")
                row = []
                for preset in PRESETS:
                    flow, seconds = run(vort, preset, first, second, out)
                    angular, endpoint = errors(flow, truth)
                    table[preset].append((angular, endpoint, seconds))
                    row.append(f"{angular:13.4f} {endpoint:13.4f} {seconds:10.2f}")
                ratio = table["fast"][-1][headline] / table["faithful"][-1][headline]
                print(f"{name:10s} {pair:14s} " + " ".join(row) + f" {ratio:13.4f}", flush=True)
            means = {p: np.mean(np.array(table[p]), axis=0) for p in PRESETS}
            sums = {p: np.sum(np.array(table[p])[:, 2]) for p in PRESETS}
            ratio = means["fast"][headline] / means["faithful"][headline]
            print(f"{name:10s} {'mean':14s} " + " ".join(
                f"{means[p][0]:13.4f} {means[p][1]:13.4f} {sums[p]:10.2f}" for p in PRESETS
            ) + f" {ratio:13.4f}", flush=True)


if __name__ == "__main__":
    main()
