"""Peak memory of every door on one 640 x 480 pair, against the single-pair program's peak on
the same pixels. Each run is a child process measured alone (/usr/bin/time), so the bound is a
ratio of two measurements of this machine, not a number of megabytes.

A door may exceed the program only by what it holds besides the pair: the video door the
decoder (its libraries and the frames it decodes ahead, measured as `vort frames` on the
same video), the Python door the interpreter with its modules and frames (the same script
without the flow)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import vort
from conftest import _tool, python_env, texture

WIDTH, HEIGHT = 640, 480
BOUND = 1.05
TIME = "/usr/bin/time"

# Settings every door is checked with: the options of `vort flow` and the keyword
# arguments of vort.flow that select them (the program has only its defaults).
SETTINGS = {
    "default": ([], {}),
}

FLOW_SCRIPT = """
import json
import sys
import vort
first, second = vort.read_image(sys.argv[1]), vort.read_image(sys.argv[2])
if len(sys.argv) > 3:
    vort.write_flo(sys.argv[3], vort.flow(first, second, **json.loads(sys.argv[4])))
"""


def peak_kib(command, cwd=None, env=None):
    """Peak resident memory of `command` run to success, in KiB. /usr/bin/time starts it: a
    child forked from this process would count this process's pages as its own."""
    if not os.access(TIME, os.X_OK):
        pytest.skip(f"no {TIME} (Debian package time)")
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run([TIME, "-f", "%M", "-o", report.name, *command], cwd=cwd, env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(report.read().split()[-1])


@pytest.fixture(scope="module")
def pair(tmp_path_factory, program):
    """Frames frame10.ppm and frame11.ppm (a colour texture moved by (3, 2) pixels), the
    program's flow frame10VORT.flo and its peak memory."""
    folder = tmp_path_factory.mktemp("memory")
    base = np.concatenate([texture(WIDTH + 3, HEIGHT + 2, seed)[..., :1] for seed in (1, 2, 3)],
                          axis=2)
    vort.write_ppm(str(folder / "frame10.ppm"), base[2:, 3:])
    vort.write_ppm(str(folder / "frame11.ppm"), base[:HEIGHT, :WIDTH])
    reference = peak_kib([program, "frame10.ppm", "frame11.ppm"], cwd=folder)
    return folder, reference


@pytest.fixture(scope="module")
def video(pair):
    """The pair as a lossless video (the same pixels) and what decoding it alone costs."""
    folder, _ = pair
    if not vort._vort.video_available() or shutil.which("ffmpeg") is None:
        pytest.skip("no video support in this build, or no ffmpeg program")
    clip = folder / "pair.mkv"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "25", "-start_number",
                    "10", "-i", str(folder / "frame%02d.ppm"), "-c:v", "ffv1", "-pix_fmt", "gbrp",
                    str(clip)], check=True)
    command = _tool("VORT_COMMAND")
    decoding = peak_kib([command, "frames", str(clip), "-o", str(folder / "decoded")])
    start = peak_kib([command, "--version"])
    return clip, decoding - start


def run_door(door, options, keywords, folder, clip):
    """Runs `door` on the pair; returns (peak KiB, the flow file it wrote)."""
    command = _tool("VORT_COMMAND")
    out = folder / door
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    frames = [str(folder / "frame10.ppm"), str(folder / "frame11.ppm")]
    arguments = {"pair": [*frames, "-o", str(out / "frame10.flo")],
                 "sequence": ["--sequence", *frames, "-o", str(out)],
                 "video": ["--video", str(clip), "-o", str(out)]}
    if door in arguments:
        written = out / ("frame_000001.flo" if door == "video" else "frame10.flo")
        return peak_kib([command, "flow", *arguments[door], *options]), written
    python = [sys.executable, "-c", FLOW_SCRIPT, *frames]
    bare = peak_kib(python, env=python_env())
    flow = peak_kib(python + [str(out / "f.flo"), json.dumps(keywords)], env=python_env())
    return flow - bare, out / "f.flo"


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("door", ["pair", "sequence", "video", "python"])
def test_every_door_peaks_within_the_single_pair_programs_memory(pair, door, setting, request):
    folder, reference = pair
    clip, allowance = request.getfixturevalue("video") if door == "video" else (None, 0)
    options, keywords = SETTINGS[setting]
    peak, written = run_door(door, options, keywords, folder, clip)
    if setting == "default":
        assert written.read_bytes() == (folder / "frame10VORT.flo").read_bytes()
    assert peak - allowance <= BOUND * reference, (
        f"{door}: {peak / 1024:.1f} MB (less {allowance / 1024:.1f} MB beside the pair) against "
        f"the program's {reference / 1024:.1f} MB")
