"""The work a Dask worker does for vort.extract: a chunk of pairs, or an input's archive.

A chunk runs the vort command's own sequence code in the worker's process
(one thread) with its outputs in a staging folder of its own; once the
command has succeeded, each file is renamed into its final folder (one file
system, so each name appears whole or not at all) and then the chunk's record
is written, also whole. A worker that dies part-way leaves a staging folder
and perhaps some final files without a record: the next run removes the one
and computes the chunk again, replacing the others.
"""

import json
import os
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


def run_chunk(arguments, staging_root, target, record_path, record):
    """Computes a chunk: `arguments` follow "vort flow" (the sequence and its options, without
    an output folder). Returns (True, number of files) or (False, the failure's line)."""
    from . import _vort

    staging = os.path.join(staging_root, uuid.uuid4().hex)
    os.makedirs(staging)
    try:
        status, text = _vort.run_command(
            ["flow", "--quiet", "--threads", "1", "-o", staging] + list(arguments)
        )
        if status != 0:
            return False, _first_line(text)
        os.makedirs(target, exist_ok=True)
        files = {}
        for name in sorted(os.listdir(staging)):
            files[name] = os.path.getsize(os.path.join(staging, name))
            os.replace(os.path.join(staging, name), os.path.join(target, name))
        os.makedirs(os.path.dirname(record_path), exist_ok=True)
        write_text(record_path, json.dumps(dict(record, files=files), sort_keys=True) + "\n")
        return True, len(files)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def pack(parts, archive, record_path):
    """Stores the files of the folder `parts` in the zip file `archive` (uncompressed, members
    named as the files, in name order), writes its record, then removes `parts`."""
    names = sorted(os.listdir(parts))

    def write(file):
        with zipfile.ZipFile(file, "w", zipfile.ZIP_STORED, allowZip64=True) as archive_file:
            for name in names:
                archive_file.write(os.path.join(parts, name), arcname=name)

    os.makedirs(os.path.dirname(archive) or ".", exist_ok=True)
    _write_whole(archive, write)
    record = {"archive": os.path.basename(archive), "size": os.path.getsize(archive)}
    write_text(record_path, json.dumps(record, sort_keys=True) + "\n")
    shutil.rmtree(parts, ignore_errors=True)
    return len(names)
