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
from ._video import PathLike, _opened, _whole

_FORMATS = ("text", "npz")


_INT32_MAX = 2**31 - 1
# Values from here on round to an infinite float32 (the midpoint between the
# largest float32 and 2**128).
_FLOAT32_BEYOND = float.fromhex("0x1.ffffffp+127")
_MAX_SPACING = 4096
# frame_count at most 2^31: frames are int32, numbered from 0.
_MAX_FRAME_COUNT = 2**31
_PRESETS = ("faithful", "fast")
# The options a track file records (the npz's option arrays).
_OPTIONS = ("spacing", "sigma", "alpha", "gamma", "normalize", "refine", "reach", "preset")


def _is_int(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _integers(name: str, values: object, dtype: type, least: int, most: int) -> np.ndarray:
    """``values`` as a new 1-D array of ``dtype``: whole numbers from ``least``
    to ``most`` (floats only when whole), nothing wrapped or truncated."""
    array = np.asarray(values)
    if array.dtype.kind == "O":
        try:
            array = np.array(values, dtype=np.int64)
        except OverflowError:
            raise ValueError(f"{name}: a value beyond int64") from None
        except (TypeError, ValueError):
            raise TypeError(f"{name} must hold integers") from None
    if array.dtype.kind == "f":
        if not np.all(np.isfinite(array)) or np.any(array != np.floor(array)):
            raise ValueError(f"{name} must hold whole numbers")
    elif array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, not {array.dtype}")
    if array.size:
        low, high = array.min(), array.max()
        if low < least or high > most:
            bad = low if low < least else high
            raise ValueError(f"{name}: {bad} is out of range ({least} to {most})")
    return array.astype(dtype).reshape(-1)


def _positions(values: object) -> np.ndarray:
    """``values`` as a new float32 (N, 2) array; finite values beyond float32 refused."""
    array = np.asarray(values)
    if array.dtype.kind == "O":
        try:
            array = np.array(values, dtype=np.float64)
        except (TypeError, ValueError, OverflowError):
            raise TypeError("xy must hold numbers") from None
    if array.dtype.kind not in "fiu":
        raise TypeError(f"xy must hold numbers, not {array.dtype}")
    if array.size and array.dtype.kind == "f":
        finite = np.abs(array[np.isfinite(array)])
        if finite.size and finite.max() >= _FLOAT32_BEYOND:
            raise ValueError(f"xy: {finite.max()} does not fit float32")
    if array.size % 2:
        raise ValueError(f"xy must have two columns, x and y, got shape {array.shape}")
    return array.astype(np.float32).reshape(-1, 2)


def _checked_options(options: Optional[Dict[str, object]]) -> Dict[str, object]:
    out: Dict[str, object] = {}
    for key, value in dict(options or {}).items():
        if key in ("spacing", "reach"):
            most = _MAX_SPACING if key == "spacing" else _INT32_MAX
            if not _is_int(value):
                raise TypeError(f"options[{key!r}] must be an int, not {type(value).__name__}")
            if not 1 <= value <= most:
                raise ValueError(f"options[{key!r}]: {value} is out of range (1 to {most})")
            out[key] = int(value)
        elif key in ("sigma", "alpha", "gamma"):
            if not isinstance(value, (int, float, np.integer, np.floating)) or isinstance(
                    value, (bool, np.bool_)):
                raise TypeError(f"options[{key!r}] must be a number, not {type(value).__name__}")
            if not (abs(float(value)) < _FLOAT32_BEYOND):
                raise ValueError(f"options[{key!r}]: {value} is not a finite float32")
            out[key] = float(value)
        elif key in ("normalize", "refine"):
            if not isinstance(value, (bool, np.bool_)):
                raise TypeError(f"options[{key!r}] must be a bool, not {type(value).__name__}")
            out[key] = bool(value)
        elif key == "preset":
            if value not in _PRESETS or not isinstance(value, str):
                raise ValueError(f"options['preset'] must be 'faithful' or 'fast', not {value!r}")
            out[key] = value
        else:
            raise ValueError(f"unknown option {key!r} (known: {', '.join(_OPTIONS)})")
    return out


def _checked_scalars(frame: np.ndarray, frame_count: Optional[int],
                     frame_size: Optional[Tuple[int, int]],
                     options: Optional[Dict[str, object]]) -> Tuple[int, Optional[Tuple[int, int]], Dict[str, object]]:
    last = int(frame.max()) + 1 if len(frame) else 0
    if frame_count is None:
        frame_count = last
    else:
        if not _is_int(frame_count):
            raise TypeError(f"frame_count must be an int, not {type(frame_count).__name__}")
        if not last <= frame_count <= _MAX_FRAME_COUNT:
            raise ValueError(f"frame_count {frame_count} is out of range "
                             f"({last}, the frames used, to {_MAX_FRAME_COUNT})")
    if frame_size is not None:
        if not isinstance(frame_size, (tuple, list, np.ndarray)) or len(frame_size) != 2 or not all(
                _is_int(v) for v in frame_size):
            raise TypeError("frame_size must be a (width, height) pair of ints")
        if not all(1 <= v <= _INT32_MAX for v in frame_size):
            raise ValueError(f"frame_size {tuple(frame_size)} is out of range (1 to {_INT32_MAX})")
        frame_size = (int(frame_size[0]), int(frame_size[1]))
    return int(frame_count), frame_size, _checked_options(options)


class Tracks:
    """Point tracks: the arrays of the npz format.

    Parameters
    ----------
    track_start, frame, xy, label, frame_count, frame_size, options :
        As the attributes below, checked: offsets rising from 0 to the number
        of points, consecutive frames within a track, every value within its
        type (no frame of 2**32 + k read as k, no frame 0.5 read as 0: those
        raise ``ValueError``), options of their types.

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
        The number of frames the tracks were made on (at most 2**31).
    frame_size : (int, int) or None
        Width and height of the frames (1 to 2**31 - 1 each).
    options : dict
        The settings of the run that are known: spacing (int), sigma, alpha,
        gamma (float), normalize (bool), refine (bool), reach (int), preset
        ('faithful' or 'fast'); empty when none is.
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
        self.track_start = _integers("track_start", track_start, np.int64, 0, 2**63 - 1)
        self.frame = _integers("frame", frame, np.int32, 0, _INT32_MAX)
        self.xy = _positions(xy)
        starts = self.track_start
        if len(starts) < 1 or starts[0] != 0 or starts[-1] != len(self.frame) or np.any(np.diff(starts) < 0):
            raise ValueError("track_start must rise from 0 to len(frame)")
        if len(self.xy) != len(self.frame):
            raise ValueError(f"xy has {len(self.xy)} rows for {len(self.frame)} points")
        count = len(starts) - 1
        self.label = (
            np.zeros(count, dtype=np.int32) if label is None
            else _integers("label", label, np.int32, -_INT32_MAX - 1, _INT32_MAX)
        )
        if len(self.label) != count:
            raise ValueError(f"label has {len(self.label)} entries for {count} tracks")
        inner = np.ones(len(self.frame), dtype=bool)
        inner[starts[:-1][np.diff(starts) > 0]] = False
        if np.any(np.diff(self.frame)[inner[1:]] != 1):
            raise ValueError("the frames of a track must be consecutive")
        self.frame_count, self.frame_size, self.options = _checked_scalars(
            self.frame, frame_count, frame_size, options)

    @classmethod
    def _read(cls, track_start: np.ndarray, frame: np.ndarray, xy: np.ndarray, label: np.ndarray,
              frame_count: int, frame_size: Optional[Tuple[int, int]],
              options: Dict[str, object]) -> "Tracks":
        """Tracks over arrays the engine's reader made and checked (no copies)."""
        tracks = cls.__new__(cls)
        tracks.track_start, tracks.frame, tracks.xy, tracks.label = track_start, frame, xy, label
        tracks.frame_count, tracks.frame_size, tracks.options = frame_count, frame_size, options
        return tracks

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


def _format_of(path: PathLike, format: Optional[str]) -> str:
    if format is not None:
        if format not in _FORMATS:
            raise ValueError(f"format must be 'text' or 'npz', not {format!r}")
        return format
    return "npz" if os.fsdecode(path).lower().endswith(".npz") else "text"


def read_tracks(path: PathLike, format: Optional[str] = None) -> Tracks:
    """Read a track file of ``vort tracks`` (text or npz, told by its content).

    The engine's reader checks the whole file as it reads it (see the README's
    Point tracks section): of an npz only the arrays of the format are read,
    each bounded by its header and the other arrays (compressed members by
    np.savez_compressed included); text is parsed without a Python object per
    number, in about 12 bytes a point.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file; a regular file (a FIFO or device is refused at once).
    format : str, optional
        'text' or 'npz' (default: told by the file's first bytes).

    Returns
    -------
    Tracks

    Raises
    ------
    OSError
        The file cannot be opened (``FileNotFoundError``, ``IsADirectoryError``...).
    ValueError
        Not a regular file, or not a track file: damaged, cut short, forged
        (shapes that disagree, values beyond their types, a zip bomb); one
        ValueError naming the file and the fault.
    """
    from . import _vort

    if format is not None and format not in _FORMATS:
        raise ValueError(f"format must be 'text' or 'npz', not {format!r}")
    name = _opened(path)
    track_start, frame, xy, label, frame_count, width, height, options = _vort.read_tracks(name, format)
    size = None if width == 0 else (width, height)
    return Tracks._read(track_start, frame, xy, label, frame_count, size, options)


def write_tracks(path: PathLike, tracks: Tracks, format: Optional[str] = None) -> None:
    """Write ``tracks`` as ``vort tracks`` does (the same bytes for the same tracks).

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file; replaced only when the new one is complete.
    tracks : Tracks
        The tracks (with their options, when known, in an npz).
    format : str, optional
        'text' or 'npz' (default: npz for a name ending in .npz, else text).
    """
    from . import _vort

    if not isinstance(tracks, Tracks):
        raise TypeError(f"tracks must be a Tracks, not {type(tracks).__name__}")
    chosen = _format_of(path, format)
    # Attributes changed since: checked again (the arrays are cast by the writer).
    frame_count, frame_size, options = _checked_scalars(
        tracks.frame, tracks.frame_count, tracks.frame_size, tracks.options)
    width, height = frame_size or (0, 0)

    def write(name: str) -> None:
        _vort.write_tracks(os.fsencode(name), chosen, tracks.track_start, tracks.frame, tracks.xy,
                           tracks.label, frame_count, width, height, options)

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
    reach: Union[int, str] = 80,
    preset: str = "faithful",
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
    sigma, alpha, gamma, normalize, threads, reach, preset :
        The flow settings, as :func:`flows` takes them (threads 0: one per
        processor); recorded in the options with the spacing, as the
        command records them (``reach="auto"`` as the reach it resolved to
        for the frames' size).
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
    KeyboardInterrupt
        Ctrl-C: the run stops within a fraction of a second.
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
                "normalize": bool(normalize), "threads": threads, "reach": reach, "preset": preset,
                "refine": bool(refine)}
    track_start, frame, xy, label, frame_count, width, height, used = _vort.tracks(
        frames, spacing, settings)
    # As the command records them (the reach the flows used).
    options = {"spacing": spacing, "sigma": float(np.float32(sigma)), "alpha": float(np.float32(alpha)),
               "gamma": float(np.float32(gamma)), "normalize": bool(normalize), "refine": bool(refine),
               "reach": used, "preset": preset}
    return Tracks._read(track_start, frame, xy, label, frame_count, (width, height), options)
