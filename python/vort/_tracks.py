"""Dense point tracks through a video or a sequence of frames.

:func:`tracks` runs the tracker of ``vort tracks`` (points seeded on a grid
where the frames have structure, moved by the forward flow at their real
positions, ended by the forward-backward test, on motion boundaries and at
the frame's edge) and returns a :class:`Tracks`; :func:`read_tracks` and
:func:`write_tracks` handle the command's two file formats, text and npz.
"""

from __future__ import annotations

import os
from typing import Dict, Iterable, Optional, Sequence, Tuple, Union

import numpy as np

from ._files import _write_whole
from ._video import PathLike, _whole

_FORMATS = ("text", "npz")


class Tracks:
    """Point tracks: the arrays of the npz format.

    Parameters
    ----------
    track_start, frame, xy, label, frame_count, frame_size, options :
        As the attributes below (checked: offsets rising from 0 to the
        number of points, consecutive frames within a track).

    Attributes
    ----------
    track_start : numpy.ndarray
        int64 (T + 1,): track ``i`` is points ``track_start[i]:track_start[i + 1]``.
    frame : numpy.ndarray
        int32 (N,): the frame of each point (0 for the first frame of the run);
        a track's frames are consecutive.
    xy : numpy.ndarray
        float32 (N, 2): x, y in pixels, pixel centres at whole numbers.
    label : numpy.ndarray
        int32 (T,): a label per track (0 unless given).
    frame_count : int
        The number of frames the tracks were made on.
    frame_size : (int, int) or None
        Width and height of the frames.
    options : dict
        The settings of the run (spacing, sigma, alpha, gamma, normalize, refine),
        empty when not known.
    """

    def __init__(
        self,
        track_start: np.ndarray,
        frame: np.ndarray,
        xy: np.ndarray,
        *,
        label: Optional[np.ndarray] = None,
        frame_count: Optional[int] = None,
        frame_size: Optional[Tuple[int, int]] = None,
        options: Optional[Dict[str, object]] = None,
    ) -> None:
        self.track_start = np.array(track_start, dtype=np.int64).reshape(-1)
        self.frame = np.array(frame, dtype=np.int32).reshape(-1)
        self.xy = np.array(xy, dtype=np.float32).reshape(-1, 2)
        starts = self.track_start
        if len(starts) < 1 or starts[0] != 0 or starts[-1] != len(self.frame) or np.any(np.diff(starts) < 0):
            raise ValueError("track_start must rise from 0 to len(frame)")
        if len(self.xy) != len(self.frame):
            raise ValueError(f"xy has {len(self.xy)} rows for {len(self.frame)} points")
        count = len(starts) - 1
        self.label = (
            np.zeros(count, dtype=np.int32) if label is None else np.array(label, dtype=np.int32).reshape(-1)
        )
        if len(self.label) != count:
            raise ValueError(f"label has {len(self.label)} entries for {count} tracks")
        inner = np.ones(len(self.frame), dtype=bool)
        inner[starts[:-1][np.diff(starts) > 0]] = False
        if np.any(np.diff(self.frame)[inner[1:]] != 1):
            raise ValueError("the frames of a track must be consecutive")
        if len(self.frame) and self.frame.min() < 0:
            raise ValueError("frames must be 0 or more")
        last = int(self.frame.max()) + 1 if len(self.frame) else 0
        self.frame_count = last if frame_count is None else int(frame_count)
        if self.frame_count < last:
            raise ValueError(f"frame_count {self.frame_count} is below the frames used ({last})")
        self.frame_size = None if frame_size is None else (int(frame_size[0]), int(frame_size[1]))
        self.options = dict(options or {})

    def __len__(self) -> int:
        return len(self.track_start) - 1

    def __getitem__(self, i: int) -> np.ndarray:
        """Track ``i`` as a float64 (L, 3) array of frame, x, y."""
        n = len(self)
        if not isinstance(i, (int, np.integer)) or isinstance(i, bool):
            raise TypeError(f"track index must be an int, not {type(i).__name__}")
        if i < -n or i >= n:
            raise IndexError(f"track {i} of {n}")
        i = int(i) % n
        a, b = self.track_start[i], self.track_start[i + 1]
        out = np.empty((b - a, 3))
        out[:, 0] = self.frame[a:b]
        out[:, 1:] = self.xy[a:b]
        return out

    def at(self, frame: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The tracks alive in ``frame``: (id int64, x float32, y float32), by id."""
        points = np.flatnonzero(self.frame == frame)
        ids = np.searchsorted(self.track_start, points, side="right") - 1
        return ids.astype(np.int64), self.xy[points, 0], self.xy[points, 1]

    def __repr__(self) -> str:
        return f"Tracks({len(self)} tracks, {len(self.frame)} points, {self.frame_count} frames)"


def _format_of(path: PathLike, format: Optional[str], reading: bool) -> str:
    if format is not None:
        if format not in _FORMATS:
            raise ValueError(f"format must be 'text' or 'npz', not {format!r}")
        return format
    if reading:
        with open(path, "rb") as stream:
            return "npz" if stream.read(2) == b"PK" else "text"
    return "npz" if os.fspath(path).lower().endswith(".npz") else "text"


def read_tracks(path: PathLike, format: Optional[str] = None) -> Tracks:
    """Read a track file of ``vort tracks`` (text or npz, told by its content).

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    format : str, optional
        'text' or 'npz' (default: told by the file's first bytes).

    Returns
    -------
    Tracks

    Raises
    ------
    OSError
        The file cannot be read.
    ValueError
        The file is not a track file, or is damaged.
    """
    name = os.fspath(path)
    if _format_of(name, format, True) == "npz":
        try:
            with np.load(name, allow_pickle=False) as data:
                arrays = {key: data[key] for key in data.files}
        except (OSError, ValueError) as error:
            if isinstance(error, FileNotFoundError):
                raise
            raise ValueError(f"{name}: not a track file: {error}") from None
        for key in ("track_start", "frame", "xy"):
            if key not in arrays:
                raise ValueError(f"{name}: no array {key}")
        options = {
            key: arrays[key].item()
            for key in ("spacing", "sigma", "alpha", "gamma", "normalize", "refine")
            if key in arrays
        }
        size = arrays.get("frame_size")
        return Tracks(
            arrays["track_start"],
            arrays["frame"],
            arrays["xy"],
            label=arrays.get("label"),
            frame_count=int(arrays["frame_count"]) if "frame_count" in arrays else None,
            frame_size=None if size is None else tuple(int(v) for v in size),
            options=options,
        )
    with open(name, "rb") as stream:
        words = stream.read().split()
    try:
        frames, count = int(words[0]), int(words[1])
        lengths, labels, rows = [], [], []
        at = 2
        for _ in range(count):
            label, length = int(words[at]), int(words[at + 1])
            if length < 0:
                raise ValueError(f"a track of length {length}")
            labels.append(label)
            lengths.append(length)
            rows.append(words[at + 2 : at + 2 + 3 * length])
            at += 2 + 3 * length
        if at != len(words) or (count and len(rows[-1]) != 3 * lengths[-1]):
            raise ValueError("the file ends early or goes on after the last track")
        table = np.array([w for r in rows for w in r], dtype=np.float64).reshape(-1, 3)
    except (IndexError, ValueError) as error:
        raise ValueError(f"{name}: not a track file: {error}") from None
    starts = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(lengths, out=starts[1:])
    frame = table[:, 2]
    if np.any(frame != np.round(frame)):
        raise ValueError(f"{name}: frame numbers must be whole")
    return Tracks(starts, frame.astype(np.int32), table[:, :2].astype(np.float32),
                  label=np.array(labels, dtype=np.int32), frame_count=frames)


def write_tracks(path: PathLike, tracks: Tracks, format: Optional[str] = None) -> None:
    """Write ``tracks`` as ``vort tracks`` does (the same bytes for the same tracks).

    Parameters
    ----------
    path : str or os.PathLike
        The file; replaced only when the new one is complete.
    tracks : Tracks
        The tracks (with their options, when known, in an npz).
    format : str, optional
        'text' or 'npz' (default: npz for a name ending in .npz, else text).
    """
    from . import _vort

    if not isinstance(tracks, Tracks):
        raise TypeError(f"tracks must be a Tracks, not {type(tracks).__name__}")
    chosen = _format_of(path, format, False)
    o = tracks.options
    keys = ("spacing", "sigma", "alpha", "gamma", "normalize")
    options = tuple(o[k] for k in keys) + (o.get("refine"),) if all(k in o for k in keys) else None
    width, height = tracks.frame_size or (0, 0)

    def write(name: str) -> None:
        _vort.write_tracks(name, chosen, tracks.track_start, tracks.frame, tracks.xy, tracks.label,
                           tracks.frame_count, width, height, options)

    _write_whole(path, write, by_name=True)


def tracks(
    source: Union[PathLike, Sequence[PathLike], Iterable[np.ndarray]],
    *,
    spacing: int = 8,
    start: int = 1,
    count: Optional[int] = None,
    step: int = 1,
    size: Optional[Tuple[int, int]] = None,
    short_side: Optional[int] = None,
    sigma: float = 0.6,
    alpha: float = 9.0,
    gamma: float = 3.0,
    normalize: bool = False,
    threads: int = 0,
    refine: bool = True,
) -> Tracks:
    """Dense point tracks through a video or a sequence of frames.

    Parameters
    ----------
    source :
        As :func:`flows` takes it: a video path (read with ``start``,
        ``count``, ``step``, ``size``, ``short_side``); a list or tuple of
        frame file paths (PNG, JPEG, PPM); or any iterable of numpy frames as
        :func:`flow` takes them (uint8 or float32, (H, W, 3) or (H, W)),
        taken one at a time as the run goes.
    spacing : int
        Grid of the seeds in pixels.
    start, count, step, size, short_side :
        The frames of a video, as :func:`read_video` takes them.
    sigma, alpha, gamma, normalize, threads :
        The flow settings, as :func:`flow` takes them (threads 0: one per
        processor).
    refine : bool
        Refine every step against the frames (the point's patch aligned with
        its first appearance), as ``vort tracks`` does by default; False: the
        flow's positions, as ``vort tracks --refine off``.

    Returns
    -------
    Tracks
        The tracks, with the arrays ``vort tracks`` writes for the same frames.

    Raises
    ------
    ValueError
        Fewer than two frames, frames of different sizes, an unreadable
        frame or video, settings out of range.
    OSError
        A video or frame file that cannot be opened.
    TypeError
        A source or frame of the wrong kind.
    """
    from . import _vort
    from ._sources import frame_source

    spacing = _whole("spacing", spacing, 1, 4096)
    for name, value in (("sigma", sigma), ("alpha", alpha), ("gamma", gamma)):
        if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    threads = _whole("threads", threads, 0, 1024)
    frames = frame_source(source, start=start, count=count, step=step, size=size,
                          short_side=short_side, caller="vort.tracks")
    settings = {"sigma": float(sigma), "alpha": float(alpha), "gamma": float(gamma),
                "normalize": bool(normalize), "threads": threads, "refine": bool(refine)}
    track_start, frame, xy, label, frame_count, width, height = _vort.tracks(frames, spacing, settings)
    options = {"spacing": spacing, "sigma": float(np.float32(sigma)), "alpha": float(np.float32(alpha)),
               "gamma": float(np.float32(gamma)), "normalize": bool(normalize), "refine": bool(refine)}
    return Tracks(track_start, frame, xy, label=label, frame_count=frame_count,
                  frame_size=(width, height), options=options)
