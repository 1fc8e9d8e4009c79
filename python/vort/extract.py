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
input (folders compared after resolving symbolic links), two inputs that map
to one output folder, and an OUT that another run holds: a run holds OUT by an
flock on OUT/.vort-extract/lock, which the system releases when the run dies.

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
outputs are removed; files this program names that the options and frames of
the run do not give (those of other options after --overwrite) are removed
from the input's output folder. A run refuses to add to OUT with other options
than those it was made with unless --overwrite.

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
# keeps it). The record compares values as numbers where they are numbers.
_FLOW_OPTIONS = [
    ("--sigma", True, "0.6"),
    ("--alpha", True, "9"),
    ("--gamma", True, "3"),
    ("--colour-scale", True, "4"),
    ("--reach", True, "80"),
    ("--normalize", False, False),
    ("--preset", True, "faithful"),
    ("--backward", False, False),
    ("--pictures", False, False),
    ("--consistency", False, False),
    ("--format", True, "flo"),
    ("--bound", True, "20"),
    ("--frames", True, "none"),
    ("--frames-quality", True, "95"),
]
# Options added since OUTs were first made: an OUT without them was made with their default.
_LATER_OPTIONS = {"--preset": "faithful", "--frames": "none", "--frames-quality": "95"}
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
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="output folder")
    flow = parser.add_argument_group("flow options (as for vort flow)")
    for name, value, _ in _FLOW_OPTIONS:
        if value:
            flow.add_argument(name, metavar="V")
        else:
            flow.add_argument(name, action="store_true")
    frames = parser.add_argument_group("frames (as vort flow --video selects them)")
    frames.add_argument(
        "--start", type=lambda t: _whole(t, 1), default=1, help="first frame number (default 1)"
    )
    frames.add_argument(
        "--count", type=lambda t: _whole(t, 2), help="at most this many frames of each input"
    )
    frames.add_argument(
        "--step", type=lambda t: _whole(t, 1), default=1, help="every STEP-th frame (default 1)"
    )
    resize = frames.add_mutually_exclusive_group()
    resize.add_argument("--size", type=_size, metavar="WxH", help="videos: frames resized")
    resize.add_argument(
        "--short-side", type=lambda t: _whole(t, 2), metavar="S", help="videos: short side S"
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
        help="one uncompressed zip file OUT/<name>.zip per input instead of a folder",
    )
    parser.add_argument(
        "--list-only", action="store_true", help="print what is done and what is to compute"
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="accept OUT made with other options (its files are computed again)",
    )
    _preview.add_arguments(parser)
    return parser


def _flow_arguments(args):
    """The options passed to `vort flow`, as given."""
    out = []
    for name, value, _ in _FLOW_OPTIONS:
        given = getattr(args, name[2:].replace("-", "_"))
        if value and given is not None:
            out += [name, given]
        elif not value and given:
            out.append(name)
    return out


def _record_options(args):
    """What shapes the outputs, defaults filled in, numbers as numbers."""
    options = {}
    for name, value, default in _FLOW_OPTIONS:
        given = getattr(args, name[2:].replace("-", "_"))
        if value:
            options[name] = _record_value(default if given is None else given)
        else:
            options[name] = bool(given)
    for name in _SELECTION:
        options[name] = getattr(args, name[2:].replace("-", "_"))
    options["--pack"] = args.pack
    return options


def _record_value(text):
    try:
        return repr(float(np.float32(float(text))))
    except ValueError:
        return text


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
    seen = {}
    for i in inputs:
        target = os.path.normpath(os.path.join(state.out, i.name))
        if target in seen:
            raise UsageError(f"'{seen[target].given}' and '{i.given}' would both go to "
                             f"{target}; nothing is written")
        seen[target] = i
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

    def agree(self, options, overwrite, write=True):
        """Refuses other options than OUT's unless `overwrite` (then its records go)."""
        from ._dask import write_text

        self.options = options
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
                earlier[name] = _record_value(default)
        if earlier is not None and earlier != options:
            if not overwrite:
                for name in sorted(set(options) | set(earlier), key=str):
                    if earlier.get(name) != options.get(name):
                        raise UsageError(
                            f"{self.out} holds outputs made "
                            f"{_option_text(name, earlier.get(name))}, and this run asks for "
                            f"outputs {_option_text(name, options.get(name))} "
                            "(--overwrite computes them again)"
                        )
            if write:
                # The archives of a packed OUT go when the new options do not pack.
                records = os.path.join(self.root, "records")
                for folder, _, names in os.walk(records):
                    if "packed.json" in names:
                        self.packed_before.add(os.path.relpath(folder, records))
                shutil.rmtree(records, ignore_errors=True)
                shutil.rmtree(os.path.join(self.root, "parts"), ignore_errors=True)
        if not write:
            return
        os.makedirs(self.root, exist_ok=True)
        if earlier != options:
            write_text(path, json.dumps(options, sort_keys=True, indent=1) + "\n")
        # Staging folders of runs that died (this one holds OUT).
        shutil.rmtree(os.path.join(self.root, "staging"), ignore_errors=True)

    def tidy(self):
        """Removes the staging folder and the emptied folders of packed parts."""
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
                continue
            if isinstance(record.get("files"), dict):
                i.written.update(n for n in record["files"] if isinstance(n, str) and
                                 os.path.basename(n) == n)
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
        stems = _stems(i, self._args)
        folders = [os.path.join(self.out, i.name)]
        if self.pack:
            folders.append(self.target(i))
        expected = set(trust.pair_names("", self.options))
        frame_stems = _stems(i, self._args, frames=True)
        for folder in folders:
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            keep = not i.changed and not (self.pack and folder == folders[0])
            for name in names:
                path = os.path.join(folder, name)
                ours = name in i.written or trust.is_ours(name, stems, i.kind == "video",
                                                          frame_stems)
                if not ours or not os.path.isfile(path):
                    continue
                if keep and any(name.endswith(e) and name[: len(name) - len(e)] in stems
                                for e in expected):
                    continue
                if keep and any(name == trust.frame_name(stem, self.options)
                                for stem in trust.frame_stems_of_name(name)
                                if stem in frame_stems):
                    continue
                os.remove(path)
        packed = os.path.exists(self.packed_record(i)) or i.name in self.packed_before
        if (i.changed or not self.pack) and packed and os.path.isfile(self.archive(i)):
            os.remove(self.archive(i))
            if os.path.exists(self.packed_record(i)):
                os.remove(self.packed_record(i))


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
    return f"with {name}" if value is True else f"with {name} {value}"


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


def _say(line):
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


def _run(args, state, inputs, flow_arguments, client, out, start, work):
    failed = []
    for i in inputs:
        _inspect(i, args)
        if not i.error:
            target = os.path.join(state.out, i.name)
            if os.path.lexists(target) and not os.path.isdir(target):
                i.error = f"its output folder {target} is taken by a file"
        if not i.error:
            try:
                i.identity = trust.identity(i.kind, i.path, i.frames, i.heads)
            except OSError as error:
                i.error = error.strerror or str(error)
        i.heads = {}
        if i.error:
            _say(f"{i.given}: {i.error}")
            failed.append(i)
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
            out.write(f"{i.given}: {i.pairs} pairs, {before[i.name]} done, {state_text}\n")
        out.write(f"{len(good)} inputs, {done_before} pairs done, {total} to compute\n")
        return 1 if failed else 0

    packing = [i for i in good if args.pack and i.name not in packed]
    progress = Progress(PROGRAM, total, unit="pairs", rate=True)
    computed = 0
    skipped = sum(1 for i in good if before[i.name] == i.pairs and i not in packing)
    if total or packing:
        os.makedirs(state.staging, exist_ok=True)
        cluster = Cluster(client, args.scheduler, args.workers, dashboard=True)
        with cluster as dask:
            if cluster.link:
                _say(f"dashboard at {cluster.link}")
            computed = _compute(dask, cluster, state, good, packing, flow_arguments, progress,
                                failed, work, args)
        state.tidy()
    for i in good:
        if i.learned and i not in failed:
            _say(f"{i.given}: {i.end} frames decoded, the container said {i.said}")
    _preview.finish(state, inputs, failed,
                    lambda i: [_chunk(i, k, args.chunk) for k in range(0, i.pairs, args.chunk)],
                    flow_arguments, args, _say)

    seconds = time.monotonic() - start
    rate = computed / seconds if seconds > 0 else 0.0
    done = len(good) - len([i for i in failed if i in good])
    frames = f" with {_frames_now(good)} frames" if args.frames else ""
    out.write(
        f"{done} inputs done ({skipped} skipped as done before), {len(failed)} failed; "
        f"{done_before} pairs done before, {computed} computed now{frames} in {seconds:.1f} s "
        f"({rate:.3g} pairs/s)\n"
    )
    if failed:
        out.write("failed: " + ", ".join(i.given for i in failed) + "\n")
    out.flush()
    return 1 if failed else 0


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


def _compute(dask, cluster, state, good, packing, flow_arguments, progress, failed, work,
             args):
    """Sends the chunks as results come in, and each input's archive once its chunks are
    done; returns the number of pairs computed."""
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
        progress.clear()
        _say(f"{i.given}: {reason}")
        failed.append(i)
        runner.cancel(keys[i.name])

    def pack_task(i):
        key = f"vort-pack-{state.run_id}-{next(serial)}"
        keys[i.name].append(key)
        arguments = (state.target(i), state.archive(i), state.packed_record(i),
                     {"identity": i.identity})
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
            if i in packing and i not in failed and in_flight[i.name] == 0:
                yield i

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
        if sent[i.name] and in_flight[i.name] == 0 and i in packing and i not in failed:
            runner.submit([pack_task(i)])
        send(1)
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
