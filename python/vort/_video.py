"""Frames of video files, decoded by the library (FFmpeg's libraries)."""

from __future__ import annotations

import errno
import os
import stat
from typing import Iterator, NamedTuple, Optional, Tuple, Union

import numpy as np

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Frame numbers, counts and steps beyond this are refused (the reader's
# arithmetic on them stays within 64 bits).
_MOST_FRAMES = 2**62
# Sizes are those of a frame.
_MOST_SIDE = 65535


class VideoInfo(NamedTuple):
    """What :func:`read_video` would hand out, known without decoding.

    Parameters
    ----------
    frames : int
        The number of frames in the file: the container's count (MP4, MOV),
        else the number of video packets, found by reading the file without
        decoding it.
    width, height : int
        The size of the frames after the display orientation and the resize.
    rotation : int
        The clockwise turn applied: 0, 90, 180 or 270.
    codec : str
        The decoder's name.
    mirrored : bool
        Whether the frames are also flipped left to right after the turn. The
        container's display matrix says how a player shows the frames; every
        one that turns by a multiple of 90 degrees, with or without a mirror,
        is applied as the ffmpeg program applies it (a vertical flip is a turn
        by 180 and a mirror, a transpose a turn by 90 and a mirror).
    """

    frames: int
    width: int
    height: int
    rotation: int
    codec: str
    mirrored: bool


def _whole(name: str, value: object, least: int, most: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be {least} or more, not {value}")
    if value > most:
        raise ValueError(f"{name} must be at most {most}, not {value}")
    return int(value)


def _size(size: Optional[Tuple[int, int]], short_side: Optional[int]) -> Tuple[int, int, int]:
    if size is not None and short_side is not None:
        raise ValueError("size and short_side exclude each other")
    width = height = side = 0
    if size is not None:
        if not isinstance(size, (tuple, list)) or len(size) != 2:
            raise TypeError("size must be a (width, height) pair")
        width = _whole("the width of size", size[0], 1, _MOST_SIDE)
        height = _whole("the height of size", size[1], 1, _MOST_SIDE)
    if short_side is not None:
        side = _whole("short_side", short_side, 1, _MOST_SIDE)
    return width, height, side


def _opened(path: PathLike) -> bytes:
    """The name for the reader, as bytes (any legal name, str, bytes or
    os.PathLike), after the checks that give the usual OSError types."""
    name = os.fsdecode(path)
    # A missing file, no permission, a folder: OSError as open() raises them.
    # Anything but a regular file is not opened here (a FIFO would block);
    # the reader refuses it with a ValueError.
    mode = os.stat(name).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
    if stat.S_ISREG(mode):
        os.close(os.open(name, os.O_RDONLY | os.O_CLOEXEC))
    # A build that reads no videos (or whose video module is missing) says
    # so in the reader's ValueError.
    return os.fsencode(name)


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
    path : str, bytes or os.PathLike
        A video file: a regular file holding its own frames (MP4/MOV,
        Matroska/WebM, AVI, MPEG-TS, Ogg, ASF, NUT, MXF, GIF, IVF, Y4M, raw
        H.264/HEVC, ...) in any codec FFmpeg's libraries decode. The name is
        taken as it is (no protocol or pattern in it is interpreted); names
        that are not valid UTF-8 pass as bytes or as the str ``os.fsdecode``
        makes of them.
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
        The frame number and the frame, uint8 of shape (H, W, 3), as a
        player shows it (the display matrix's turn and mirror applied).
        The next frames are decoded ahead on a thread of the library's own,
        without the GIL.

    Raises
    ------
    FileNotFoundError
        No such file (other ``OSError`` types for other access failures).
    IsADirectoryError
        A folder.
    ValueError
        Not a regular file (a FIFO, a device), not a video, a refused format
        (a playlist, a concat script, an image sequence, a stream description:
        files that name other files or addresses, which are never opened), no
        video stream, an unsupported codec, frames too large, damaged data
        (the message names the file and the frame number), or an argument out
        of range.
    TypeError
        An argument of the wrong type.
    """
    from . import _vort

    start = _whole("start", start, 1, _MOST_FRAMES)
    count = 0 if count is None else _whole("count", count, 1, _MOST_FRAMES)
    step = _whole("step", step, 1, _MOST_FRAMES)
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
    path : str, bytes or os.PathLike
        A video file, as for :func:`read_video`.
    size, short_side :
        The resize :func:`read_video` would apply (the returned width and
        height are after it).

    Returns
    -------
    VideoInfo
        ``(frames, width, height, rotation, codec, mirrored)``.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, ValueError, TypeError
        As :func:`read_video`.
    """
    from . import _vort

    width, height, side = _size(size, short_side)
    name = _opened(path)
    return VideoInfo(*_vort.video_info(name, width, height, side))
