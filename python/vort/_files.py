"""Frames and flow files: PNG, JPEG and PPM frames, Middlebury ``.flo`` flows.

Frames are read by the engine's reader (as the ``vort`` command reads them);
flows and written pictures are handled here. The readers raise
instead of printing: ``FileNotFoundError`` (and the other ``OSError`` types)
for a file that cannot be opened, ``ValueError`` naming the file and the
fault for a malformed one. The writers replace the file only when the new
one is complete: they write a temporary file ``.vort-XXXXXXXX`` in the same
folder and rename it (a short name, so any legal name can be written). A
symbolic link is followed and its target replaced, the link left as it is;
an existing file that is neither a regular file nor a folder (``/dev/null``,
a FIFO) is written in place. ``vort.evaluate`` writes its outputs the same way.

Middlebury ``.flo``: any four-byte tag (``PIEH`` when written), width and
height as little-endian int32, then per pixel, row by row, u and v as
little-endian float32 -- the memory layout of a C-ordered (H, W, 2) float32
array, so values pass bit for bit.
"""

from __future__ import annotations

import os
import secrets
import stat
from typing import BinaryIO, Callable, Union

import numpy as np

__all__ = ["read_image", "write_ppm", "read_flo", "write_flo"]

PathLike = Union[str, "os.PathLike[str]"]

_INT_MAX = 2**31 - 1
_FLO_TAG = b"PIEH"


def _read_bytes(path: PathLike) -> "tuple[str, bytes]":
    name = os.fspath(path)
    with open(name, "rb") as file:
        return name, file.read()


def read_image(path: PathLike) -> np.ndarray:
    """Read a frame as the ``vort`` command reads it.

    Parameters
    ----------
    path : str or os.PathLike
        A PNG (8 or 16 bits; grey, grey and alpha, RGB, RGBA, palette), JPEG
        (baseline or progressive, grey or colour) or binary PPM/PGM file,
        recognised by its content, not its name, exactly as the ``vort``
        command reads it: alpha dropped, grey copied to three planes, 16-bit
        samples rounded to 8 bits, the EXIF orientation of a JPEG or PNG
        applied (a portrait photo comes out upright, H > W).

    Returns
    -------
    numpy.ndarray
        uint8 array of shape (H, W, 3), red, green, blue, row 0 at the top.

    Raises
    ------
    FileNotFoundError
        No such file (other ``OSError`` types for other access failures).
    ValueError
        A malformed or truncated file, or a frame beyond the flow's size limit
        (refused from its header); the message names the file and the fault.
    """
    from . import _vort

    name = os.fspath(path)
    # Opening first gives the usual OSError types (missing file, no
    # permission, a folder); the reader then reports what is wrong inside.
    with open(name, "rb"):
        pass
    return _vort.read_image(name)


def read_flo(path: PathLike) -> np.ndarray:
    """Read a Middlebury ``.flo`` flow file.

    Parameters
    ----------
    path : str or os.PathLike
        The file: a four-byte tag, width and height (int32), then u and v
        (float32) per pixel, all little-endian.

    Returns
    -------
    numpy.ndarray
        float32 array of shape (H, W, 2), the stored values bit for bit.

    Raises
    ------
    FileNotFoundError
        No such file (other ``OSError`` types for other access failures).
    ValueError
        A malformed or truncated file; the message names the file and the fault.
    """
    name, data = _read_bytes(path)

    def fail(reason: str) -> ValueError:
        return ValueError(f"{name}: not a .flo file: {reason}")

    if len(data) < 12:
        raise fail(f"header has {len(data)} of 12 bytes")
    width, height = (int(v) for v in np.frombuffer(data, dtype="<i4", count=2, offset=4))
    size = f"{width} x {height}"
    if width < 0 or height < 0:
        raise fail(f"negative size {size}")
    if height > 0 and width > _INT_MAX // 2 // height:
        raise fail(f"size {size} is too large")
    need = 8 * width * height
    if len(data) - 12 < need:
        raise fail(f"holds {len(data) - 12} bytes of flow, {size} pixels need {need}")
    values = np.frombuffer(data, dtype="<f4", count=2 * width * height, offset=12)
    return values.astype(np.float32).reshape(height, width, 2)


def _check_array(array: object, name: str, dtype: type, shape: str, planes: int) -> np.ndarray:
    if not isinstance(array, np.ndarray):
        raise TypeError(
            f"{name}: expected a numpy array ({np.dtype(dtype).name}, shape {shape}), "
            f"got {type(array).__name__}"
        )
    if array.dtype != np.dtype(dtype):
        raise TypeError(f"{name}: expected dtype {np.dtype(dtype).name}, got {array.dtype}")
    if array.ndim != 3 or array.shape[2] != planes:
        raise ValueError(f"{name}: expected shape {shape}, got {array.shape}")
    if array.shape[0] < 1 or array.shape[1] < 1:
        raise ValueError(f"{name}: expected at least one pixel, got shape {array.shape}")
    # The readers take at most INT_MAX samples.
    if array.shape[1] > _INT_MAX // planes // array.shape[0]:
        raise ValueError(f"{name}: {array.shape[1]} x {array.shape[0]} pixels is too large")
    return array


# Links followed before giving up, as the kernel does (ELOOP).
_MAX_LINKS = 40


def _link_target(name: str) -> str:
    """The file a write to ``name`` reaches: symbolic links followed, a relative
    target taken from the link's folder (a dangling link gives the name it
    points to)."""
    target = name
    for _ in range(_MAX_LINKS):
        if not os.path.islink(target):
            break
        link = os.readlink(target)
        target = link if os.path.isabs(link) else os.path.join(os.path.dirname(target), link)
    return target


def _written_in_place(name: str) -> bool:
    """True for an existing device or FIFO (links followed): renaming a new
    file over it would replace the device or pipe instead of writing to it."""
    try:
        mode = os.stat(name).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def _write_whole(path: PathLike, write: "Callable[[BinaryIO], object]") -> None:
    """Lets ``write`` fill a binary file that then appears at ``path`` whole:
    a temporary file beside the target (links followed), renamed when
    complete; a device or FIFO is written in place. OSErrors name ``path``."""
    name = os.fspath(path)
    try:
        if _written_in_place(name):
            with open(name, "wb") as file:
                write(file)
            return
        target = _link_target(name)
        folder = os.path.dirname(os.path.abspath(target))
    except OSError as error:
        raise type(error)(error.errno, error.strerror, name) from None
    while True:
        temporary = os.path.join(folder, f".vort-{secrets.token_hex(4)}")
        try:
            # Mode 0666 before the umask, as for any new file.
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as error:
            raise type(error)(error.errno, error.strerror, name) from None
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
        os.replace(temporary, target)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise type(error)(error.errno, error.strerror, name) from None
        raise


def _replace(path: PathLike, header: bytes, body: np.ndarray) -> None:
    """Writes ``header`` and then ``body``'s bytes to ``path``, whole."""

    def write(file: BinaryIO) -> None:
        file.write(header)
        file.write(body.tobytes())

    _write_whole(path, write)


def write_ppm(path: PathLike, image: np.ndarray) -> None:
    """Write a picture as a binary PPM file.

    The header is the program's, ``P6 \\n<W> <H> \\n255\\n``. The file is
    replaced only when the new one is complete.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.
    image : numpy.ndarray
        uint8 array of shape (H, W, 3), red, green, blue; any strides.

    Raises
    ------
    TypeError, ValueError
        ``image`` of another type, dtype or shape.
    OSError
        The file cannot be written (e.g. ``FileNotFoundError`` for a missing folder).
    """
    _check_array(image, "image", np.uint8, "(H, W, 3)", 3)
    header = f"P6 \n{image.shape[1]} {image.shape[0]} \n255\n".encode("ascii")
    _replace(path, header, np.ascontiguousarray(image))


def write_flo(path: PathLike, flow: np.ndarray) -> None:
    """Write a flow field as a Middlebury ``.flo`` file.

    The values are stored bit for bit; the file is replaced only when the
    new one is complete.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write (any name; ``.flo`` is customary).
    flow : numpy.ndarray
        float32 array of shape (H, W, 2), u then v; any strides.

    Raises
    ------
    TypeError, ValueError
        ``flow`` of another type, dtype or shape.
    OSError
        The file cannot be written (e.g. ``FileNotFoundError`` for a missing folder).
    """
    _check_array(flow, "flow", np.float32, "(H, W, 2)", 2)
    header = _FLO_TAG + np.array([flow.shape[1], flow.shape[0]], dtype="<i4").tobytes()
    _replace(path, header, np.ascontiguousarray(flow, dtype="<f4"))
