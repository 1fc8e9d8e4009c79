"""Processor time that --camera remove adds to python3 -m vort.extract.

    PYTHONPATH=build/python /usr/bin/python3 bench/camera_cost.py FOLDER [--rounds 3]
        [--extra "--backward"]

FOLDER holds frames (bench/camera_clip.py --save makes a 40-frame clip of
340 x 256). Each round runs vort.extract on it twice, without and with
--camera remove (in turn, so that the machine's drift hits both alike), each
in a process of its own with a local cluster of one single-threaded worker,
and takes the processor time (user + system) of that process and everything
it started and waited for. Prints the medians and the cost in per cent.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile


def run(folder, options):
    out = tempfile.mkdtemp(prefix="camera-cost-")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([sys.executable, "-m", "vort.extract", folder, "-o", out, "--workers", "1",
                    *options], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    shutil.rmtree(out)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--extra", default="", help="options for both runs")
    args = parser.parse_args()
    extra = args.extra.split()
    keep, remove = [], []
    for _ in range(args.rounds):
        keep.append(run(args.folder, extra))
        remove.append(run(args.folder, extra + ["--camera", "remove"]))
        print(f"keep {keep[-1]:.2f} s, remove {remove[-1]:.2f} s", flush=True)
    k, r = statistics.median(keep), statistics.median(remove)
    print(f"median processor time: keep {k:.2f} s, remove {r:.2f} s, "
          f"cost {100 * (r - k) / k:+.1f} %")
    print(f"load average at the end: {os.getloadavg()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
