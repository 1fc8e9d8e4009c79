"""Flow, colour coding, error measures and edge strength on numpy arrays.

Thin wrappers around the extension module ``_vort``, which checks every
argument, copies it into the engine's own layout, runs the engine without
the GIL and returns fresh arrays.
"""

from __future__ import annotations

import warnings
from typing import Tuple, Union

import numpy as np

from . import _vort

__all__ = ["flow", "flow_to_color", "angular_error", "endpoint_error", "edge_strength"]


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
) -> Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]:
    """Dense optical flow from ``frame1`` to ``frame2``.

    The same computation, with the same bytes, as the program
    ``vortmiddlebury`` on the same pixels.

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

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        float32 array of shape (H, W, 2): the displacement in x (``[..., 0]``)
        and in y (``[..., 1]``, pointing down) of every pixel of ``frame1``,
        in pixels. With ``backward=True`` the tuple (forward, backward).

    Raises
    ------
    TypeError
        A frame that is not a numpy array, or of another dtype; ``threads``
        not an integer; ``sigma``, ``alpha`` or ``gamma`` not a number.
    ValueError
        A frame of another shape, under 2 x 2 pixels or with NaN or infinite
        values; frames of different sizes; ``threads`` below 0 or above
        1024; ``sigma``, ``alpha`` or ``gamma`` non-finite or outside its
        range; a flow that came out not finite (frames of extreme values),
        the message naming the settings.
    KeyboardInterrupt
        Ctrl-C: the engine stops at its next step (within a fraction of a
        second) and nothing keeps running.

    Notes
    -----
    The engine runs without the GIL, so several Python threads can compute
    flows at once.
    """
    forward, reverse, low1, low2 = _vort.flow(
        frame1, frame2, sigma, alpha, gamma, threads, bool(backward), bool(normalize)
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
    return (forward, reverse) if backward else forward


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


def angular_error(flow: np.ndarray, ground_truth: np.ndarray) -> float:
    """Average angular error in degrees, as the batch mode logs it.

    The angle between the space-time vectors (u, v, 1) and (gu, gv, 1),
    averaged over the pixels whose ground truth is known (finite components
    of magnitude up to 1e9), in single precision as the batch mode does.

    Parameters
    ----------
    flow : numpy.ndarray
        float32 array of shape (H, W, 2).
    ground_truth : numpy.ndarray
        float32 array of shape (H', W', 2) with H' >= H and W' >= W (read at
        the flow's pixels); unknown pixels hold values beyond 1e9, NaN or
        infinities.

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
    return _vort.angular_error(flow, ground_truth)


def endpoint_error(flow: np.ndarray, ground_truth: np.ndarray) -> float:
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
    return _vort.endpoint_error(flow, ground_truth)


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
