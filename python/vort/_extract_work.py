"""The work a Dask worker does for vort.extract: a chunk of pairs, or an input's archive.

A chunk runs the vort command's own sequence code in the worker's process
(one thread) with its outputs in a staging folder of its own; once the
command has succeeded, each file is renamed into its final folder (one file
system, so each name appears whole or not at all) and then the chunk's record
is written, also whole, with the pairs written (a video may end before the
chunk does: then the record also keeps the frame count the video decoded to).
A worker that dies part-way leaves a staging folder
and perhaps some final files without a record: the next run removes the one
and computes the chunk again, replacing the others.
"""

import json
import os
import re
import shutil
import uuid
import zipfile

from ._dask import write_text
from ._files import _write_whole

__all__ = ["run_chunk", "pack"]


def _first_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    # The command's failure is its last line; warnings may come before it.
    line = lines[-1] if lines else "failed without a message"
    return line[len("vort: ") :] if line.startswith("vort: ") else line


# The command's --verbose line: the reach as the frames resolved it.
_REACH = re.compile(r"^vort: reach (\d+)", re.MULTILINE)

# The command's line when a video ends before its container's count.
_ENDED = re.compile(r"(\d+) frames decoded, the container said \d+")
# Its line for the pairs whose flows keep the camera's motion (--camera remove).
_CAMERA_KEPT = re.compile(r"(\d+) of \d+ pairs keep the camera's motion")


def run_chunk(arguments, staging_root, target, record_path, record, pair_names, checks=()):
    """Computes a chunk: `arguments` follow "vort flow" (the sequence and its options, without
    an output folder); `pair_names` are the files of each of its pairs; `checks` are
    (kind, path, fingerprint) of its inputs as the run found them at its start, compared
    once the command is done (an input changed meanwhile gave flows of other content: none
    is kept). Returns (True, pairs written, the video's frame count when it ended within or
    before the chunk, else None, pairs whose flows keep the camera's motion) or (False, the
    failure's line, naming outputs where they go and the input once)."""
    from . import _extract_state as trust
    from . import _vort

    staging = os.path.join(staging_root, uuid.uuid4().hex)
    try:
        os.makedirs(staging)
        status, text = _vort.run_command(
            ["flow", "--quiet", "--verbose", "--threads", "1", "-o", os.fsencode(staging)]
            + list(arguments)
        )
        reach = _REACH.search(text)
        ended = _ENDED.search(text)
        end = int(ended.group(1)) if ended else None
        present = set(os.listdir(staging))
        if status != 0:
            line = _first_line(text)
            if end is None or not _ENDED.search(line) or present:
                return False, _named(line, staging, target, arguments)
        # The pairs written: the first ones whose files are all there (a video may end).
        written, expected = 0, set()
        for names in pair_names:
            if not set(names) <= present:
                break
            written += 1
            expected.update(names)
        if present != expected:
            return False, f"{target}: the command wrote other files than its pairs name"
        for kind, path, fingerprint in checks:
            try:
                same = trust.mark(kind, path) == fingerprint
            except OSError:
                same = False
            if not same:
                place = "" if kind == "video" else f"{path}: "
                return False, (f"{place}changed during the run; its flows are not kept "
                               "(run the command again to compute it anew)")
        os.makedirs(target, exist_ok=True)
        files = {name: os.path.getsize(os.path.join(staging, name)) for name in sorted(present)}
        os.makedirs(os.path.dirname(record_path), exist_ok=True)
        # The names are recorded before they appear in `target`: a chunk stopped while moving
        # them leaves a record that says they are this program's (and not done).
        record = dict(record, files=files, written=written)
        if reach:
            # The reach the frames resolved (--reach auto: from their size).
            record["reach"] = int(reach.group(1))
        if end is not None:
            record["end"] = end
        kept = _CAMERA_KEPT.search(text)
        kept = int(kept.group(1)) if kept else 0
        if kept:
            record["camera_kept"] = kept
        write_text(record_path, json.dumps(dict(record, pending=True), sort_keys=True) + "\n")
        for name in files:
            os.replace(os.path.join(staging, name), os.path.join(target, name))
        write_text(record_path, json.dumps(record, sort_keys=True) + "\n")
        return True, written, end, kept
    except OSError as error:
        name = error.filename if error.filename is not None else target
        return False, _named(f"{os.fsdecode(name)}: {error.strerror or error}", staging, target,
                             arguments)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _named(line, staging, target, arguments):
    """A failure's line as the user knows the files: an output by its place in OUT, not in
    staging; the input's path not repeated (the client names the input)."""
    line = line.replace(staging + os.sep, target + os.sep).replace(staging, target)
    if "--video" in arguments:
        video = os.fsdecode(arguments[arguments.index("--video") + 1]) + ": "
        if line.startswith(video):
            line = line[len(video) :]
    return line


def pack(parts, archive, record_path, identity):
    """Stores the files of the folder `parts` in the zip file `archive` (uncompressed, members
    named as the files, in name order), writes its record, then removes `parts`."""
    names = sorted(os.listdir(parts))

    def write(file):
        with zipfile.ZipFile(file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive_file:
            for name in names:
                archive_file.write(os.path.join(parts, name), arcname=name)

    os.makedirs(os.path.dirname(archive) or ".", exist_ok=True)
    _write_whole(archive, write)
    record = dict(identity, archive=os.path.basename(archive), size=os.path.getsize(archive))
    write_text(record_path, json.dumps(record, sort_keys=True) + "\n")
    shutil.rmtree(parts, ignore_errors=True)
    return len(names)
