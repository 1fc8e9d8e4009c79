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
import stat

__all__ = [
    "hold",
    "identity",
    "pair_names",
    "stem_of",
    "video_stem",
    "mark",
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


def hold(root, out, refuse):
    """Takes the lock of OUT (`root` is OUT/.vort-extract): an flock on root/lock, which the
    system drops when its holder dies however it dies. Returns the open descriptor (the
    lock lasts while it is open); `refuse(line)` makes the exception when another process
    holds it, or when root or its lock is not what this program makes (a symbolic link, a
    FIFO, a device, a file linked elsewhere or holding other text): nothing outside OUT is
    opened, created or truncated through them."""
    lock = os.path.join(root, "lock")
    os.makedirs(os.path.dirname(root) or ".", exist_ok=True)
    try:
        os.mkdir(root)
    except FileExistsError:
        pass
    try:
        folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR):
            raise refuse(f"{root} is not a folder of vort.extract (a symbolic link or a file); "
                         "nothing is written") from None
        raise
    try:
        fd = _open_lock(folder, lock, refuse)
    finally:
        os.close(folder)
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
    # Held: the text is ours to replace (its size was checked before the lock was taken).
    text = f"process {os.getpid()} on {socket.gethostname()}".encode()
    os.ftruncate(fd, 0)
    os.pwrite(fd, text, 0)
    return fd


# What a lock file of this program holds: nothing yet, or its holder.
_LOCK_TEXT = re.compile(rb"(process \d+ on [^\n]*)?")


def _open_lock(folder, lock, refuse):
    """The lock file below the open folder `folder`, created or opened without following a
    link and without blocking (a FIFO); refused unless it is a regular file of one link whose
    text is a lock's."""
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
    not_ours = f"{lock} is not a lock file of vort.extract; nothing is written"
    try:
        fd = os.open("lock", flags | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=folder)
        return fd
    except FileExistsError:
        pass
    try:
        # Looked at before it is opened: opening a device may do something.
        if not stat.S_ISREG(os.stat("lock", dir_fd=folder, follow_symlinks=False).st_mode):
            raise refuse(not_ours)
        fd = os.open("lock", flags, dir_fd=folder)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO, errno.EACCES, errno.EPERM,
                           errno.ENOENT):
            raise refuse(not_ours) from None
        raise type(error)(error.errno, error.strerror, lock) from None
    try:
        info = os.fstat(fd)
        ours = stat.S_ISREG(info.st_mode) and info.st_nlink == 1 and info.st_size <= 256
        if ours:
            ours = _LOCK_TEXT.fullmatch(os.pread(fd, 257, 0)) is not None
    except OSError:
        ours = False
    if not ours:
        os.close(fd)
        raise refuse(not_ours)
    return fd


def _digest_file(path, size):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        digest.update(stream.read(_VIDEO_ENDS))
        if size > _VIDEO_ENDS:
            stream.seek(max(_VIDEO_ENDS, size - _VIDEO_ENDS))
            digest.update(stream.read(_VIDEO_ENDS))
    return digest


def identity(kind, path, frames=(), heads=None, marks=None):
    """A short digest of what an input's outputs depend on besides the options: a video's
    size, modification time and first and last 16 KiB (where its index is); a folder's
    selected frames' names, sizes, modification times and first 4 KiB (`heads`: those
    bytes, already read). `marks`, when given, receives each frame's own fingerprint (see
    `mark`), for the chunks to check their inputs against."""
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
            head = hashlib.sha256(head).digest()
            digest.update(head)
            if marks is not None:
                marks[frame] = _frame_mark(info, head)
    return digest.hexdigest()[:32]


def _frame_mark(info, head_digest):
    return f"{info.st_size} {info.st_mtime_ns} {head_digest.hex()[:16]}"


def mark(kind, path):
    """A file's fingerprint as `identity` takes it at the run's start: a video's identity, a
    frame's size, modification time and digest of its first 4 KiB."""
    if kind == "video":
        return identity("video", path)
    info = os.stat(path)
    with open(path, "rb") as stream:
        head = stream.read(FRAME_HEAD)
    return _frame_mark(info, hashlib.sha256(head).digest())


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
    if options.get("--camera") == "remove":
        names.append(stem + "_camera.json")
        if options.get("--backward") or consistency:
            names.append(stem + "_bw_camera.json")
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


def read_json(path):
    """The JSON value of a file, or None when it is missing or not JSON."""
    try:
        with open(path, "rb") as stream:
            return json.loads(stream.read().decode("utf-8", "surrogateescape"))
    except (OSError, ValueError):
        return None
