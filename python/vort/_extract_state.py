"""What vort.extract trusts in OUT: its lock, the identity of each input, the names of the
files a pair gives, and the records that say a chunk is done.

A record is believed only when it matches what the run would write: the input it was
computed from (size and modification time of the video or of each frame, and a digest of
their first bytes, the video's last bytes too), the pairs of its chunk and the names
the options give them, and the sizes of those files on disk. Anything else (a damaged
or foreign record, a changed input) makes the chunk be computed again.
"""

import errno
import fcntl
import hashlib
import json
import os
import re
import socket

__all__ = [
    "hold",
    "identity",
    "pair_names",
    "stem_of",
    "video_stem",
    "is_ours",
    "frame_name",
    "frame_stems_of_name",
    "read_json",
]

# Bytes of a video hashed at each end (its index is at one of them), and of each frame at
# its start: enough to tell a re-encoded or replaced file that kept its size and time,
# cheap over thousands of inputs.
_VIDEO_ENDS = 1 << 14
FRAME_HEAD = 1 << 12

# The flow files of each --format: suffixes after a pair's stem.
_FLOW_SUFFIXES = {
    "flo": (".flo",),
    "kitti": ("_flow.png",),
    "xy-jpg": ("_x.jpg", "_y.jpg"),
    "xy-png": ("_x.png", "_y.png"),
}
# Every suffix vort flow writes after a stem (or after stem + "_bw"), longest first.
_SUFFIXES = sorted({s for flows in _FLOW_SUFFIXES.values() for s in flows}
                   | {".png", "_consistent.png"}, key=len, reverse=True)
_VIDEO_STEM = re.compile(r"frame_(\d{6,})")


def hold(root, out, refuse):
    """Takes the lock of OUT (`root` is OUT/.vort-extract): an flock on root/lock, which the
    system drops when its holder dies however it dies. Returns the open descriptor (the
    lock lasts while it is open); `refuse(line)` makes the exception when another process
    holds it."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(os.path.join(root, "lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        holder = ""
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
            holder = os.pread(fd, 256, 0).decode("utf-8", "replace").strip()
        os.close(fd)
        if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
            raise
        raise refuse(f"{out} is in use by another run ({holder or 'a process'}); "
                     "nothing is written") from None
    text = f"process {os.getpid()} on {socket.gethostname()}".encode()
    os.ftruncate(fd, 0)
    os.pwrite(fd, text, 0)
    return fd


def _digest_file(path, size):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        digest.update(stream.read(_VIDEO_ENDS))
        if size > _VIDEO_ENDS:
            stream.seek(max(_VIDEO_ENDS, size - _VIDEO_ENDS))
            digest.update(stream.read(_VIDEO_ENDS))
    return digest


def identity(kind, path, frames=(), heads=None):
    """A short digest of what an input's outputs depend on besides the options: a video's
    size, modification time and first and last 16 KiB (where its index is); a folder's
    selected frames' names, sizes, modification times and first 4 KiB (`heads`: those
    bytes, already read)."""
    digest = hashlib.sha256()
    if kind == "video":
        info = os.stat(path)
        digest.update(f"video {info.st_size} {info.st_mtime_ns}\n".encode())
        digest.update(_digest_file(path, info.st_size).digest())
    else:
        for frame in frames:
            info = os.stat(frame)
            digest.update(os.fsencode(os.path.basename(frame)))
            digest.update(f" {info.st_size} {info.st_mtime_ns}\n".encode())
            head = heads.get(frame) if heads else None
            if head is None:
                with open(frame, "rb") as stream:
                    head = stream.read(FRAME_HEAD)
            digest.update(hashlib.sha256(head).digest())
    return digest.hexdigest()[:32]


def stem_of(path):
    """The stem vort flow --sequence names a frame's pair by (as the command's stemOf)."""
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name if dot <= 0 else name[:dot]


def video_stem(number):
    return "frame_%06d" % number


def pair_names(stem, options):
    """The files of one pair named after `stem` under the recorded options."""
    flows = _FLOW_SUFFIXES.get(str(options.get("--format")).lower(), (".flo",))
    pictures = bool(options.get("--pictures"))
    consistency = bool(options.get("--consistency"))
    names = [stem + s for s in flows]
    if pictures:
        names.append(stem + ".png")
    if options.get("--backward") or consistency:
        names += [stem + "_bw" + s for s in flows]
        if pictures:
            names.append(stem + "_bw.png")
    if consistency:
        names += [stem + "_consistent.png", stem + "_bw_consistent.png"]
    return names


_FRAME_EXTENSIONS = {"jpg": ".jpg", "png": ".png"}


def frame_name(stem, options):
    """The frame file (--frames) of the frame whose stem is `stem`, as the command names it
    (image_ and the stem without a leading frame_), or None without --frames."""
    extension = _FRAME_EXTENSIONS.get(str(options.get("--frames")).lower())
    if extension is None:
        return None
    return "image_" + (stem[len("frame_") :] if stem.startswith("frame_") else stem) + extension


def frame_stems_of_name(name):
    """The stems whose frame file `name` could be."""
    for extension in _FRAME_EXTENSIONS.values():
        if name.startswith("image_") and name.endswith(extension) and \
                len(name) > len("image_") + len(extension):
            own = name[len("image_") : -len(extension)]
            yield "frame_" + own
            if not own.startswith("frame_"):
                yield own


def _stems_of_name(name):
    """The stems a file name could belong to (stem + suffix, or stem + "_bw" + suffix)."""
    for suffix in _SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            base = name[: -len(suffix)]
            yield base
            if base.endswith("_bw"):
                yield base[:-3]


def is_ours(name, stems, video, frame_stems=()):
    """Whether `name` is a name vort flow gives a pair's file: the stem one of `stems`, or
    (a video's outputs) frame_NNNNNN; or a frame file of a stem of `frame_stems`, or
    (a video's) of frame_NNNNNN."""
    for stem in _stems_of_name(name):
        if stem in stems or (video and _VIDEO_STEM.fullmatch(stem)):
            return True
    for stem in frame_stems_of_name(name):
        if stem in frame_stems or (video and _VIDEO_STEM.fullmatch(stem)):
            return True
    return False


def read_json(path):
    """The JSON value of a file, or None when it is missing or not JSON."""
    try:
        with open(path, "rb") as stream:
            return json.loads(stream.read().decode("utf-8", "surrogateescape"))
    except (OSError, ValueError):
        return None
