"""Frames and flow files: PNG, JPEG and PPM frames, Middlebury ``.flo`` flows.

Frames are read by the engine's reader (as the ``vort`` command reads them);
flows and written pictures are handled here. The readers raise
instead of printing: ``FileNotFoundError`` (and the other ``OSError`` types)
for a file that cannot be opened, ``ValueError`` naming the file and the
fault for a malformed one. The writers replace the file only when the new
one is complete: they write ``NAME.tmpXXXXXXXX`` in the same folder and
rename it.

Middlebury ``.flo``: any four-byte tag (``PIEH`` when written), width and
height as little-endian int32, then per pixel, row by row, u and v as
little-endian float32 -- the memory layout of a C-ordered (H, W, 2) float32
array, so values pass bit for bit.
"""

from __future__ import annotations

import os
import secrets
from typing import BinaryIO, Union

import numpy as np

__all__ = ["read_image", "write_ppm", "read_flo", "write_flo"]

PathLike = Union[str, "os.PathLike[str]"]
# A path, or a binary file object open for reading (a member of a zip file).
Source = Union[str, "os.PathLike[str]", BinaryIO]

_INT_MAX = 2**31 - 1
_FLO_TAG = b"PIEH"


def _name_of(file: object) -> str:
    name = getattr(file, "name", None)
    return name if isinstance(name, str) else "<file object>"


def _read_bytes(path: Source) -> "tuple[str, bytes]":
    if hasattr(path, "read"):
        data = path.read()
        if not isinstance(data, bytes):
            raise TypeError(
                f"{_name_of(path)}: expected a file opened in binary mode, "
                f"got {type(data).__name__} from read()"
            )
        return _name_of(path), data
    name = os.fspath(path)
    with open(name, "rb") as file:
        return name, file.read()


def read_image(path: Source) -> np.ndarray:
    """Read a frame as the ``vort`` command reads it.

    Parameters
    ----------
    path : str, os.PathLike or binary file object
        A file object (``open(name, "rb")``, a member of a ``zipfile``) is read
        from its current position to its end; messages name it by its
        ``name`` attribute. A PNG (8 or 16 bits; grey, grey and alpha, RGB, RGBA, palette), JPEG
        (baseline or progressive, grey or colour) or binary PPM/PGM file,
        recognised by its content, not its name, exactly as the ``vort``
        command reads it: alpha dropped, grey copied to three planes, 16-bit
        samples rounded to 8 bits.

    Returns
    -------
    numpy.ndarray
        uint8 array of shape (H, W, 3), red, green, blue, row 0 at the top.

    Raises
    ------
    FileNotFoundError
        No such file (other ``OSError`` types for other access failures).
    ValueError
        A malformed or truncated file; the message names the file and the fault.
    """
    from . import _vort

    if hasattr(path, "read"):
        name, data = _read_bytes(path)
        return _vort.decode_image(data, name)
    name = os.fspath(path)
    # Opening first gives the usual OSError types (missing file, no
    # permission, a folder); the reader then reports what is wrong inside.
    with open(name, "rb"):
        pass
    return _vort.read_image(name)


def read_flo(path: Source) -> np.ndarray:
    """Read a Middlebury ``.flo`` flow file.

    Parameters
    ----------
    path : str, os.PathLike or binary file object
        The file: a four-byte tag, width and height (int32), then u and v
        (float32) per pixel, all little-endian. A file object is read from
        its current position to its end.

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


def _replace(path: PathLike, header: bytes, body: np.ndarray) -> None:
    """Writes ``header`` and ``body`` to a new file beside ``path``, then renames it."""
    name = os.fspath(path)
    folder, base = os.path.split(os.path.abspath(name))
    while True:
        temporary = os.path.join(folder, f"{base}.tmp{secrets.token_hex(4)}")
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
            file.write(header)
            file.write(body.tobytes())
        os.replace(temporary, name)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise type(error)(error.errno, error.strerror, name) from None
        raise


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
