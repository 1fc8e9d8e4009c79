"""Frames of video files, decoded by the library (FFmpeg's libraries)."""

from __future__ import annotations

import os
from typing import Iterator, NamedTuple, Optional, Tuple, Union

import numpy as np

PathLike = Union[str, "os.PathLike[str]"]


class VideoInfo(NamedTuple):
    """What :func:`read_video` would hand out, known without decoding.

    Parameters
    ----------
    frames : int
        The number of frames in the file: the container's count (MP4, MOV),
        else the number of video packets, found by reading the file without
        decoding it.
    width, height : int
        The size of the frames after the display rotation and the resize.
    rotation : int
        The clockwise rotation applied: 0, 90, 180 or 270.
    codec : str
        The decoder's name.
    """

    frames: int
    width: int
    height: int
    rotation: int
    codec: str


def _whole(name: str, value: object, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < least or value > 2**62:
        raise ValueError(f"{name} must be {least} or more, not {value}")
    return int(value)


def _size(size: Optional[Tuple[int, int]], short_side: Optional[int]) -> Tuple[int, int, int]:
    if size is not None and short_side is not None:
        raise ValueError("size and short_side exclude each other")
    width = height = side = 0
    if size is not None:
        if not isinstance(size, (tuple, list)) or len(size) != 2:
            raise TypeError("size must be a (width, height) pair")
        width, height = (_whole("size", v, 1) for v in size)
        if width > 65535 or height > 65535:
            raise ValueError(f"size {width} x {height} is too large")
    if short_side is not None:
        side = _whole("short_side", short_side, 1)
        if side > 65535:
            raise ValueError(f"short_side {side} is too large")
    return width, height, side


def _opened(path: PathLike) -> str:
    name = os.fspath(path)
    # Opening first gives the usual OSError types (missing file, no
    # permission, a folder); the reader then reports what is wrong inside.
    with open(name, "rb"):
        pass
    # A build that reads no videos (or whose video module is missing) says
    # so in the reader's ValueError.
    return name


def read_video(
    path: PathLike,
    *,
    start: int = 1,
    count: Optional[int] = None,
    step: int = 1,
    size: Optional[Tuple[int, int]] = None,
    short_side: Optional[int] = None,
) -> Iterator[Tuple[int, np.ndarray]]:
    """Iterate over the frames of a video, as ``vort frames`` writes them.

    Parameters
    ----------
    path : str or os.PathLike
        A video file (any container and codec FFmpeg's libraries decode).
    start : int
        First frame number; frames are numbered from 1 in presentation order.
    count : int, optional
        At most this many frames (default: to the end).
    step : int
        Every ``step``-th frame from ``start``.
    size : (int, int), optional
        Resize to (width, height) with an area filter.
    short_side : int, optional
        Resize to this short side, keeping the aspect ratio.

    Yields
    ------
    (int, numpy.ndarray)
        The frame number and the frame, uint8 of shape (H, W, 3), upright.
        The next frames are decoded ahead on a thread of the library's own,
        without the GIL.

    Raises
    ------
    FileNotFoundError
        No such file (other ``OSError`` types for other access failures).
    ValueError
        Not a video, no video stream, an unsupported codec, frames too large,
        or damaged data (the message names the file and the frame number).
    """
    from . import _vort

    start = _whole("start", start, 1)
    count = 0 if count is None else _whole("count", count, 1)
    step = _whole("step", step, 1)
    width, height, side = _size(size, short_side)
    name = _opened(path)
    frames = _vort.VideoFrames(name, start, count, step, width, height, side)
    try:
        yield from frames
    finally:
        frames.close()


def video_info(
    path: PathLike,
    size: Optional[Tuple[int, int]] = None,
    short_side: Optional[int] = None,
) -> VideoInfo:
    """The frame count and frame size of a video, without decoding its frames.

    Parameters
    ----------
    path : str or os.PathLike
        A video file.
    size, short_side :
        The resize :func:`read_video` would apply (the returned width and
        height are after it).

    Returns
    -------
    VideoInfo
        ``(frames, width, height, rotation, codec)``.

    Raises
    ------
    FileNotFoundError, ValueError
        As :func:`read_video`.
    """
    from . import _vort

    width, height, side = _size(size, short_side)
    name = _opened(path)
    return VideoInfo(*_vort.video_info(name, width, height, side))
