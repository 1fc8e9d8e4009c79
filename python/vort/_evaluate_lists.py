"""Pair lists of the batch mode, loaded and checked before any flow is computed.

A list file is read as the batch mode reads it with C++ stream extractions: a
count N (an int), a ground-truth flag (an integer that must be 0 or 1), then N
times ``frame1 frame2 [truth]``, white-space separated names without
extension. Every name gets the list's directory (its path up to and including
the last '/') in front, also a name that starts with '/', and ".ppm" behind a
frame; a ground truth NAME is NAME.flo, or KITTI's NAME.png when only that
exists. Tokens after the last pair are ignored.

Every frame and ground truth is read once here, in list order, and checked
with the batch mode's size rules; the first failure is one line of text in an
`EvaluationError`. Only names and sizes are kept: the workers read the files
again by absolute path.
"""

import os
import re
from dataclasses import dataclass

from ._dask import CommandError, read_list_bytes

__all__ = ["EvaluationError", "Pair", "load_lists"]

# White space of the C locale's isspace, which the stream extractions skip.
_SPACE = b" \t\n\v\f\r"
# What std::num_get accepts for a decimal integer: an optional sign, digits.
_INTEGER = re.compile(rb"[+-]?[0-9]+")
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
_LONG_MIN, _LONG_MAX = -(2**63), 2**63 - 1

# A frame of one row or column has no neighbour across it, so no derivative
# along that axis: the flow refuses it.
_MIN_FRAME_SIDE = 2


class EvaluationError(CommandError):
    """A failure reported as one line (without the program name)."""


@dataclass
class Pair:
    """One pair of a list, as the log and the workers name it."""

    list_path: str  # the list file as given
    name: str  # the list's directory + the name of frame 1: the pair's name in the log
    frame1: str  # name + ".ppm", as the batch mode opens it
    frame2: str
    truth: str  # "" without ground truth
    width: int = 0
    height: int = 0

    @property
    def paths(self):
        """Absolute paths of frame 1, frame 2 and the truth ("" when none), for the workers."""
        return tuple(_absolute(p) if p else "" for p in (self.frame1, self.frame2, self.truth))


def _absolute(path):
    # Joined, not normalised: "a/../b" with a symbolic link "a" is not "b".
    return path if path.startswith("/") else os.path.join(os.getcwd(), path)


class _Tokens:
    """The stream extractions the batch mode reads a list with."""

    def __init__(self, data):
        self._data = data
        self._at = 0

    def _skip_space(self):
        while self._at < len(self._data) and self._data[self._at] in _SPACE:
            self._at += 1

    def integer(self, lowest, highest):
        """The next integer, or None where the extraction fails (no digits, out of range)."""
        self._skip_space()
        match = _INTEGER.match(self._data, self._at)
        if match is None:
            return None
        self._at = match.end()
        value = int(match.group())
        return value if lowest <= value <= highest else None

    def word(self):
        """The next white-space delimited word, or None at the end."""
        self._skip_space()
        start = self._at
        while self._at < len(self._data) and self._data[self._at] not in _SPACE:
            self._at += 1
        if start == self._at:
            return None
        return os.fsdecode(self._data[start : self._at])


def _size_text(width, height):
    return f"{width} x {height}"


class _Reader:
    """Reads each file once and keeps its size only (frames often serve two pairs)."""

    def __init__(self, vort):
        self._vort = vort
        self._sizes = {}

    def _read(self, path, read):
        if path not in self._sizes:
            try:
                data = read(path)
            except (OSError, ValueError, TypeError) as error:
                raise EvaluationError(_describe(error, path)) from None
            self._sizes[path] = (int(data.shape[1]), int(data.shape[0]))
        return self._sizes[path]

    def frame(self, path):
        return self._read(path, self._vort.read_image)

    def flow(self, path):
        from ._files import read_ground_truth

        return self._read(path, read_ground_truth)


def _describe(error, path):
    """One line naming the file and the reason, whatever form the reader's message has."""
    if isinstance(error, OSError) and error.strerror:
        return f"{error.filename or path}: {error.strerror}"
    text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
    return text if path in text else f"{path}: {text}"


def _truth_file(name):
    """NAME.flo, else NAME.png when that exists (a missing .flo is reported as missing)."""
    if not os.path.exists(name + ".flo") and os.path.isfile(name + ".png"):
        return name + ".png"
    return name + ".flo"


def _load_list(list_path, reader):
    def list_error(what):
        return EvaluationError(f"list file '{list_path}' {what}")

    data = read_list_bytes(list_path)
    # A list named without a folder lies in the current one: its names need no prefix.
    prefix = list_path[: list_path.rfind("/") + 1]

    tokens = _Tokens(data)
    count = tokens.integer(_INT_MIN, _INT_MAX)
    flag = tokens.integer(_LONG_MIN, _LONG_MAX) if count is not None else None
    if count is None or flag not in (0, 1):
        raise list_error("does not begin with the number of pairs and a ground-truth flag 0 or 1")
    if count < 0:
        raise list_error(f"gives a negative number of pairs ({count})")
    with_truth = flag == 1

    pairs = []
    for i in range(count):

        def next_name():
            name = tokens.word()
            if name is None:
                raise list_error(f"ends after {i} of the {count} pairs it announces")
            return prefix + name

        name1 = next_name()
        frame1 = name1 + ".ppm"
        width, height = reader.frame(frame1)
        if width < _MIN_FRAME_SIDE or height < _MIN_FRAME_SIDE:
            raise EvaluationError(
                f"frame '{frame1}' is {_size_text(width, height)} pixels; frames must be at "
                f"least {_MIN_FRAME_SIDE} x {_MIN_FRAME_SIDE} pixels"
            )
        frame2 = next_name() + ".ppm"
        size2 = reader.frame(frame2)
        if size2 != (width, height):
            raise EvaluationError(
                f"frames differ in size: '{frame1}' is {_size_text(width, height)}, "
                f"'{frame2}' is {_size_text(*size2)} pixels"
            )
        truth = ""
        if with_truth:
            truth = _truth_file(next_name())
            truth_size = reader.flow(truth)
            if truth_size != (width, height):
                raise EvaluationError(
                    f"ground truth '{truth}' is {_size_text(*truth_size)} pixels, its frame "
                    f"'{frame1}' is {_size_text(width, height)} pixels"
                )
        pairs.append(Pair(list_path, name1, frame1, frame2, truth, width, height))
    return with_truth, pairs


def load_lists(list_paths, vort):
    """Loads the lists in order and checks every file they name.

    Returns (with_truth, pairs): the pairs of all lists concatenated in list
    order. Lists with and without ground truth cannot be mixed: the average
    would divide the errors of some pairs by the count of all.
    """
    reader = _Reader(vort)
    with_truth = None
    pairs = []
    for list_path in list_paths:
        truth, more = _load_list(list_path, reader)
        if with_truth is not None and truth != with_truth:
            raise EvaluationError(
                f"list file '{list_path}' {'names' if truth else 'does not name'} ground truth, "
                f"unlike '{list_paths[0]}'; lists with and without ground truth cannot be mixed"
            )
        with_truth = truth
        pairs.extend(more)
    return bool(with_truth), pairs
