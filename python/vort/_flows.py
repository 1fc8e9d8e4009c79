"""vort.flows: the flows of every consecutive pair of a video, of image files
or of numpy frames, by the engine of ``vort flow --sequence/--video``."""

from __future__ import annotations

import atexit
import warnings
import weakref
from typing import Any, Iterator, NamedTuple, Optional, Tuple, Union

import numpy as np

from ._sources import frame_source

__all__ = ["flows", "FlowPair"]


class _FlowPairFields(NamedTuple):
    number: int
    forward: np.ndarray
    backward: Optional[np.ndarray]
    forward_consistent: Optional[np.ndarray]
    backward_consistent: Optional[np.ndarray]


class FlowPair(_FlowPairFields):
    """The flows of one pair of consecutive frames.

    Parameters
    ----------
    number : int
        The pair's first frame: its frame number in a video, else its
        position counted from 1.
    forward : numpy.ndarray
        float32 (H, W, 2): the flow from the first frame to the second.
    backward : numpy.ndarray or None
        float32 (H, W, 2): the flow from the second frame to the first, with
        ``backward=True`` or ``consistency=True``.
    forward_consistent, backward_consistent : numpy.ndarray or None
        bool (H, W): the consistency masks (:func:`vort.consistency`) of the
        forward and the backward flow, with ``consistency=True`` (of the
        flows as computed, before the camera's motion is removed).
    forward_camera, backward_camera : numpy.ndarray or None
        float64 (3, 3), with ``camera="remove"``: the homography whose motion
        field was taken from the flow (None, with a warning, where too
        little of the flow could be trusted to fit one: that flow is as
        computed). They are attributes beside the five fields, so code that
        unpacks a pair into five names keeps working.
    """

    forward_camera: Optional[np.ndarray]
    backward_camera: Optional[np.ndarray]

    def __new__(cls, number: int, forward: np.ndarray, backward: Optional[np.ndarray],
                forward_consistent: Optional[np.ndarray],
                backward_consistent: Optional[np.ndarray],
                forward_camera: Optional[np.ndarray] = None,
                backward_camera: Optional[np.ndarray] = None) -> "FlowPair":
        pair = super().__new__(cls, number, forward, backward, forward_consistent,
                               backward_consistent)
        pair.forward_camera = forward_camera
        pair.backward_camera = backward_camera
        return pair


# Engines still running when the interpreter ends are stopped first: their
# threads may wait for the GIL, which is gone after that.
_running: "weakref.WeakSet[Any]" = weakref.WeakSet()


@atexit.register
def _stop_running() -> None:
    for engine in list(_running):
        engine.close()


def _pairs(engine: Any, normalize: bool, backward: bool) -> Iterator[FlowPair]:
    warned = -1  # the last frame warned about; frames come in order
    try:
        for (number, second, forward, reverse, mask, reverse_mask, low1, low2, motion,
             reverse_motion) in engine:
            for frame, low in ((number, low1), (second, low2 and backward)):
                if low and not normalize and frame > warned:
                    warned = frame
                    warnings.warn(
                        f"vort.flows: frame {frame} has too little contrast for a trustworthy "
                        "flow (its intensities spread over very few levels); pass "
                        "normalize=True to stretch each pair to the range 0..255",
                        RuntimeWarning,
                        stacklevel=2,
                    )
            homographies = []
            for name, fitted in (("forward", motion), ("backward", reverse_motion)):
                if fitted is not None and fitted[0] is None:
                    warnings.warn(
                        f"vort.flows: pair {number}: the {name} flow keeps the camera's motion: "
                        f"{fitted[1]}",
                        RuntimeWarning,
                        stacklevel=2,
                    )
                homographies.append(None if fitted is None else fitted[0])
            yield FlowPair(number, forward, reverse, mask, reverse_mask, *homographies)
    finally:
        engine.close()


def flows(
    source: Any,
    *,
    start: int = 1,
    count: Optional[int] = None,
    step: int = 1,
    size: Optional[Tuple[int, int]] = None,
    short_side: Optional[int] = None,
    backward: bool = False,
    consistency: bool = False,
    sigma: float = 0.6,
    alpha: float = 9.0,
    gamma: float = 3.0,
    normalize: bool = False,
    threads: int = 0,
    reach: Union[int, str] = 80,
    preset: str = "faithful",
    camera: str = "keep",
) -> Iterator[FlowPair]:
    """The flows of every consecutive pair of frames, in order.

    The engine of ``vort flow --video`` and ``--sequence``: each frame is
    prepared once for both its pairs, up to ``threads`` pairs are computed
    side by side (threads left over work inside the pairs), and at most
    2 * ``threads`` + 2 frames are held whatever the length. The flows and
    masks have the bytes of the command's files with the same options.
    Decoding and computing run without the GIL.

    Parameters
    ----------
    source : str, bytes, os.PathLike, sequence of paths or iterable of arrays
        A video file (any container and codec FFmpeg's libraries decode); or
        a list or tuple of image files (PNG, JPEG, PPM, read as
        :func:`vort.read_image` reads them, one at a time); or any iterable
        of numpy frames as :func:`vort.flow` takes them ((H, W, 3) or (H, W),
        uint8 or float32), consumed lazily, one frame at a time.
    start, count, step, size, short_side :
        For a video: the frames of :func:`vort.read_video` with the same
        options.
    backward : bool, optional
        Also compute the flow from each pair's second frame to its first.
    consistency : bool, optional
        Also the consistency masks of both flows (computes the backward flow).
    sigma, alpha, gamma, normalize :
        As for :func:`vort.flow`; ``normalize`` stretches each pair by its own
        map.
    threads : int, optional
        0 to 1024; 0 means one per processor. Every count gives the same
        bytes.
    reach : int or "auto", optional
        As for :func:`vort.flow` and the command's ``--reach``: the largest
        motion in pixels the matches look for (1 or more), or ``"auto"``
        (from the frames' size, :func:`vort.resolve_reach`).
    preset : str, optional
        As for :func:`vort.flow` and the command's ``--preset``:
        ``"faithful"`` or ``"fast"``.
    camera : str, optional
        As for :func:`vort.flow` and the command's ``--camera``: ``"keep"``
        or ``"remove"`` (each flow relative to the camera, its homography in
        the pair).

    Yields
    ------
    FlowPair
        ``(number, forward, backward, forward_consistent,
        backward_consistent, forward_camera, backward_camera)``.

    Raises
    ------
    TypeError, ValueError
        At the call: settings of the wrong type or out of range (as
        :func:`vort.flow`), range options with a source other than a video,
        a source of none of the kinds above. While iterating, at the pair
        where it happens and after every pair before it: a frame that is no
        usable numpy frame, of another size than the first, an image or a
        video that cannot be decoded (the message names it), a flow that
        came out not finite.
    OSError
        A video or image file that cannot be opened (``FileNotFoundError``
        and the like), when its turn comes (a video: at the call).
    KeyboardInterrupt
        Ctrl-C while waiting for a pair: the engine stops within a fraction
        of a second.

    Notes
    -----
    Leaving the loop early (``break``, ``close()``, the iterator collected)
    stops the engine at its next step and frees its threads and frames.
    Whatever the iterable of frames raises is raised again at its pair.
    Fewer than two frames give no pairs. The number of pairs of a video is
    known beforehand from :func:`vort.video_info`.
    """
    from . import _vort

    settings = dict(
        sigma=sigma,
        alpha=alpha,
        gamma=gamma,
        threads=threads,
        reach=reach,
        preset=preset,
        backward=bool(backward),
        consistency=bool(consistency),
        normalize=bool(normalize),
        camera=camera,
    )
    frames = frame_source(source, start=start, count=count, step=step, size=size,
                          short_side=short_side, caller="vort.flows")
    engine = _vort.Flows(frames, settings)
    _running.add(engine)
    return _pairs(engine, bool(normalize), bool(backward) or bool(consistency))
