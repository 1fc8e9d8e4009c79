"""The vort command as a person at a terminal sees it: the progress line of `vort flow --video`
(AVI, whose container gives no count, and MP4) and of `vort tracks`, on a pseudo-terminal;
a preview into a FIFO that nobody reads yet; the exact rate of a 30000/1001 clip's preview
in every container.

Clips of 6 frames of 56 x 40 (conftest.make_clip), made by the ffmpeg program."""

import os
import pty
import re
import select
import shutil
import subprocess
import time

import pytest
from conftest import make_clip

COMMAND = os.environ.get("VORT_COMMAND", "")
WAIT = 120


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    from vort import _vort

    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")
    if not _vort.video_available() or shutil.which("ffmpeg") is None:
        pytest.skip("no video support in this build, or no ffmpeg program (Debian ffmpeg)")
    root = tmp_path_factory.mktemp("clips")
    make_clip(root / "frames", 6, 4)
    for name, codec in (("clip.avi", ["-c:v", "mpeg4"]),
                        ("clip.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p"]),
                        ("clip.flv", ["-c:v", "flv1"])):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30000/1001",
                        "-i", str(root / "frames/f%03d.ppm"), *codec, str(root / name)],
                       check=True, timeout=WAIT)
    return root


def on_terminal(arguments, folder):
    """(status, the lines of standard error) of a run whose standard error is a terminal;
    a line rewritten in place counts as one line per writing."""
    main, side = pty.openpty()
    process = subprocess.Popen([COMMAND, *arguments], cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=side)
    os.close(side)
    text = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        text += chunk
    os.close(main)
    status = process.wait(timeout=WAIT)
    lines = [line.strip() for line in re.split(r"[\r\n]+", text.decode()) if line.strip()]
    return status, lines


# (command line, pairs, whether the total is known from the first line)
RUNS = [
    (["flow", "--video", "clip.avi", "-o", "a1"], 5, False),
    (["flow", "--video", "clip.avi", "-o", "a2", "--count", "4"], 3, True),
    (["flow", "--video", "clip.avi", "-o", "a3", "--count", "40"], 5, True),
    (["flow", "--video", "clip.mp4", "-o", "m1"], 5, True),
    (["flow", "--video", "clip.mp4", "-o", "m2", "--start", "2", "--count", "3"], 2, True),
    (["tracks", "--video", "clip.avi", "-o", "t1.txt"], 5, False),
    (["tracks", "--video", "clip.mp4", "-o", "t2.txt", "--count", "5"], 4, True),
]


@pytest.mark.parametrize("arguments,pairs,known", RUNS, ids=lambda v: " ".join(v)
                         if isinstance(v, list) else None)
def test_progress_counts_the_pairs_and_ends_on_the_total(clips, arguments, pairs, known):
    status, lines = on_terminal(arguments, clips)
    assert status == 0, lines
    progress = [re.match(r"vort: pair (\d+)(?: of (\d+))?, \d+:\d\d elapsed(.*)$", line)
                for line in lines]
    assert all(progress), lines
    numbers = [int(m.group(1)) for m in progress]
    totals = {m.group(2) for m in progress if m.group(2)}
    assert max(numbers) == pairs and numbers == sorted(numbers), lines
    # --count bounds the total from the start (a video may hold fewer frames: then the end,
    # read ahead of the pairs, corrects it before the last pair).
    assert (progress[0].group(2) is not None) == known, lines
    assert totals <= {str(pairs), "39"}, lines
    assert re.fullmatch(rf"vort: pair {pairs} of {pairs}, \d+:\d\d elapsed, done", lines[-1])
    assert sum("done" in line for line in lines) == 1, lines
    assert all("left" in m.group(3) for m in progress[1:-1] if m.group(2)), lines


def test_no_progress_when_standard_error_is_not_a_terminal(clips):
    for arguments in (["flow", "--video", "clip.avi", "-o", "q1", "--count", "3"],
                      ["tracks", "--video", "clip.avi", "-o", "q2.txt", "--count", "3"]):
        done = subprocess.run([COMMAND, *arguments], cwd=clips, capture_output=True,
                              timeout=WAIT)
        assert (done.returncode, done.stderr) == (0, b"")


def test_a_preview_fifo_without_a_reader_says_that_the_run_waits(clips):
    """The run says so at once, then writes WebM into the FIFO once something reads it."""
    fifo = clips / "preview.mp4"
    os.mkfifo(fifo)
    process = subprocess.Popen([COMMAND, "flow", "--video", "clip.mp4", "-o", "f1", "--count",
                                "3", "--preview", fifo.name],
                               cwd=clips, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([process.stderr], [], [], 30)
        assert ready, "no line within 30 s"
        line = process.stderr.readline().decode()
        assert line == ("vort: preview.mp4: a FIFO that no program reads yet; "
                        "waiting for a reader\n")
        time.sleep(0.2)
        assert process.poll() is None  # still waiting
        with open(fifo, "rb") as reader:
            data = reader.read()
        assert process.wait(timeout=WAIT) == 0
        assert process.stderr.read() == b""
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert data[:4] == b"\x1a\x45\xdf\xa3"  # EBML: WebM, whatever the name says


def test_the_preview_of_a_ntsc_rate_clip_has_that_rate_exactly(clips):
    """FLV keeps milliseconds: its average rate is 989/33 and its base rate 30/1."""
    if shutil.which("ffprobe") is None:
        pytest.skip("no ffprobe program (Debian ffmpeg)")
    for clip in ("clip.avi", "clip.mp4", "clip.flv"):
        subprocess.run([COMMAND, "flow", "--quiet", "--video", clip, "-o", "r_" + clip,
                        "--preview", "r_" + clip + ".mp4"], cwd=clips, check=True, timeout=WAIT)
        rate = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                               "stream=avg_frame_rate", "-of", "csv=p=0",
                               str(clips / ("r_" + clip + ".mp4"))],
                              capture_output=True, text=True, check=True).stdout.strip()
        assert rate == "30000/1001", clip
