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


def _flow(frame1, frame2, sigma, alpha, gamma, reach, preset):
    import vort

    first = vort.read_image(frame1)
    second = vort.read_image(frame2)
    start = time.perf_counter()
    # The batch mode's rule, low contrast included: its errors are the verdict,
    # so the warning vort.flow gives interactive users is not repeated per task.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        flow = vort.flow(
            first, second, sigma=sigma, alpha=alpha, gamma=gamma, threads=1,
            reach=reach if reach == "auto" else int(reach), preset=preset,
        )
    return flow, time.perf_counter() - start


def rate(paths, sigma, alpha, gamma, reach=80, preset="faithful"):
    """(angular error, endpoint error, seconds of the flow computation, outliers,
    pixels of known ground truth) of one pair.

    `paths` are frame 1, frame 2 and the ground truth (.flo or KITTI .png);
    `gamma` is the base the flow divides by frame 1's edge strength, `reach`
    the matches' largest motion in pixels. Without
    ground truth the errors and counts are None. Outliers are KITTI's: endpoint
    error above 3 pixels and above 5 % of the true flow's length.
    """
    import vort
    from vort import _vort
    from vort._files import read_ground_truth

    frame1, frame2, truth = paths
    flow, seconds = _flow(frame1, frame2, sigma, alpha, gamma, reach, preset)
    if not truth:
        return None, None, seconds, None, None
    ground_truth = read_ground_truth(truth)
    outliers, known = _vort.outliers(flow, ground_truth)
    return (
        float(vort.angular_error(flow, ground_truth)),
        float(vort.endpoint_error(flow, ground_truth)),
        seconds,
        int(outliers),
        int(known),
    )


def best_flow(paths, sigma, alpha, gamma, reach=80, preset="faithful"):
    """The flow (float32, H x W x 2) of one pair, for the files and pictures of the best setting."""
    flow, _ = _flow(paths[0], paths[1], sigma, alpha, gamma, reach, preset)
    return flow
