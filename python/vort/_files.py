"""Frames and flow files: PNG, JPEG and PPM frames, Middlebury ``.flo`` and
KITTI ``.png`` flows.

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

Every path may be a str, bytes or os.PathLike, of any name the system allows:
a name that is not valid UTF-8 is given as bytes or as the str
``os.fsdecode`` makes of it (as ``os.listdir`` returns it), and messages
spell it that way.

Middlebury ``.flo``: any four-byte tag (``PIEH`` when written), width and
height as little-endian int32, then per pixel, row by row, u and v as
little-endian float32 -- the memory layout of a C-ordered (H, W, 2) float32
array, so values pass bit for bit.

KITTI flow PNG: 16 bits per sample, red = round(u * 64 + 32768) and green =
round(v * 64 + 32768), clamped to 0..65535, blue 1 for a valid pixel; an
invalid one (or one with a non-finite component) is 0, 0, 0. Written by the
engine's encoder, so the bytes are those of ``vort flow --format kitti``.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from typing import BinaryIO, Callable, Optional, Tuple, Union

import numpy as np

__all__ = ["read_image", "write_ppm", "read_flo", "write_flo", "read_kitti", "write_kitti"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A path, or a binary file object open for reading (a member of a zip file).
Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", BinaryIO]

_INT_MAX = 2**31 - 1
_FLO_TAG = b"PIEH"


def _name_of(file: object) -> str:
    name = getattr(file, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else "<file object>"


def _read_bytes(path: Source) -> "tuple[str, bytes]":
    if hasattr(path, "read"):
        data = path.read()
        if not isinstance(data, bytes):
            raise TypeError(
                f"{_name_of(path)}: expected a file opened in binary mode, "
                f"got {type(data).__name__} from read()"
            )
        return _name_of(path), data
    name = os.fsdecode(path)
    with open(name, "rb") as file:
        return name, file.read()


def _engine_read(path: Source, by_path: Callable, by_bytes: Callable) -> object:
    """A reader of the engine on a path (``by_path(name)``) or on the bytes of a
    file object (``by_bytes(data, name)``); names go to the engine as bytes."""
    if hasattr(path, "read"):
        name, data = _read_bytes(path)
        return by_bytes(data, os.fsencode(name))
    name = os.fsdecode(path)
    # Opening first gives the usual OSError types (missing file, no
    # permission, a folder); the reader then reports what is wrong inside.
    with open(name, "rb"):
        pass
    return by_path(os.fsencode(name))


def read_image(path: Source) -> np.ndarray:
    """Read a frame as the ``vort`` command reads it.

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        A file object (``open(name, "rb")``, a member of a ``zipfile``) is read
        from its current position to its end; messages name it by its
        ``name`` attribute. A PNG (8 or 16 bits; grey, grey and alpha, RGB, RGBA, palette), JPEG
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

    return _engine_read(path, _vort.read_image, _vort.decode_image)


def read_flo(path: Source) -> np.ndarray:
    """Read a Middlebury ``.flo`` flow file.

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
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
        A malformed or truncated file, or one of no pixels (which
        :func:`write_flo` does not write); the message names the file and the fault.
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
    # write_flo refuses flows without pixels; a file of one is not read either.
    if width == 0 or height == 0:
        raise fail(f"size {size} has no pixels")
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


def _refuse_folder(path: PathLike) -> None:
    """A folder cannot be replaced by a file: say so (rename would say "busy" for '.')."""
    name = os.fsdecode(path)
    if os.path.isdir(name):
        raise IsADirectoryError(errno.EISDIR, "is a folder, not a file", name)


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


def _write_whole(path: PathLike, write: "Callable[..., object]", by_name: bool = False) -> None:
    """Lets ``write`` fill a binary file that then appears at ``path`` whole:
    a temporary file beside the target (links followed), renamed when
    complete; a device or FIFO is written in place. ``write`` gets the open
    file, or with ``by_name`` the name to write (for writers that open files
    themselves). OSErrors name ``path``."""
    _refuse_folder(path)
    name = os.fsdecode(path)
    try:
        if _written_in_place(name):
            if by_name:
                write(name)
            else:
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
        if by_name:
            os.close(descriptor)
            write(temporary)
        else:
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
    path : str, bytes or os.PathLike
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
    path : str, bytes or os.PathLike
        The file to write (any name; ``.flo`` is customary).
    flow : numpy.ndarray
        float32 array of shape (H, W, 2), u then v; any strides.

    Raises
    ------
    TypeError, ValueError
        ``flow`` of another type, dtype or shape.
    OSError
        The file cannot be written (e.g. ``FileNotFoundError`` for a missing
        folder, ``IsADirectoryError`` when ``path`` is a folder).
    """
    _check_array(flow, "flow", np.float32, "(H, W, 2)", 2)
    header = _FLO_TAG + np.array([flow.shape[1], flow.shape[0]], dtype="<i4").tobytes()
    _replace(path, header, np.ascontiguousarray(flow, dtype="<f4"))


def write_kitti(path: PathLike, flow: np.ndarray, valid: Optional[np.ndarray] = None) -> None:
    """Write a flow field as a KITTI flow PNG (16-bit RGB).

    The bytes are those ``vort flow --format kitti`` writes for the same flow;
    the file is replaced only when the new one is complete.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file to write (``.png`` is customary).
    flow : numpy.ndarray
        float32 array of shape (H, W, 2), u then v; any strides. Components
        are stored in steps of 1/64 pixel, clamped to -512..511.984375.
    valid : numpy.ndarray, optional
        bool array of shape (H, W); False marks a pixel invalid. Pixels with
        a NaN or infinite component are invalid whatever it says.

    Raises
    ------
    TypeError, ValueError
        ``flow`` or ``valid`` of another type, dtype or shape.
    OSError
        The file cannot be written (e.g. ``FileNotFoundError`` for a missing folder).
    """
    from . import _vort

    _check_array(flow, "flow", np.float32, "(H, W, 2)", 2)
    marks = None
    if valid is not None:
        if not isinstance(valid, np.ndarray) or valid.dtype != np.bool_:
            raise TypeError(
                f"valid: expected a numpy bool array of shape {flow.shape[:2]}, got "
                f"{getattr(valid, 'dtype', type(valid).__name__)}"
            )
        if valid.shape != flow.shape[:2]:
            raise ValueError(f"valid: expected shape {flow.shape[:2]}, got {valid.shape}")
        marks = np.ascontiguousarray(valid, dtype=np.uint8)

    def write(name: str) -> None:
        try:
            _vort.write_kitti(os.fsencode(name), flow, marks)
        except ValueError as error:
            raise OSError(errno.EIO, str(error)) from None

    _write_whole(path, write, by_name=True)


def read_kitti(path: Source) -> Tuple[np.ndarray, np.ndarray]:
    """Read a KITTI flow PNG.

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        A 16-bit RGB PNG in KITTI's flow encoding. A file object is read from
        its current position to its end.

    Returns
    -------
    flow : numpy.ndarray
        float32 array of shape (H, W, 2): (red - 32768) / 64 and
        (green - 32768) / 64, exact; NaN at invalid pixels.
    valid : numpy.ndarray
        bool array of shape (H, W): True where blue is not 0.

    Raises
    ------
    FileNotFoundError
        No such file (other ``OSError`` types for other access failures).
    ValueError
        Not a 16-bit RGB PNG, or a malformed or truncated one; the message
        names the file and the fault.
    """
    from . import _vort

    return _engine_read(path, _vort.read_kitti, lambda data, name: _vort.read_kitti(name, data))


def read_ground_truth(path: PathLike) -> np.ndarray:
    """A ground truth as one float32 (H, W, 2) array by its name: KITTI's flow PNG
    for ``.png`` (infinity, i.e. unknown, at its invalid pixels), else ``.flo``
    (components beyond 1e9 unknown). For the evaluation and its report."""
    if os.fsdecode(path).lower().endswith(".png"):
        flow, valid = read_kitti(path)
        return np.where(valid[..., None], flow, np.float32(np.inf)).astype(np.float32)
    return read_flo(path)
