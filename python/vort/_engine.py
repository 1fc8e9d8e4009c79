"""Flow, colour coding, error measures and edge strength on numpy arrays.

Thin wrappers around the extension module ``_vort``, which checks every
argument, copies it into the engine's own layout, runs the engine without
the GIL and returns fresh arrays.
"""

from __future__ import annotations

import warnings
from typing import Any, Tuple, Union

import numpy as np

from . import _vort

__all__ = [
    "flow",
    "flow_to_color",
    "resolve_reach",
    "angular_error",
    "endpoint_error",
    "outlier_rate",
    "edge_strength",
    "consistency",
    "flow_to_xy",
]

GroundTruth = Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]


def _truth(ground_truth: GroundTruth) -> np.ndarray:
    """A ground truth as one array: a (flow, valid) pair such as :func:`read_kitti`
    returns becomes the flow with infinity (unknown) at the invalid pixels."""
    if not isinstance(ground_truth, tuple):
        return ground_truth
    if len(ground_truth) != 2:
        raise ValueError(
            f"ground_truth: expected an array or a (flow, valid) pair, got a tuple of "
            f"{len(ground_truth)}"
        )
    truth, valid = ground_truth
    if not isinstance(truth, np.ndarray) or not isinstance(valid, np.ndarray):
        raise TypeError("ground_truth: expected a (flow, valid) pair of numpy arrays")
    if valid.dtype != np.bool_ or truth.ndim != 3 or valid.shape != truth.shape[:2]:
        raise ValueError(
            f"ground_truth: valid must be a bool array of the flow's shape (H, W), got "
            f"{valid.dtype} {valid.shape} for a flow of shape {truth.shape}"
        )
    if truth.dtype != np.float32:
        return truth  # the engine names the wrong dtype
    return np.where(valid[..., None], truth, np.float32(np.inf)).astype(np.float32)


def flow(
    frame1: np.ndarray,
    frame2: np.ndarray,
    *,
    sigma: float = 0.6,
    alpha: float = 9.0,
    gamma: float = 3.0,
    threads: int = 0,
    backward: bool = False,
    normalize: bool = False,
    reach: Union[int, str] = 80,
    preset: str = "faithful",
    camera: str = "keep",
) -> Union[np.ndarray, Tuple[Any, ...]]:
    """Dense optical flow from ``frame1`` to ``frame2``.

    With the default preset the same computation, with the same bytes, as the
    program ``vortmiddlebury`` on the same pixels.

    Parameters
    ----------
    frame1, frame2 : numpy.ndarray
        Frames of equal size, at least 2 x 2 pixels: shape (H, W, 3) (red,
        green, blue, values 0..255) or (H, W) (grey, used for all three
        colours), dtype ``uint8`` or ``float32`` (finite values), any strides.
        They are not modified.
    sigma : float, optional
        Standard deviation of the presmoothing, in pixels (>= 0).
    alpha : float, optional
        Weight of the smoothness term, at least 1e-6 (smaller ones overflow
        the solver's single-precision arithmetic).
    gamma : float, optional
        Base weight of the gradient-constancy term, 0 to 1e6; the weight used
        is ``gamma / edge_strength(frame1)``, divided in single precision.
    threads : int, optional
        Worker threads, 0 to 1024; 0 means one per processor. Every count
        gives the same bytes.
    backward : bool, optional
        Also compute the flow from ``frame2`` to ``frame1`` (with ``frame2``'s
        edge strength) and return both.
    normalize : bool, optional
        First stretch both frames together to the full range 0..255 (one
        affine map for both), for frames of low contrast. Without it, a
        :class:`RuntimeWarning` says when a frame's contrast is so low that
        the flow cannot be trusted.
    reach : int or "auto", optional
        Largest motion in pixels the descriptor matches look for, at least 1
        (a value beyond the frame is clipped to it). 80 and below search
        +-80 pixels; a larger reach also finds faster motions, at the cost
        the README gives (see "Motions beyond 80 pixels"). ``"auto"``: the
        reach :func:`resolve_reach` gives for the frames' size.
    preset : str, optional
        ``"faithful"`` (the classic program's schedule and bytes) or
        ``"fast"``: the same energy solved on a shorter schedule, in less
        time and within 2 % of the faithful accuracy on the benchmark sets
        (see the README). Its bytes are the same at every thread count and
        instruction set, but differ from the faithful ones.
    camera : str, optional
        ``"keep"`` (the flow as computed) or ``"remove"``: the flow relative
        to the camera, as ``vort flow --camera remove`` writes it: minus the
        motion field of the homography fitted to the flow where it can be
        trusted (with ``backward=True`` also forward-backward consistent).

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        float32 array of shape (H, W, 2): the displacement in x (``[..., 0]``)
        and in y (``[..., 1]``, pointing down) of every pixel of ``frame1``,
        in pixels. With ``backward=True`` the tuple (forward, backward).
        With ``camera="remove"`` each flow's homography follows: (flow,
        homography), or (forward, backward, forward_homography,
        backward_homography); a homography is float64 (3, 3), mapping
        (x, y, 1) of the flow's first frame to its second, or None, with a
        :class:`RuntimeWarning` giving the reason, when too little of the
        flow can be trusted to fit one (that flow is then as computed).

    Raises
    ------
    TypeError
        A frame that is not a numpy array, or of another dtype; ``threads``
        or ``reach`` not an integer; ``sigma``, ``alpha`` or ``gamma`` not a
        number; ``preset`` not a string.
    ValueError
        A frame of another shape, under 2 x 2 pixels or with NaN or infinite
        values; frames of different sizes; ``threads`` below 0 or above
        1024; ``reach`` below 1 or a string other than ``"auto"``; ``camera``
        other than ``"keep"`` and ``"remove"``; ``sigma``, ``alpha`` or ``gamma``
        non-finite or outside its range; a ``preset`` other than
        ``"faithful"`` and ``"fast"``; a flow that came out not finite
        (frames of extreme values), the message naming the settings.
    KeyboardInterrupt
        Ctrl-C: the engine stops at its next step (within a fraction of a
        second) and nothing keeps running.

    Notes
    -----
    The engine runs without the GIL, so several Python threads can compute
    flows at once.
    """
    if not isinstance(preset, str):
        raise TypeError(f"preset: expected 'faithful' or 'fast', got {type(preset).__name__}")
    if camera not in ("keep", "remove"):
        raise ValueError(f"camera: expected 'keep' or 'remove', got {camera!r}")
    forward, reverse, low1, low2, motion, reverse_motion = _vort.flow(
        frame1, frame2, sigma, alpha, gamma, threads, bool(backward), bool(normalize), reach,
        preset, camera == "remove",
    )
    for name, low in (("frame1", low1), ("frame2", low2)):
        if low:
            warnings.warn(
                f"vort.flow: {name} has too little contrast for a trustworthy flow "
                "(its intensities spread over very few levels); pass normalize=True "
                "to stretch both frames to the range 0..255",
                RuntimeWarning,
                stacklevel=2,
            )
    flows = (forward, reverse) if backward else (forward,)
    if camera == "keep":
        return flows if backward else forward
    motions = (motion, reverse_motion) if backward else (motion,)
    for name, (homography, reason) in zip(("forward", "backward"), motions):
        if homography is None:
            warnings.warn(f"vort.flow: the {name} flow keeps the camera's motion: {reason}",
                          RuntimeWarning, stacklevel=2)
    return flows + tuple(homography for homography, _ in motions)


def resolve_reach(reach: Union[int, str], width: int, height: int) -> int:
    """The reach in pixels the engine takes for frames of ``width`` x ``height``.

    Parameters
    ----------
    reach : int or "auto"
        As :func:`flow` takes it: an integer >= 1 is returned as it is;
        ``"auto"`` gives 80 while the larger side is at most 640 pixels, else
        64 * ceil(larger side / 480): 192 for 1024 x 436 or 1280 x 720, 256
        for 1920 x 1080, 512 for 3840 x 2160.
    width, height : int
        The frames' size in pixels, at least 1 each.

    Returns
    -------
    int
        The reach in pixels.

    Raises
    ------
    TypeError, ValueError
        ``reach`` as for :func:`flow`; ``ValueError`` also for a size below
        1 x 1.
    """
    return _vort.resolve_reach(reach, width, height)


def flow_to_color(flow: np.ndarray, scale: float = 4.0) -> np.ndarray:
    """Colour picture of a flow field, as the program draws it.

    The direction picks the hue (right red, down light blue, left green, up
    yellow), the length the brightness, full at ``scale * 2 * sqrt(2)``
    pixels; pixels whose flow is not a number are black.

    Parameters
    ----------
    flow : numpy.ndarray
        float32 array of shape (H, W, 2), u then v.
    scale : float, optional
        4 gives the single-pair mode's picture, 1 the batch mode's.

    Returns
    -------
    numpy.ndarray
        uint8 array of shape (H, W, 3), red, green, blue.

    Raises
    ------
    TypeError
        ``flow`` not a float32 numpy array.
    ValueError
        ``flow`` of another shape or empty; ``scale`` not a finite number > 0.
    """
    return _vort.flow_to_color(flow, scale)


def angular_error(flow: np.ndarray, ground_truth: GroundTruth) -> float:
    """Average angular error in degrees, as the batch mode logs it.

    The angle between the space-time vectors (u, v, 1) and (gu, gv, 1),
    averaged over the pixels whose ground truth is known (finite components
    of magnitude up to 1e9), in single precision as the batch mode does.

    Parameters
    ----------
    flow : numpy.ndarray
        float32 array of shape (H, W, 2).
    ground_truth : numpy.ndarray or tuple of numpy.ndarray
        float32 array of shape (H', W', 2) with H' >= H and W' >= W (read at
        the flow's pixels); unknown pixels hold values beyond 1e9, NaN or
        infinities. Or the pair (flow, valid) that :func:`read_kitti`
        returns: only the valid pixels count.

    Returns
    -------
    float
        Degrees; NaN when no pixel's ground truth is known.

    Raises
    ------
    TypeError, ValueError
        As for :func:`flow_to_color`; ``ValueError`` also for a ground truth
        smaller than the flow.
    """
    return _vort.angular_error(flow, _truth(ground_truth))


def endpoint_error(flow: np.ndarray, ground_truth: GroundTruth) -> float:
    """Mean endpoint error in pixels over the pixels of known ground truth.

    ``sqrt((u - gu)**2 + (v - gv)**2)`` averaged over the same pixels as
    :func:`angular_error`, in double precision.

    Parameters
    ----------
    flow, ground_truth : numpy.ndarray
        As for :func:`angular_error`.

    Returns
    -------
    float
        Pixels; NaN when no pixel's ground truth is known.

    Raises
    ------
    TypeError, ValueError
        As for :func:`angular_error`.
    """
    return _vort.endpoint_error(flow, _truth(ground_truth))


def outlier_rate(flow: np.ndarray, ground_truth: GroundTruth) -> float:
    """KITTI's outlier rate Fl: the share of the pixels of known ground truth whose
    endpoint error exceeds both 3 pixels and 5 % of the true flow's length.

    In double precision; a pixel whose error is NaN counts as an outlier.

    Parameters
    ----------
    flow, ground_truth
        As for :func:`angular_error`.

    Returns
    -------
    float
        A share from 0 to 1; NaN when no pixel's ground truth is known.

    Raises
    ------
    TypeError, ValueError
        As for :func:`angular_error`.
    """
    outliers, known = _vort.outliers(flow, _truth(ground_truth))
    return outliers / known if known else float("nan")


def consistency(forward: np.ndarray, backward: np.ndarray) -> np.ndarray:
    """Forward-backward consistency mask, as ``vort flow --consistency`` writes it.

    A pixel x with forward flow w is consistent when x + w lies in the frame,
    the backward flow b at x + w (bilinear) nearly undoes w
    (``|w + b|**2 < 0.01 * (|w|**2 + |b|**2) + 0.5``), and x is not on a
    motion boundary (``|grad u|**2 + |grad v|**2 <= 0.01 * |w|**2 + 0.002``,
    central differences, one-sided at the edges); in double precision, any
    NaN involved makes it inconsistent. ``consistency(backward, forward)``
    gives the backward flow's mask.

    Parameters
    ----------
    forward, backward : numpy.ndarray
        float32 arrays of shape (H, W, 2), u then v, of one size.

    Returns
    -------
    numpy.ndarray
        bool array of shape (H, W), True where consistent (255 in the file).

    Raises
    ------
    TypeError, ValueError
        Arrays of another type, dtype or shape, or of different sizes.
    """
    return _vort.consistency(forward, backward)


def flow_to_xy(flow: np.ndarray, bound: float = 20.0) -> Tuple[np.ndarray, np.ndarray]:
    """The flow as two 8-bit grey images, as ``vort flow --format xy-png`` stores it.

    Each component c becomes ``round((clip(c, -bound, bound) + bound) * 255 /
    (2 * bound))`` in double precision, ties rounded up; NaN is stored as 0
    would be (128).

    Parameters
    ----------
    flow : numpy.ndarray
        float32 array of shape (H, W, 2).
    bound : float, optional
        The component mapped to 255 (its negative to 0); a finite number > 0.

    Returns
    -------
    tuple of numpy.ndarray
        (x, y): uint8 arrays of shape (H, W).

    Raises
    ------
    TypeError, ValueError
        ``flow`` of another type, dtype or shape; ``bound`` not a finite number > 0.
    """
    return _vort.flow_to_xy(flow, bound)


def edge_strength(frame: np.ndarray) -> float:
    """Edge strength of a frame: the number the gradient weight is divided by.

    ``((0.3 * mean + 0.7 * max) / 100) ** 2`` of the frame's gradient
    magnitudes (single precision); it falls with the square of the contrast.

    Parameters
    ----------
    frame : numpy.ndarray
        As a frame of :func:`flow`.

    Returns
    -------
    float
        0 for a frame of one colour.

    Raises
    ------
    TypeError, ValueError
        As for the frames of :func:`flow`.
    """
    return _vort.edge_strength(frame)
