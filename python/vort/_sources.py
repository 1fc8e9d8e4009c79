"""The frames of a sequence engine, whatever the caller hands in.

``frame_source`` turns a video path, a sequence of image paths or an
iterable of numpy frames into the extension's ``FrameSource``, which an
engine (``_vort.Flows``) then takes frames from on threads of its own.
"""

from __future__ import annotations

import os
from typing import Any, Optional, Tuple

from ._video import _MOST_FRAMES, _opened, _size, _whole

__all__ = ["frame_source"]


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, bytes, os.PathLike))


def frame_source(
    source: Any,
    *,
    start: int = 1,
    count: Optional[int] = None,
    step: int = 1,
    size: Optional[Tuple[int, int]] = None,
    short_side: Optional[int] = None,
    caller: str = "vort.flows",
) -> Any:
    """The extension's frame source of ``source``.

    A ``str``, ``bytes`` or ``os.PathLike`` is a video (opened now: OSError or
    ValueError when it cannot be), read with the range and resize options as
    :func:`vort.read_video` reads it. A list or tuple whose items are all
    paths names image files, read as :func:`vort.read_image` reads them when
    their turn comes. Anything else iterable yields numpy frames as
    :func:`vort.flow` takes them, one at a time. The range and resize options
    are for videos only.
    """
    from . import _vort

    if _is_path(source):
        start = _whole("start", start, 1, _MOST_FRAMES)
        count = 0 if count is None else _whole("count", count, 1, _MOST_FRAMES)
        step = _whole("step", step, 1, _MOST_FRAMES)
        width, height, side = _size(size, short_side)
        return _vort.FrameSource.video(_opened(source), start, count, step,
                                       width, height, side)
    if (start, count, step, size, short_side) != (1, None, 1, None, None):
        raise ValueError(f"{caller}: start, count, step, size and short_side are for videos")
    if isinstance(source, (list, tuple)) and source and all(_is_path(p) for p in source):
        return _vort.FrameSource.images([os.fsencode(p) for p in source])
    try:
        iterator = iter(source)
    except TypeError:
        raise TypeError(
            f"{caller}: expected a video path, a sequence of image paths or an iterable of "
            f"numpy frames, got {type(source).__name__}"
        ) from None
    return _vort.FrameSource.arrays(iterator)
