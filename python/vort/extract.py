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

An input is cut into chunks of consecutive pairs. A worker computes a chunk
by running the vort command's own code on the chunk's frames (a video's
chunk as a stretch of the video, from its own frame numbers), so
the files have the bytes one `vort flow` run on the whole input writes (a
frame serves the pairs on either side of it, which split runs repeat at the
chunk's ends only). A chunk is done when its record in OUT/.vort-extract/
(options and file sizes) matches the files; a run computes only the chunks
that are not, and refuses to add to OUT with other options than those it was
made with unless --overwrite.
"""

import argparse
import json
import os
import shutil
import sys
import time
import uuid
from dataclasses import dataclass, field

import numpy as np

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
    ("--backward", False, False),
    ("--pictures", False, False),
    ("--consistency", False, False),
    ("--format", True, "flo"),
    ("--bound", True, "20"),
]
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
    pairs: int = 0
    error: str = ""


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
            text = default if given is None else given
            try:
                options[name] = repr(float(np.float32(float(text))))
            except ValueError:
                options[name] = text
        else:
            options[name] = bool(given)
    for name in _SELECTION:
        options[name] = getattr(args, name[2:].replace("-", "_"))
    options["--pack"] = args.pack
    return options


def _check_flow_options(arguments):
    """The command's own parser judges the options: a usage error names the option."""
    from . import _vort

    status, text = _vort.run_command(["flow", "--sequence"] + arguments)
    line = text.strip().splitlines()[0] if text.strip() else ""
    if status == 2 and "needs two or more frames" not in line:
        reason = line[len("vort flow: ") :] if line.startswith("vort flow: ") else line
        raise UsageError(reason.split("; see 'vort flow --help'")[0])


def _is_frame(path):
    try:
        with open(path, "rb") as stream:
            head = stream.read(8)
    except OSError:
        return False
    return head.startswith(_FRAME_MAGIC)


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


def _inspect(i, args):
    """Frames and pair count of an input, or its error; every frame file is opened and the
    first is decoded (its size)."""
    import vort

    if not os.path.exists(i.path):
        i.error = "No such file or directory"
        return
    if i.kind == "video":
        try:
            info = vort.video_info(i.path, size=_size_of(args), short_side=args.short_side)
        except (OSError, ValueError) as error:
            i.error = _reason(error, i.path)
            return
        numbers = range(args.start, info.frames + 1, args.step)[: args.count]
        i.pairs = max(len(numbers) - 1, 0)
        if i.pairs == 0:
            i.error = f"holds {info.frames} frames; no pair from frame {args.start} on"
        return
    try:
        names = sorted(os.listdir(i.path))
    except OSError as error:
        i.error = error.strerror or str(error)
        return
    frames = [os.path.join(i.path, n) for n in names]
    frames = [f for f in frames if os.path.isfile(f) and _is_frame(f)]
    selected = frames[args.start - 1 :: args.step][: args.count]
    if len(selected) < 2:
        i.error = f"holds {len(frames)} frames; no pair from frame {args.start} on"
        return
    try:
        vort.read_image(selected[0])
    except (OSError, ValueError) as error:
        i.error = _reason(error, selected[0])
        return
    i.frames, i.pairs = selected, len(selected) - 1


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
    pairs: int

    @property
    def record(self):
        return f"{self.first:09d}+{self.pairs}.json"


class State:
    """OUT/.vort-extract: the options of OUT, chunk records, staging folders, packed parts."""

    def __init__(self, out, pack):
        self.out, self.pack = out, pack
        self.root = os.path.join(out, STATE)

    def target(self, i):
        """Where a chunk's files go: the input's folder, or its parts while packing."""
        if self.pack:
            return os.path.join(self.root, "parts", i.name)
        return os.path.join(self.out, i.name)

    def record_path(self, chunk):
        return os.path.join(self.root, "records", chunk.input.name, chunk.record)

    def archive(self, i):
        return os.path.join(self.out, i.name + ".zip")

    def packed_record(self, i):
        return os.path.join(self.root, "records", i.name, "packed.json")

    @property
    def staging(self):
        return os.path.join(self.root, "staging")

    def agree(self, options, overwrite):
        """Refuses other options than OUT's unless `overwrite` (then its records go)."""
        from ._dask import write_text

        path = os.path.join(self.root, "options.json")
        try:
            with open(path, encoding="utf-8") as stream:
                earlier = json.load(stream)
        except FileNotFoundError:
            earlier = None
        except (OSError, ValueError):
            earlier = {}
        if earlier is not None and earlier != options:
            if not overwrite:
                for name in sorted(set(options) | set(earlier)):
                    if earlier.get(name) != options.get(name):
                        raise UsageError(
                            f"{self.out} was made with {_option_text(name, earlier.get(name))}, "
                            f"not {_option_text(name, options.get(name))} "
                            "(--overwrite computes it again)"
                        )
            shutil.rmtree(os.path.join(self.root, "records"), ignore_errors=True)
            shutil.rmtree(os.path.join(self.root, "parts"), ignore_errors=True)
        os.makedirs(self.root, exist_ok=True)
        if earlier != options:
            write_text(path, json.dumps(options, sort_keys=True, indent=1) + "\n")
        # Staging folders of runs that were killed.
        shutil.rmtree(self.staging, ignore_errors=True)

    def tidy(self):
        """Removes the staging folder and the emptied folders of packed parts."""
        shutil.rmtree(self.staging, ignore_errors=True)
        parts = os.path.join(self.root, "parts")
        for folder, _, _ in sorted(os.walk(parts), reverse=True):
            try:
                os.rmdir(folder)
            except OSError:
                pass

    def chunk_done(self, chunk):
        try:
            with open(self.record_path(chunk), encoding="utf-8") as stream:
                files = json.load(stream)["files"]
            target = self.target(chunk.input)
            return all(os.path.getsize(os.path.join(target, n)) == s for n, s in files.items())
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            return False

    def packed(self, i):
        try:
            with open(self.packed_record(i), encoding="utf-8") as stream:
                size = json.load(stream)["size"]
            return os.path.getsize(self.archive(i)) == size
        except (OSError, ValueError, KeyError, TypeError):
            return False


def _option_text(name, value):
    if value is None or value is False:
        return f"no {name}"
    return name if value is True else f"{name} {value}"


def _chunks(i, size):
    return [Chunk(i, first, min(size, i.pairs - first)) for first in range(0, i.pairs, size)]


def _chunk_arguments(chunk, flow_arguments, args):
    """`vort flow` arguments of a chunk: its frames, or its stretch of the video (numbered as
    in the whole video, so its files have the names and bytes of one run on the whole)."""
    i = chunk.input
    if i.kind == "video":
        resize = ["--size", args.size] if args.size else []
        resize += ["--short-side", str(args.short_side)] if args.short_side else []
        first = args.start + chunk.first * args.step
        return ["--video", i.path, "--start", str(first), "--step", str(args.step),
                "--count", str(chunk.pairs + 1)] + resize + flow_arguments
    frames = i.frames[chunk.first : chunk.first + chunk.pairs + 1]
    return ["--sequence"] + flow_arguments + ["--"] + frames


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
    state = State(args.output, args.pack)
    for i in inputs:
        if i.kind == "folder":
            check_outputs([("input", i.path)], [("output folder", args.output)])
    state.agree(_record_options(args), args.overwrite)

    failed = []
    for i in inputs:
        _inspect(i, args)
        if i.error:
            _say(f"{i.given}: {i.error}")
            failed.append(i)
    good = [i for i in inputs if not i.error]

    todo, before = {}, {}
    for i in good:
        if args.pack and state.packed(i):
            todo[i.name], before[i.name] = [], i.pairs
            continue
        chunks = _chunks(i, args.chunk)
        todo[i.name] = [c for c in chunks if not state.chunk_done(c)]
        before[i.name] = i.pairs - sum(c.pairs for c in todo[i.name])
    total = sum(c.pairs for chunks in todo.values() for c in chunks)
    done_before = sum(before.values())

    if args.list_only:
        for i in good:
            left = i.pairs - before[i.name]
            state_text = "done" if not left else f"{left} to compute"
            out.write(f"{i.given}: {i.pairs} pairs, {before[i.name]} done, {state_text}\n")
        out.write(f"{len(good)} inputs, {done_before} pairs done, {total} to compute\n")
        return 1 if failed else 0

    packing = [i for i in good if args.pack and not state.packed(i)]
    progress = Progress(PROGRAM, total, unit="pairs", rate=True)
    computed = 0
    skipped = sum(1 for i in good if not todo[i.name] and i not in packing)
    run_id = uuid.uuid4().hex[:12]
    if total or packing:
        os.makedirs(state.staging, exist_ok=True)
        cluster = Cluster(client, args.scheduler, args.workers, dashboard=True)
        with cluster as dask:
            if cluster.link:
                _say(f"dashboard at {cluster.link}")
            computed = _compute(dask, cluster, state, good, todo, packing, flow_arguments,
                                progress, failed, run_id, work, args)
        state.tidy()

    seconds = time.monotonic() - start
    rate = computed / seconds if seconds > 0 else 0.0
    done = len(good) - len([i for i in failed if i in good])
    out.write(
        f"{done} inputs done ({skipped} skipped as done before), {len(failed)} failed; "
        f"{done_before} pairs done before, {computed} computed now in {seconds:.1f} s "
        f"({rate:.3g} pairs/s)\n"
    )
    if failed:
        out.write("failed: " + ", ".join(i.given for i in failed) + "\n")
    out.flush()
    return 1 if failed else 0


def _compute(dask, cluster, state, good, todo, packing, flow_arguments, progress, failed,
             run_id, work, args):
    """Sends every chunk, and each input's archive once its chunks are done; returns the
    number of pairs computed."""
    left = {i.name: len(todo[i.name]) for i in good}
    keys = {i.name: [] for i in good}
    computed = 0

    def on_error(context, error):
        kind, item = context
        i = item.input if kind == "chunk" else item
        reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        fail(i, reason)
        return None

    def fail(i, reason):
        if i in failed:
            return
        progress.clear()
        _say(f"{i.given}: {reason}")
        failed.append(i)
        runner.cancel(keys[i.name])

    def pack_task(i):
        key = f"vort-pack-{run_id}-{i.name}"
        keys[i.name].append(key)
        arguments = (state.target(i), state.archive(i), state.packed_record(i))
        return (key, work.pack, arguments, ("pack", i))

    runner = Tasks(dask, progress, on_error, cluster.address)
    tasks = []
    for i in good:
        for n, chunk in enumerate(todo[i.name]):
            key = f"vort-chunk-{run_id}-{i.name}-{chunk.first}"
            keys[i.name].append(key)
            record = {"input": i.given, "first": chunk.first, "pairs": chunk.pairs}
            arguments = (
                _chunk_arguments(chunk, flow_arguments, args),
                state.staging,
                state.target(i),
                state.record_path(chunk),
                record,
            )
            tasks.append((key, work.run_chunk, arguments, ("chunk", chunk)))
    tasks += [pack_task(i) for i in packing if not todo[i.name]]
    runner.submit(tasks)
    for (kind, item), result in runner.results():
        if kind == "pack":
            continue
        i = item.input
        ok, detail = result
        if not ok:
            fail(i, detail)
            continue
        computed += item.pairs
        progress.step(item.pairs)
        left[i.name] -= 1
        if left[i.name] == 0 and i in packing and i not in failed:
            runner.submit([pack_task(i)])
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
