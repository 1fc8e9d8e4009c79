"""Flows for a whole dataset of videos or frame folders on a Dask cluster, resumable.

    python3 -m vort.extract INPUT [INPUT ...] -o OUT [options]
        [--workers N | --scheduler ADDRESS] [--chunk P] [--pack zip]
        [--list-only] [--overwrite]

An INPUT is a video file, a folder of frames (its PNG, JPEG and PPM files by
content, in name order), or a list file (.txt) naming such inputs one per
line, relative to the list's folder (empty lines and # comments skipped).
The flows of an input go to OUT/<its path below the deepest folder common to
all inputs, without extension>/, named as `vort flow --video` / `--sequence`
names them. --start, --count and --step select frames as `vort flow --video`
does, for folders too (their frames numbered from 1 in name order).

Before any work a run refuses (exit 2) outputs that could land in or on an
input (folders compared after resolving symbolic links), two things of the run
at one path of OUT (inputs' folders, archives and previews, the page, the
records; or a file where another needs a folder), and an OUT that another run
holds: a run holds OUT by an flock on OUT/.vort-extract/lock, which the system
releases when the run dies. The lock is opened without following a link and
only as a lock file of this program's.

An input is cut into chunks of consecutive pairs. A worker computes a chunk
by running the vort command's own code on the chunk's frames (a video's
chunk as a stretch of the video, from its own frame numbers), so
the files have the bytes one `vort flow` run on the whole input writes (a
frame serves the pairs on either side of it, which split runs repeat at the
chunk's ends only). A chunk is done when its record in OUT/.vort-extract/
matches the input it was computed from (size, modification time and first
bytes of the video or of each frame), the names its pairs get under the
options, and the sizes of those files; a run computes only the chunks that
are not. A changed input is computed again (one line says so) after its old
outputs are removed; an input that changes during the run fails (each chunk
checks its files against the fingerprints taken at the start). Clean-up
removes only files that records of this program name (a chunk records its
names before it moves its files into place; --overwrite keeps the names of
the records it drops in OUT/.vort-extract/written.json): files of other
names stay, and an output folder holding files with names the run's pairs get
that no record names fails its input. A run refuses to add to OUT with other
options than those it was made with unless --overwrite.

A video's frame count is what its container says, believed up to one frame
per byte of the file; the chunks are made as they are sent. A video that ends
before its count is no failure: the pairs that exist are written and counted,
one line says "N frames decoded, the container said M", and a rerun finds the
input done.
"""

import argparse
import json
import os
import re
import shutil
import sys
import time
import uuid
from dataclasses import dataclass, field

import numpy as np

from . import _preview
from ._dask import (
    Cluster,
    CommandError,
    Progress,
    Tasks,
    add_cluster_arguments,
    check_outputs,
    command_parser,
    read_list_bytes,
)
from . import _extract_state as trust

__all__ = ["main"]

PROGRAM = "vort.extract"
STATE = ".vort-extract"  # the folder of records in OUT
_DEFAULT_CHUNK = 64

# First bytes of the frame files the command reads (PNG, JPEG, binary PPM/PGM).
_FRAME_MAGIC = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"P6", b"P5")

# Options passed to `vort flow` as given: (name, takes a value, default as the record
# keeps it, what --help says). The record keeps values as written; they are compared as
# numbers where they are numbers (0.6 and 0.60 are one value).
_FLOW_OPTIONS = [
    ("--sigma", True, "0.6", "presmoothing of the frames (default 0.6, >= 0)"),
    ("--alpha", True, "9", "smoothness weight (default 9, >= 1e-06)"),
    ("--gamma", True, "3",
     "gradient-constancy weight, divided by frame 1's edge strength (default 3, 0 to 1e+06)"),
    ("--colour-scale", True, "4",
     "brightness of the pictures and previews: full at C * 2 sqrt(2) pixels (default 4, > 0)"),
    ("--reach", True, "80",
     "largest motion in pixels the matches look for (default 80, >= 1)"),
    ("--normalize", False, False,
     "stretch both frames of a pair together to 0..255 first (default: off)"),
    ("--preset", True, "faithful",
     "faithful (default) or fast (the same energy on a shorter schedule: other bytes)"),
    ("--backward", False, False,
     "also the flow from frame 2 to frame 1, <stem>_bw.flo (default: off)"),
    ("--pictures", False, False, "also the colour-coded flow <stem>.png (default: off)"),
    ("--consistency", False, False,
     "also the forward-backward consistency masks; implies --backward (default: off)"),
    ("--format", True, "flo", "flo (default), kitti, xy-jpg or xy-png"),
    ("--bound", True, "20",
     "with xy-jpg, xy-png: components -B..B map to 0..255 (default 20, > 0)"),
    ("--camera", True, "keep",
     "keep (default) or remove: each flow minus its fitted camera motion, the homography "
     "in <stem>_camera.json"),
    ("--frames", True, "none",
     "none (default), jpg or png: also every frame the pairs use, as image_<stem>"),
    ("--frames-quality", True, "95", "with --frames jpg: JPEG quality 1 to 100 (default 95)"),
]
# Options added since OUTs were first made: an OUT without them was made with their default.
_LATER_OPTIONS = {name: default for name, _, default, _ in _FLOW_OPTIONS
                  if name in ("--preset", "--camera", "--frames", "--frames-quality")}
# Options of the frames' selection, applied here to a folder's frames.
_SELECTION = ["--start", "--count", "--step", "--size", "--short-side"]


class UsageError(CommandError):
    """A command line that cannot run: exit status 2 before any work."""


@dataclass
class Input:
    """One frame folder or video, with what the run knows of it."""

    given: str  # as named on the command line or in its list
    path: str  # absolute
    kind: str  # "folder" or "video"
    name: str = ""  # below OUT, without extension
    frames: list = field(default_factory=list)  # the selected frames (folders)
    pairs: int = 0  # pairs of the selection (a video's cut at its end when known)
    error: str = ""
    said: int = 0  # a video's frame count as its container says it
    counted: int = 0  # the count the plan believes (at most one frame per byte of the file)
    end: int = 0  # frames a video decoded to when it ended before `said` (0: not known)
    grid: int = 0  # pairs of the selection by the believed count: the chunks' names
    identity: str = ""
    heads: dict = field(default_factory=dict)  # frame: its first bytes, read once
    done: dict = field(default_factory=dict)  # record name: pairs, of the chunks done
    changed: bool = False
    packed: bool = False  # its archive is done
    written: set = field(default_factory=set)  # names its records say this program wrote
    damaged: bool = False  # a record of it cannot be read (what it named is not known)
    marks: dict = field(default_factory=dict)  # frame: its fingerprint at the run's start
    computed: list = field(default_factory=list)  # (first pair, pairs written) of chunks now
    learned: bool = False  # this run found the video's end


def _whole(text, lowest):
    try:
        value = int(text)
    except ValueError:
        value = lowest - 1
    if value < lowest:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number >= {lowest}")
    return value


def _size(text):
    width, _, height = text.partition("x")
    try:
        if int(width) >= 2 and int(height) >= 2:
            return text
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"'{text}' is not a size WxH of at least 2x2")


def _arguments():
    parser = command_parser(
        PROGRAM,
        "Compute the flows of every consecutive pair of many frame folders or "
        "videos on a Dask cluster; run the same command again to go on where it stopped.",
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="a folder of frames, a video, or a .txt file listing such inputs one per line",
    )
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="output folder (required)")
    flow = parser.add_argument_group("flow options (as for vort flow)")
    for name, value, _, meaning in _FLOW_OPTIONS:
        if value:
            flow.add_argument(name, metavar=name[2].upper(), help=meaning)
        else:
            flow.add_argument(name, action="store_true", help=meaning)
    frames = parser.add_argument_group("frames (as vort flow --video selects them)")
    frames.add_argument(
        "--start", type=lambda t: _whole(t, 1), default=1, metavar="N",
        help="first frame number (default 1)"
    )
    frames.add_argument(
        "--count", type=lambda t: _whole(t, 2), metavar="M",
        help="at most M frames of each input (default: to the end)"
    )
    frames.add_argument(
        "--step", type=lambda t: _whole(t, 1), default=1, metavar="K",
        help="every K-th frame (default 1)"
    )
    resize = frames.add_mutually_exclusive_group()
    resize.add_argument("--size", type=_size, metavar="WxH",
                        help="videos: frames resized to W x H pixels (default: as they are)")
    resize.add_argument(
        "--short-side", type=lambda t: _whole(t, 2), metavar="S",
        help="videos: frames resized to a short side of S pixels (default: as they are)"
    )
    add_cluster_arguments(parser, "inputs and OUT must be on a file system every worker sees")
    parser.add_argument(
        "--chunk",
        type=lambda t: _whole(t, 1),
        default=_DEFAULT_CHUNK,
        metavar="P",
        help=f"pairs per task (default {_DEFAULT_CHUNK})",
    )
    parser.add_argument(
        "--pack",
        choices=["zip"],
        help="one uncompressed zip file OUT/<name>.zip per input instead of a folder "
        "(default: a folder OUT/<name>/)",
    )
    parser.add_argument(
        "--list-only",
        action="store_true",
        help="print what is done and what is to compute; compute nothing (default: off)",
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="accept OUT made with other options (its files are computed again; default: off)",
    )
    _preview.add_arguments(parser)
    return parser


def _flow_arguments(args):
    """The options passed to `vort flow`, as given."""
    out = []
    for name, value, _, _ in _FLOW_OPTIONS:
        given = getattr(args, name[2:].replace("-", "_"))
        if value and given is not None:
            out += [name, given]
        elif not value and given:
            out.append(name)
    return out


def _record_options(args):
    """What shapes the outputs, as written (defaults filled in)."""
    options = {}
    for name, value, default, _ in _FLOW_OPTIONS:
        given = getattr(args, name[2:].replace("-", "_"))
        options[name] = (default if given is None else given) if value else bool(given)
    for name in _SELECTION:
        options[name] = getattr(args, name[2:].replace("-", "_"))
    options["--pack"] = args.pack
    return options


def _as_number(value):
    """A recorded option's value as the command reads it: numbers as single floats (records
    of earlier versions hold them as repr of a double), anything else as it is."""
    if isinstance(value, str):
        try:
            return float(np.float32(float(value)))
        except (ValueError, OverflowError):
            return value
    return value


def _same_options(earlier, options):
    return earlier.keys() == options.keys() and all(
        _as_number(earlier[k]) == _as_number(options[k]) for k in options)


def _check_flow_options(arguments):
    """The command's own parser judges the options: a usage error names the option."""
    from . import _vort

    status, text = _vort.run_command(["flow", "--sequence"] + arguments)
    line = text.strip().splitlines()[0] if text.strip() else ""
    if status == 2 and "needs two or more frames" not in line:
        reason = line[len("vort flow: ") :] if line.startswith("vort flow: ") else line
        raise UsageError(reason.split("; see 'vort flow --help'")[0])


def _frame_head(path):
    """The first bytes of a frame file, or None when it is no frame."""
    try:
        with open(path, "rb") as stream:
            head = stream.read(trust.FRAME_HEAD)
    except OSError:
        return None
    return head if head.startswith(_FRAME_MAGIC) else None


def _expand(given_paths):
    """The inputs in order, list files replaced by their entries; repeated inputs once."""
    inputs, seen = [], set()

    def add(given, path):
        path = os.path.normpath(os.path.abspath(path))
        if path in seen:
            return
        seen.add(path)
        kind = "folder" if os.path.isdir(path) else "video"
        inputs.append(Input(given, path, kind))

    for given in given_paths:
        if given.lower().endswith(".txt") and not os.path.isdir(given):
            data = read_list_bytes(given)
            folder = os.path.dirname(os.path.abspath(given))
            for raw in data.splitlines():
                line = os.fsdecode(raw).strip()
                if not line or line.startswith("#"):
                    continue
                if line.lower().endswith(".txt"):
                    raise CommandError(f"list file '{given}' names a list file '{line}'")
                add(line, os.path.join(folder, line))
        else:
            add(given, given)
    return inputs


def _name(inputs):
    """Each input's folder below OUT: its path below the deepest folder holding all inputs,
    without extension."""
    if not inputs:
        return
    root = os.path.commonpath([os.path.dirname(i.path) for i in inputs])
    for i in inputs:
        relative = os.path.relpath(i.path, root)
        stem, extension = os.path.splitext(relative)
        i.name = stem if i.kind == "video" and extension else relative


def _check_places(inputs, state):
    """Refuses, before any work, two inputs with one output folder, and outputs that could
    be written into an input folder or beside an input (folders compared by what they are,
    after symbolic links: device and inode)."""
    _check_names(inputs, state)
    # Folders that receive files, by whom.
    places = {}
    for where, whom in [(state.root, "the records")] + [
            (os.path.dirname(state.archive(i)) if state.pack else os.path.join(state.out, i.name),
             f"the outputs of '{i.given}'") for i in inputs]:
        identity = _identity(where)
        if identity is not None:
            places.setdefault(identity, whom)
    if not places:
        return  # nothing of OUT exists yet: no input can be in it
    root = os.path.normpath(os.path.abspath(state.root)) + os.sep
    folders = {}
    for i in inputs:
        folder = i.path if i.kind == "folder" else os.path.dirname(i.path)
        if folder not in folders:
            folders[folder] = places.get(_identity(folder))
        holder = folders[folder]
        if holder is None and (i.path + os.sep).startswith(root):
            holder = "the records"
        if holder is None and state.pack and _identity(i.path) == _identity(state.archive(i)) \
                and _identity(i.path) is not None:
            holder = f"the archive of '{i.given}'"
        if holder is not None:
            what = "into the input folder" if i.kind == "folder" else "beside the input"
            raise UsageError(f"{holder} would be written {what} '{i.given}'; nothing is written")


def _check_names(inputs, state):
    """Refuses, before any work, two things of the run at one path of OUT, or a file of the
    run where another needs a folder: the inputs' folders, archives and previews, the page
    and the records (inputs `a.mp4` and `a.preview.mp4.mkv`, or `index.html.mp4`)."""
    args = state._args
    paths = [(STATE, False, "the records")]
    if args.preview:
        paths.append((_preview.PAGE, True, "the page"))
    for i in inputs:
        if state.pack:
            paths.append((i.name + ".zip", True, f"the archive of '{i.given}'"))
        else:
            paths.append((i.name, False, f"'{i.given}'"))
        if args.preview:
            paths.append((_preview.preview_path("", i), True,
                          f"the preview of '{i.given}'"))
    taken, files = {}, {}
    for name, is_file, whom in paths:
        path = os.path.normpath(name)
        if path in taken:
            raise UsageError(f"{taken[path]} and {whom} would both go to "
                             f"{os.path.join(state.out, path)}; nothing is written")
        taken[path] = whom
        if is_file:
            files[path] = whom
    for path, whom in taken.items():
        parent = os.path.dirname(path)
        while parent:
            if parent in files:
                raise UsageError(f"{files[parent]} and {whom} would both go to "
                                 f"{os.path.join(state.out, parent)}; nothing is written")
            parent = os.path.dirname(parent)


def _identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def _inspect(i, args):
    """Frames and pair count of an input, or its error; every frame file is opened and the
    first is decoded (its size)."""
    import vort

    try:
        os.stat(i.path)
    except OSError as error:
        i.error = error.strerror or str(error)
        return
    if i.kind == "video":
        try:
            info = vort.video_info(os.fsencode(i.path), size=_size_of(args),
                                   short_side=args.short_side)
        except (OSError, ValueError) as error:
            i.error = _reason(error, i.path)
            if i.error.startswith(i.path + ": "):  # the input is named once
                i.error = i.error[len(i.path) + 2 :]
            return
        # A count the file cannot hold (one byte a frame) is not believed: the plan and
        # the chunks made from it cost what the file can be, and the reader finds the end.
        i.said = info.frames
        i.counted = min(info.frames, os.path.getsize(i.path))
        i.grid = _selected(args, i.counted)
        i.pairs = i.grid
        if i.pairs == 0:
            i.error = f"holds {info.frames} frames; no pair from frame {args.start} on"
        return
    try:
        names = sorted(os.listdir(i.path))
    except OSError as error:
        i.error = error.strerror or str(error)
        return
    frames = []
    for name in names:
        frame = os.path.join(i.path, name)
        if os.path.isfile(frame):
            head = _frame_head(frame)
            if head is not None:
                frames.append(frame)
                i.heads[frame] = head
    selected = frames[args.start - 1 :: args.step][: args.count]
    if len(selected) < 2:
        i.error = f"holds {len(frames)} frames; no pair from frame {args.start} on"
        return
    try:
        vort.read_image(os.fsencode(selected[0]))
    except (OSError, ValueError) as error:
        i.error = _reason(error, selected[0])
        return
    i.frames, i.pairs = selected, len(selected) - 1
    i.grid = i.pairs


def _selected(args, frames):
    """Pairs of the selection from a video of `frames` frames."""
    numbers = range(args.start, frames + 1, args.step)[: args.count]
    return max(len(numbers) - 1, 0)


def _size_of(args):
    if args.size is None:
        return None
    width, _, height = args.size.partition("x")
    return int(width), int(height)


def _reason(error, path):
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
    return text


@dataclass
class Chunk:
    input: Input
    first: int  # pair index within the input's selection
    pairs: int  # of the chunk by the believed count (its name)
    real: int  # pairs that exist, with the video's end when known

    @property
    def record(self):
        return _record_name(self.first, self.pairs)


def _record_name(first, pairs):
    return f"{first:09d}+{pairs}.json"


# Inputs of at most this many chunks have their records opened by name.
_FEW_CHUNKS = 256
_RECORD = re.compile(r"(\d{9})\+(\d+)\.json")


class State:
    """OUT/.vort-extract: the lock, the options of OUT, chunk records, staging folders,
    packed parts."""

    def __init__(self, out, pack, args):
        self.out, self.pack, self._args = out, pack, args
        self.root = os.path.join(out, STATE)
        self.options = {}
        self.run_id = uuid.uuid4().hex[:12]
        self.packed_before = set()  # names whose archive OUT had before --overwrite
        self.camera_kept = 0  # pairs computed now whose flow keeps the camera's motion
        # Input name: files of its output folder that records since removed (--overwrite)
        # said this program wrote.
        self.ledger = {}
        self._ledger_changed = False

    def target(self, i):
        """Where a chunk's files go: the input's folder, or its parts while packing."""
        if self.pack:
            return os.path.join(self.root, "parts", i.name)
        return os.path.join(self.out, i.name)

    def records(self, i):
        return os.path.join(self.root, "records", i.name)

    def record_path(self, chunk):
        return os.path.join(self.records(chunk.input), chunk.record)

    def archive(self, i):
        return os.path.join(self.out, i.name + ".zip")

    def packed_record(self, i):
        return os.path.join(self.records(i), "packed.json")

    @property
    def staging(self):
        """This run's own staging folder (the others' are of runs that died)."""
        return os.path.join(self.root, "staging", self.run_id)

    @property
    def _ledger_path(self):
        return os.path.join(self.root, "written.json")

    def _read_ledger(self):
        ledger = trust.read_json(self._ledger_path)
        if isinstance(ledger, dict):
            self.ledger = {k: set(_file_names(v)) for k, v in ledger.items()
                           if isinstance(k, str) and isinstance(v, list)}

    def _write_ledger(self):
        from ._dask import write_text

        os.makedirs(self.root, exist_ok=True)
        write_text(self._ledger_path, json.dumps(
            {k: sorted(v) for k, v in sorted(self.ledger.items()) if v}, indent=0) + "\n")
        self._ledger_changed = False

    def agree(self, options, overwrite, write=True):
        """Refuses other options than OUT's unless `overwrite` (then its records go)."""
        from ._dask import write_text

        self.options = options
        self._read_ledger()
        path = os.path.join(self.root, "options.json")
        if not os.path.lexists(path):
            earlier = None
        else:
            earlier = trust.read_json(path)
            damaged = not isinstance(earlier, dict) or not any(k in options for k in earlier)
            if damaged and not overwrite:
                raise UsageError(f"{path} is damaged (not the options of a run); "
                                 "--overwrite computes OUT's outputs again")
            if damaged:
                earlier = {}
        for name, default in _LATER_OPTIONS.items():
            if earlier and name not in earlier:  # OUT made before the option existed
                earlier[name] = default
        if earlier is not None and not _same_options(earlier, options):
            if not overwrite:
                for name in sorted(set(options) | set(earlier), key=str):
                    if _as_number(earlier.get(name)) != _as_number(options.get(name)):
                        raise UsageError(
                            f"{self.out} holds outputs made "
                            f"{_option_text(name, earlier.get(name))}, and this run asks for "
                            f"outputs {_option_text(name, options.get(name))} "
                            "(--overwrite computes them again)"
                        )
            if write:
                # The archives of a packed OUT go when the new options do not pack; the names
                # the records say were written stay known (in the ledger) when they go.
                records = os.path.join(self.root, "records")
                for folder, _, names in os.walk(records):
                    relative = os.path.relpath(folder, records)
                    if "packed.json" in names:
                        self.packed_before.add(relative)
                    for name in names:
                        record = trust.read_json(os.path.join(folder, name))
                        if _RECORD.fullmatch(name) and isinstance(record, dict) and \
                                isinstance(record.get("files"), dict):
                            self.ledger.setdefault(relative, set()).update(
                                _file_names(record["files"]))
                self._write_ledger()
                shutil.rmtree(records, ignore_errors=True)
                shutil.rmtree(os.path.join(self.root, "parts"), ignore_errors=True)
        if not write:
            return
        os.makedirs(self.root, exist_ok=True)
        if earlier is None or not _same_options(earlier, options):
            write_text(path, json.dumps(options, sort_keys=True, indent=1) + "\n")
        # Staging folders of runs that died (this one holds OUT).
        shutil.rmtree(os.path.join(self.root, "staging"), ignore_errors=True)

    def tidy(self):
        """Removes the staging folder and the emptied folders of packed parts."""
        if self._ledger_changed:
            self._write_ledger()
        shutil.rmtree(self.staging, ignore_errors=True)
        for folder in (os.path.join(self.root, "staging"), os.path.join(self.root, "parts")):
            for place, _, _ in sorted(os.walk(folder), reverse=True):
                try:
                    os.rmdir(place)
                except OSError:
                    pass

    # What an input's records say.

    def read_records(self, i):
        """Finds the chunks of `i` that are done (i.done: record name -> pairs) and a video's
        end as its records tell it; i.changed when they were made from another input."""
        folder = self.records(i)
        if i.name in self.ledger:
            i.written.update(self.ledger[i.name])
        if self.pack:
            packed = trust.read_json(self.packed_record(i))
            if isinstance(packed, dict) and isinstance(packed.get("identity"), str):
                i.changed = packed["identity"] != i.identity
        # The records the chunks of the plan would have, when there are few and all are
        # there and of this input (the usual rerun); else every record in the folder.
        size, read = self._args.chunk, {}
        if i.grid <= _FEW_CHUNKS * size:
            for first in range(0, i.grid, size):
                name = _record_name(first, min(size, i.grid - first))
                read[name] = trust.read_json(os.path.join(folder, name))
                if not isinstance(read[name], dict) or read[name].get("identity") != i.identity:
                    read = {}
                    break
        if not read:
            try:
                names = os.listdir(folder)
            except OSError:
                return
            read = {n: None for n in names}
        found = {}
        for name, record in read.items():
            match = _RECORD.fullmatch(name)
            if not match:
                continue
            if record is None:
                record = trust.read_json(os.path.join(folder, name))
            if not isinstance(record, dict):
                i.damaged = True
                continue
            if isinstance(record.get("files"), dict):
                i.written.update(_file_names(record["files"]))
            if record.get("pending"):
                continue  # its chunk was stopped while its files were moved into place
            if record.get("identity") != i.identity:
                i.changed = i.changed or isinstance(record.get("identity"), str)
                continue
            found[name] = (int(match.group(1)), int(match.group(2)), record)
            end = record.get("end")
            if i.kind == "video" and isinstance(end, int) and not isinstance(end, bool) and \
                    0 <= end < i.counted and (not i.end or end < i.end):
                i.end = end
        if i.end:
            i.pairs = min(i.grid, _selected(self._args, i.end))
        for name, (first, pairs, record) in found.items():
            chunk = _chunk(i, first, self._args.chunk)
            if chunk is not None and chunk.pairs == pairs and chunk.real > 0 and \
                    self._matches(chunk, record):
                i.done[name] = chunk.real

    def pairs_written(self, i):
        """The pairs the input's records of this run's fingerprint say were written."""
        try:
            names = os.listdir(self.records(i))
        except OSError:
            return 0
        count = 0
        for name in names:
            record = trust.read_json(os.path.join(self.records(i), name))
            if _RECORD.fullmatch(name) and isinstance(record, dict) and \
                    record.get("identity") == i.identity and not record.get("pending") and \
                    isinstance(record.get("written"), int):
                count += record["written"]
        return count

    def _matches(self, chunk, record):
        """Whether a record is the record of this chunk with its files in place."""
        files = record.get("files")
        written = record.get("written")
        if not isinstance(files, dict) or written != chunk.real:
            return False
        expected = set()
        for names in _pair_names(chunk, self.options, self._args)[: chunk.real]:
            expected.update(names)
        if set(files) != expected:
            return False
        target = self.target(chunk.input)
        try:
            return all(isinstance(size, int) and os.path.getsize(os.path.join(target, name)) == size
                       for name, size in files.items())
        except OSError:
            return False

    def packed(self, i):
        record = trust.read_json(self.packed_record(i))
        try:
            return (record["identity"] == i.identity
                    and os.path.getsize(self.archive(i)) == record["size"])
        except (OSError, KeyError, TypeError):
            return False

    def clear_stale(self, i):
        """Removes from the input's folders the files this program names that this run does
        not give it (other options, or an input that changed: then all of them, its records
        and its archive too)."""
        if i.changed:
            shutil.rmtree(self.records(i), ignore_errors=True)
            i.done = {}
        given = _given_names(self, i)
        folders = [os.path.join(self.out, i.name)]
        if self.pack:
            folders.append(self.target(i))
        for folder in folders:
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            keep = not i.changed and not (self.pack and folder == folders[0])
            for name in names:
                path = os.path.join(folder, name)
                if name not in i.written or not os.path.isfile(path):
                    continue
                if keep and given(name):
                    continue
                os.remove(path)
        if i.name in self.ledger:
            # What the ledger names and is gone is no longer this program's.
            folder = folders[0]
            kept = {n for n in self.ledger[i.name] if os.path.lexists(os.path.join(folder, n))}
            if kept != self.ledger[i.name]:
                self.ledger[i.name] = kept
                self._ledger_changed = True
        packed = os.path.exists(self.packed_record(i)) or i.name in self.packed_before
        if (i.changed or not self.pack) and packed and os.path.isfile(self.archive(i)):
            os.remove(self.archive(i))
            if os.path.exists(self.packed_record(i)):
                os.remove(self.packed_record(i))


def _file_names(names):
    """The names of a record's files that are plain names (anything else is no record's)."""
    return (n for n in names if isinstance(n, str) and n and os.path.basename(n) == n
            and n not in (".", ".."))


def _stems(i, args, frames=False):
    """The stems of the pairs this run gives an input (a video's by arithmetic); with
    `frames`, of the frames they use."""
    if i.kind == "folder":
        return {trust.stem_of(f) for f in (i.frames if frames else i.frames[:-1])}
    return _VideoStems(args.start, args.step, i.pairs + (1 if frames else 0))


class _VideoStems:
    """frame_NNNNNN of the selection's pairs, without listing them."""

    def __init__(self, start, step, pairs):
        self.start, self.step, self.pairs = start, step, pairs

    def __contains__(self, stem):
        match = re.fullmatch(r"frame_(\d{6,})", stem)
        if not match or trust.video_stem(int(match.group(1))) != stem:
            return False
        k, left = divmod(int(match.group(1)) - self.start, self.step)
        return left == 0 and 0 <= k < self.pairs


def _option_text(name, value):
    if value is None or value is False:
        return f"without {name}"
    if value is True:
        return f"with {name}"
    number = _as_number(value)
    if isinstance(number, float) and isinstance(value, str):
        # As the command reads it: records of earlier versions hold 200.0, 0.6000000238418579.
        value = np.format_float_positional(np.float32(number), trim="-")
    return f"with {name} {value}"


def _chunk(i, first, size):
    """The chunk at pair `first` of the grid, None when there is none."""
    if first % size or first >= i.grid:
        return None
    return Chunk(i, first, min(size, i.grid - first), max(0, min(size, i.pairs - first)))


def _todo(i, size):
    """The chunks of an input not done, made as they are asked for; the video's end may
    become known meanwhile (i.pairs shrinks)."""
    for first in range(0, i.grid, size):
        if first >= i.pairs:
            return
        chunk = _chunk(i, first, size)
        if chunk.record not in i.done:
            yield chunk


def _pair_names(chunk, options, args):
    """The files of each pair of the chunk (its pairs by the believed count)."""
    i = chunk.input
    if i.kind == "video":
        stems = [trust.video_stem(args.start + (chunk.first + k) * args.step)
                 for k in range(chunk.pairs + 1)]
    else:
        stems = [trust.stem_of(f) for f in i.frames[chunk.first : chunk.first + chunk.pairs + 1]]
    names = [trust.pair_names(stem, options) for stem in stems[:-1]]
    # --frames: a pair names its second frame, the chunk's first pair its first one too.
    if trust.frame_name("", options) is not None:
        for k, pair in enumerate(names):
            pair += ([trust.frame_name(stems[0], options)] if k == 0 else []) + \
                [trust.frame_name(stems[k + 1], options)]
    return names


def _chunk_arguments(chunk, flow_arguments, args):
    """`vort flow` arguments of a chunk: its frames, or its stretch of the video (numbered as
    in the whole video, so its files have the names and bytes of one run on the whole).
    Paths as bytes: any name the system allows."""
    i = chunk.input
    if i.kind == "video":
        resize = ["--size", args.size] if args.size else []
        resize += ["--short-side", str(args.short_side)] if args.short_side else []
        first = args.start + chunk.first * args.step
        return ["--video", os.fsencode(i.path), "--start", str(first), "--step", str(args.step),
                "--count", str(chunk.pairs + 1)] + resize + flow_arguments
    frames = i.frames[chunk.first : chunk.first + chunk.pairs + 1]
    return ["--sequence"] + flow_arguments + ["--"] + [os.fsencode(f) for f in frames]


# The progress line of the run under way, which a line of its own must not break into.
_progress = None


def _say(line):
    if _progress is not None:
        _progress.above(f"{PROGRAM}: {line}\n")
    else:
        print(f"{PROGRAM}: {line}", file=sys.stderr, flush=True)


def run(args, client=None, out=None):
    """The extraction; returns the exit status. `client`: an existing Dask client (tests)."""
    from . import _extract_work as work

    out = out or sys.stdout
    start = time.monotonic()
    flow_arguments = _flow_arguments(args)
    _check_flow_options(flow_arguments)
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        raise UsageError(f"the output '{args.output}' is not a folder")
    inputs = _expand(args.inputs)
    _name(inputs)
    state = State(args.output, args.pack, args)
    for i in inputs:
        if i.kind == "folder":
            check_outputs([("input", i.path)], [("output folder", args.output)])
    _check_places(inputs, state)
    lock = None
    if not args.list_only:
        lock = trust.hold(state.root, args.output, UsageError)
    try:
        state.agree(_record_options(args), args.overwrite, write=not args.list_only)
        return _run(args, state, inputs, flow_arguments, client, out, start, work)
    finally:
        if lock is not None:
            os.close(lock)


def _plural(count, word):
    return f"{count} {word}{'' if count == 1 else 's'}"


def _foreign(state, i):
    """Files of the input's output folder with names the run gives its pairs that no record
    of this program names: the run would replace them. None are looked for when a damaged
    record may have named them. Files of other names are never touched."""
    if state.pack or i.damaged:
        return []
    try:
        names = os.listdir(os.path.join(state.out, i.name))
    except OSError:
        return []
    given = _given_names(state, i)
    return sorted(n for n in names if n not in i.written and given(n))


def _given_names(state, i):
    """Whether a file name is one this run gives the input: a file of one of its pairs, or
    (--frames) of one of the frames they use."""
    stems = _stems(i, state._args)
    suffixes = trust.pair_names("", state.options)
    frame_stems = _stems(i, state._args, frames=True)

    def given(name):
        return (any(name.endswith(e) and name[: len(name) - len(e)] in stems for e in suffixes)
                or any(name == trust.frame_name(stem, state.options)
                       for stem in trust.frame_stems_of_name(name) if stem in frame_stems))

    return given


def _run(args, state, inputs, flow_arguments, client, out, start, work):
    global _progress
    failed = []
    # Looking at thousands of inputs takes a while: on a terminal, a line says how far.
    looking = _progress = Progress(PROGRAM, len(inputs), unit="inputs looked at")
    try:
        looking.begin()
        shown = time.monotonic()
        for i in inputs:
            if time.monotonic() - shown > 0.2:
                looking.show()
                shown = time.monotonic()
            looking.done += 1
            _inspect(i, args)
            if not i.error:
                target = os.path.join(state.out, i.name)
                if os.path.lexists(target) and not os.path.isdir(target):
                    i.error = f"its output folder {target} is taken by a file"
            if not i.error:
                try:
                    i.identity = trust.identity(i.kind, i.path, i.frames, i.heads, i.marks)
                except OSError as error:
                    i.error = error.strerror or str(error)
            i.heads = {}
            if i.error:
                _say(f"{i.given}: {i.error}")
                failed.append(i)
    finally:
        looking.clear()
        _progress = None
    good = [i for i in inputs if not i.error]

    packed = set()
    for i in good:
        state.read_records(i)
        if args.pack and not i.changed and state.packed(i):
            packed.add(i.name)
            i.done, i.packed = {"packed": i.pairs}, True
        _preview.forget_missing(state, i, args)
    if not args.list_only:
        for i in good:
            foreign = _foreign(state, i) if sum(i.done.values()) < i.pairs else []
            if foreign:
                more = f" and {len(foreign) - 1} more" if len(foreign) > 1 else ""
                i.error = (f"its output folder {os.path.join(state.out, i.name)} holds files "
                           f"that no record of this program names, with names of its pairs "
                           f"({foreign[0]}{more}); nothing is written there")
                _say(f"{i.given}: {i.error}")
                failed.append(i)
        good = [i for i in good if not i.error]
        for i in good:
            if i.changed:
                _say(f"{i.given}: changed since its outputs were computed; computing it again")
            # Every chunk done by its record: the folder holds what they name (files of a
            # chunk killed before its record are replaced when it is computed).
            if i.changed or sum(i.done.values()) < i.pairs or args.pack:
                state.clear_stale(i)
    before = {i.name: sum(i.done.values()) for i in good}
    total = sum(i.pairs - before[i.name] for i in good)
    done_before = sum(before.values())

    if args.list_only:
        for i in good:
            left = i.pairs - before[i.name]
            state_text = "done" if not left else f"{left} to compute"
            out.write(f"{i.given}: {_plural(i.pairs, 'pair')}, {before[i.name]} done, "
                      f"{state_text}\n")
        out.write(f"{_plural(len(good), 'input')}, {_plural(done_before, 'pair')} done, "
                  f"{total} to compute\n")
        return 1 if failed else 0

    packing = [i for i in good if args.pack and i.name not in packed]
    pages = _preview.Pages(state, inputs, failed,
                           lambda i: [_chunk(i, k, args.chunk) for k in range(0, i.pairs,
                                                                              args.chunk)],
                           flow_arguments, args, _say)
    # Inputs done before: their previews (and the page) at once.
    for i in good:
        if before[i.name] == i.pairs and i not in packing:
            pages.input_done(i)
    pages.write()
    progress = Progress(PROGRAM, total, unit="pairs", rate=True)
    computed = 0
    if total or packing:
        _progress = progress
        try:
            progress.show()  # 0 of all, before the cluster starts
            os.makedirs(state.staging, exist_ok=True)
            cluster = Cluster(client, args.scheduler, args.workers, dashboard=True)
            with cluster as dask, _Watch(state, progress):
                if cluster.link:
                    _say(f"dashboard at {cluster.link}")
                computed = _compute(dask, cluster, state, good, packing, flow_arguments,
                                    progress, failed, work, args, pages)
        finally:
            _progress = None
            progress.clear()
        state.tidy()
    for i in good:
        if i.learned and i not in failed:
            _say(f"{i.given}: {i.end} frames decoded, the container said {i.said}")
        if i in failed and args.preview:
            # Chunks whose results came after the failure wrote their pairs too.
            i.done = {"written": state.pairs_written(i)}
    pages.finish()

    seconds = time.monotonic() - start
    rate = computed / seconds if seconds > 0 else 0.0
    done = len(good) - len([i for i in failed if i in good])
    skipped = sum(1 for i in good if before[i.name] == i.pairs and i not in packing
                  and i not in failed)
    frames = f" with {_plural(_frames_now(good), 'frame')}" if args.frames else ""
    out.write(
        f"{_plural(done, 'input')} done ({skipped} already before this run), "
        f"{len(failed)} failed; {_plural(done_before, 'pair')} done before, {computed} "
        f"computed now{frames} in {seconds:.1f} s ({rate:.3g} pairs/s)\n"
    )
    if state.camera_kept:
        out.write(f"{state.camera_kept} pairs keep the camera's motion: too little trusted flow "
                  "to fit it (their _camera.json say why)\n")
    if failed:
        out.write("failed: " + ", ".join(i.given for i in failed) + "\n")
    out.flush()
    return 1 if failed else 0


class _Watch:
    """Moves the progress line while chunks run: every half second it counts the pairs whose
    forward flow a running chunk has already written to its staging folder (the chunks'
    results count them once they are done)."""

    SECONDS = 0.5

    def __init__(self, state, progress):
        self._staging, self._progress = state.staging, progress
        suffix = trust.pair_names("", state.options)[0]
        self._forward, self._backward = suffix, "_bw" + suffix
        self._stop = None

    def _count(self):
        count = 0
        try:
            folders = os.listdir(self._staging)
        except OSError:
            return 0
        for folder in folders:
            try:
                names = os.listdir(os.path.join(self._staging, folder))
            except OSError:
                continue
            count += sum(1 for n in names
                         if n.endswith(self._forward) and not n.endswith(self._backward))
        return count

    def _run(self):
        while not self._stop.wait(self.SECONDS):
            self._progress.partial(self._count())

    def __enter__(self):
        import threading

        if self._progress.on and self._progress.total:
            self._stop = threading.Event()
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc):
        if self._stop is not None:
            self._stop.set()
            self._thread.join()
            self._progress.clear()
        return False


def _frames_now(inputs):
    """The frames written with the pairs computed now: each chunk's pairs and one more,
    less the frame two adjacent chunks of this run share."""
    frames = 0
    for i in inputs:
        ends = {first + written for first, written in i.computed if written}
        frames += sum(written + 1 for first, written in i.computed if written)
        frames -= sum(1 for first, written in i.computed if written and first in ends)
    return frames


# Chunks sent ahead of the results, per thread of the cluster: enough to keep it busy, few
# enough that chunks past a video's end (its count may be far above its frames) cost little.
_AHEAD = 4


def _checks(chunk):
    """(kind, path, fingerprint at the run's start) of the files a chunk reads."""
    i = chunk.input
    if i.kind == "video":
        return [("video", i.path, i.identity)]  # a video's mark is its identity
    frames = i.frames[chunk.first : chunk.first + chunk.pairs + 1]
    return [("frame", f, i.marks[f]) for f in frames]


def _compute(dask, cluster, state, good, packing, flow_arguments, progress, failed, work,
             args, pages):
    """Sends the chunks as results come in, and each input's archive once its chunks are
    done; each input's preview is joined once it is complete. Returns the number of pairs
    computed."""
    in_flight = {i.name: 0 for i in good}
    keys = {i.name: [] for i in good}
    sent = {i.name: False for i in good}  # every chunk of the input sent
    computed = 0
    serial = iter(range(1 << 62))

    def on_error(context, error):
        kind, item = context
        i = item.input if kind == "chunk" else item
        reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        fail(i, reason)
        return None

    def fail(i, reason):
        if i in failed:
            return
        i.error = i.error or reason
        _say(f"{i.given}: {reason}")
        failed.append(i)
        runner.cancel(keys[i.name])
        pages.input_done(i)

    def complete(i):
        """The input's chunks are all back: its archive, or its preview and the page."""
        if not sent[i.name] or in_flight[i.name] or i in failed:
            return
        if i in packing:
            runner.submit([pack_task(i)])
        else:
            pages.input_done(i)

    def pack_task(i):
        key = f"vort-pack-{state.run_id}-{next(serial)}"
        keys[i.name].append(key)
        arguments = (state.target(i), state.archive(i), state.packed_record(i),
                     {"identity": i.identity})
        in_flight[i.name] += 1
        return (key, work.pack, arguments, ("pack", i))

    def chunk_task(chunk):
        i = chunk.input
        key = f"vort-chunk-{state.run_id}-{next(serial)}"
        keys[i.name].append(key)
        record = {"input": i.given, "first": chunk.first, "pairs": chunk.pairs,
                  "identity": i.identity}
        arguments = (
            _preview.chunk_arguments(state, chunk, args)
            + _chunk_arguments(chunk, flow_arguments, args),
            state.staging,
            state.target(i),
            state.record_path(chunk),
            record,
            _pair_names(chunk, state.options, args),
            _checks(chunk),
        )
        in_flight[i.name] += 1
        return (key, work.run_chunk, arguments, ("chunk", chunk))

    def chunks():
        for i in good:
            for chunk in [] if i.packed else _todo(i, args.chunk):
                if i in failed:
                    break
                yield chunk
            sent[i.name] = True
            if in_flight[i.name] == 0 and i not in failed:
                # Nothing of it was left to compute (its archive only, or nothing).
                if i in packing:
                    yield i
                else:
                    pages.input_done(i)

    source = chunks()

    def send(count):
        tasks = []
        for item in source:
            tasks.append(chunk_task(item) if isinstance(item, Chunk) else pack_task(item))
            if len(tasks) >= count:
                break
        runner.submit(tasks)

    runner = Tasks(dask, progress, on_error, cluster.address)
    try:
        threads = sum(dask.nthreads().values())
    except Exception:
        threads = 0
    send(max(8, _AHEAD * threads))
    for (kind, item), result in runner.results():
        if kind == "pack":
            in_flight[item.name] -= 1
            pages.input_done(item)
            send(1)
            continue
        i = item.input
        in_flight[i.name] -= 1
        ok, detail = result[0], result[1]
        if not ok:
            fail(i, detail)
        else:
            written, end = detail, result[2]
            computed += written
            state.camera_kept += result[3]
            i.done[item.record] = written
            i.computed.append((item.first, written))
            progress.step(written)
            if written < item.real:
                # The video ended before its count said: the pairs after it do not exist.
                if end is None:
                    end = args.start + (item.first + written) * args.step
                if not i.end or end < i.end:
                    i.end, i.learned = end, i.said > end
                    pairs = min(i.grid, _selected(args, end))
                    progress.total -= i.pairs - pairs
                    i.pairs = pairs
        send(1)
        complete(i)
        pages.write()
    progress.clear()
    return computed


def main(argv=None, client=None):
    """Command-line entry: exit status 0 success, 1 when an input failed, 2 usage."""
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    args = _arguments().parse_args(argv)
    try:
        return run(args, client=client)
    except UsageError as error:
        _say(str(error))
        return 2
    except CommandError as error:
        _say(str(error))
        return 1
    except OSError as error:
        name = f"{error.filename}: " if error.filename else ""
        _say(f"{name}{error.strerror or error}")
        return 1
    except KeyboardInterrupt:
        _say("interrupted; finished chunks are kept, run the command again to go on")
        return 1


if __name__ == "__main__":
    sys.exit(main())
