"""Pairs per second of vort.flows against a Python loop of vort.flow.

    PYTHONPATH=build/python /usr/bin/python3 bench/flows_throughput.py RUNS FRAME...

Reads the frames (PPM, PNG or JPEG) into numpy arrays once, then, RUNS
rounds in turn so that the machine's drift hits all alike, computes the
flows of every consecutive pair three ways:
  flows        vort.flows(frames, threads=2): frames prepared once, pairs side by side
  loop 2       for each pair vort.flow(a, b, threads=2)
  loop 1       for each pair vort.flow(a, b, threads=1)
and prints, in the table format of tools/bench.sh, each one's median wall
and user (processor) seconds, the speed-up of vort.flows over it and its
pairs per second. All three give the same flows (checked once).
"""

import resource
import statistics
import sys
import time

import numpy as np

import vort


def user_seconds():
    return resource.getrusage(resource.RUSAGE_SELF).ru_utime


def timed(work):
    wall, user = time.perf_counter(), user_seconds()
    result = work()
    return time.perf_counter() - wall, user_seconds() - user, result


def main():
    runs = int(sys.argv[1])
    frames = [vort.read_image(path) for path in sys.argv[2:]]
    pairs = len(frames) - 1
    ways = {
        "vort.flows (threads=2)": lambda: [p.forward for p in vort.flows(frames, threads=2)],
        "loop vort.flow(threads=2)": lambda: [vort.flow(a, b, threads=2)
                                              for a, b in zip(frames, frames[1:])],
        "loop vort.flow(threads=1)": lambda: [vort.flow(a, b, threads=1)
                                              for a, b in zip(frames, frames[1:])],
    }
    walls = {name: [] for name in ways}
    users = {name: [] for name in ways}
    first = {}
    for _ in range(runs):
        for name, work in ways.items():
            wall, user, flows = timed(work)
            walls[name].append(wall)
            users[name].append(user)
            first.setdefault(name, flows)
    results = list(first.values())
    same = all(np.array_equal(a, b) for other in results[1:] for a, b in zip(results[0], other))
    engine = statistics.median(walls["vort.flows (threads=2)"])
    for name in ways:
        wall = statistics.median(walls[name])
        print(f"{f'{len(frames)} frames 340x256':<22} {name:<26} {wall:10.2f} "
              f"{statistics.median(users[name]):10.2f} {'-':>10} {wall / engine:8.2f}x  "
              f"{pairs / wall:.1f} pairs/s, same flows: {'yes' if same else 'no'}")


if __name__ == "__main__":
    main()
