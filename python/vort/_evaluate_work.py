"""The work a Dask worker does: pure functions of (pair paths, setting).

The client sends absolute paths and a setting; the worker reads the files,
computes the flow on one thread (one pair per worker thread keeps every
processor busy without oversubscribing it; any thread count gives the same
bytes) and returns a few numbers. A task that is run twice (its worker died)
returns the same numbers, so the caller never needs to know.
"""

import time
import warnings

__all__ = ["rate", "best_flow"]


def _flow(frame1, frame2, sigma, alpha, gamma):
    import vort

    first = vort.read_image(frame1)
    second = vort.read_image(frame2)
    start = time.perf_counter()
    # The batch mode's rule, low contrast included: its errors are the verdict,
    # so the warning vort.flow gives interactive users is not repeated per task.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        flow = vort.flow(first, second, sigma=sigma, alpha=alpha, gamma=gamma, threads=1)
    return flow, time.perf_counter() - start


def rate(paths, sigma, alpha, gamma):
    """(angular error, endpoint error, seconds of the flow computation) of one pair.

    `paths` are frame 1, frame 2 and the ground truth; `gamma` is the base the
    flow divides by frame 1's edge strength. Without ground truth both errors
    are None.
    """
    import vort

    frame1, frame2, truth = paths
    flow, seconds = _flow(frame1, frame2, sigma, alpha, gamma)
    if not truth:
        return None, None, seconds
    ground_truth = vort.read_flo(truth)
    return (
        float(vort.angular_error(flow, ground_truth)),
        float(vort.endpoint_error(flow, ground_truth)),
        seconds,
    )


def best_flow(paths, sigma, alpha, gamma):
    """The flow (float32, H x W x 2) of one pair, for the files and pictures of the best setting."""
    flow, _ = _flow(paths[0], paths[1], sigma, alpha, gamma)
    return flow
