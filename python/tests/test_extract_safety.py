"""python3 -m vort.extract left running unattended: what it may trust, touch and report.

Videos that end before their container's count (a stream-copy trim's edit list, a frame
count made enormous), outputs that would land on inputs, two runs on one OUT, inputs
changed between runs, files of other options, damaged records, names that are not UTF-8,
and the one-line messages. The frames are small, so each run is mostly the cluster's
own time; one local cluster of two workers serves every run made in this process.
"""

import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import zipfile

import pytest

pytest.importorskip("distributed", reason="python3 -m vort.extract needs python3-distributed")
import vort  # noqa: E402
from conftest import make_clip, python_env  # noqa: E402
from vort import _preview, extract  # noqa: E402

COMMAND = os.environ.get("VORT_COMMAND", "")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
WAIT = 120
STATE = extract.STATE


@pytest.fixture(scope="module")
def client(two_worker_client):
    return two_worker_client


def run(argv, client, capsys):
    # Paths as Python passes names that are not UTF-8: surrogate-escaped str.
    argv = [os.fsdecode(a) if isinstance(a, (bytes, os.PathLike)) else str(a) for a in argv]
    status = extract.main(argv, client=client)
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def command(argv, **kwargs):
    return subprocess.run([PYTHON, "-m", "vort.extract", *map(str, argv)], capture_output=True,
                          text=True, env=python_env(), timeout=WAIT, **kwargs)


def files(folder):
    """{relative path: bytes} below `folder`, the records left out."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and STATE not in p.parts}


def recorded(out):
    """{relative path: size} of the files the chunk records name."""
    import json

    names = {}
    for record in (out / STATE / "records").rglob("0*.json"):
        folder = record.parent.relative_to(out / STATE / "records")
        for name, size in json.loads(record.read_text())["files"].items():
            names[str(folder / name)] = size
    return names


def counts(text):
    match = re.search(r"(\d+) pairs done before, (\d+) computed now", text)
    return int(match.group(1)), int(match.group(2))


def reference(tmp_path, name, *argv):
    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")
    out = tmp_path / "reference" / name
    argv = [a if isinstance(a, bytes) else str(a) for a in argv]
    done = subprocess.run([COMMAND, "flow", *argv, "--threads", "1", "--quiet", "-o", str(out)],
                          capture_output=True, text=True, timeout=WAIT)
    return out, done


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """A 40-frame H.264 MP4; its stream-copy trim, whose edit list leaves fewer frames than
    its sample table counts; the same with a count of 2**31 - 1 in its time-to-sample
    table; and a copy cut in the middle of its frames (faststart: the index comes first)."""
    from vort import _vort

    if not _vort.video_available() or shutil.which("ffmpeg") is None:
        pytest.skip("no video support in this build, or no ffmpeg program")
    root = tmp_path_factory.mktemp("videos")

    def ffmpeg(*argv):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, argv)], check=True,
                       stdin=subprocess.DEVNULL)

    source = ["-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "40", "-c:v",
              "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"]
    ffmpeg(*source, root / "full.mp4")
    ffmpeg("-ss", "0.3", "-i", root / "full.mp4", "-c", "copy", root / "trim.mp4")
    data = bytearray((root / "full.mp4").read_bytes())
    at = data.find(b"stts")
    assert struct.unpack(">I", data[at + 8 : at + 12])[0] == 1  # one entry: (count, duration)
    data[at + 12 : at + 16] = struct.pack(">I", 2**31 - 1)
    (root / "bomb.mp4").write_bytes(bytes(data))
    ffmpeg(*source, "-movflags", "+faststart", root / "whole.mp4")
    whole = (root / "whole.mp4").read_bytes()
    (root / "cut.mp4").write_bytes(whole[: len(whole) * 2 // 3])
    return root


def decoded(video):
    return sum(1 for _ in vort.read_video(video))


def test_a_video_that_ends_before_its_count_is_written_counted_and_done(videos, client,
                                                                       tmp_path, capsys):
    trim, bomb = videos / "trim.mp4", videos / "bomb.mp4"
    frames, said = decoded(trim), vort.video_info(trim).frames
    assert frames < said - 2, "the trim should leave fewer frames than its table counts"
    # The command: every pair that exists, a line saying what was found, exit 0.
    expected, done = reference(tmp_path, "trim", "--video", trim)
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"vort: {trim}: {frames} frames decoded, the container said {said}\n"
    assert len(os.listdir(expected)) == frames - 1
    # On a terminal the progress line ends at the pairs written.
    import pty

    leader, follower = pty.openpty()
    done = subprocess.run([COMMAND, "flow", "--video", str(trim), "--threads", "1", "-o",
                           str(tmp_path / "shown")], stderr=follower, timeout=WAIT)
    os.close(follower)
    shown = b""
    while not shown.endswith(b"container said %d\r\n" % said):
        shown += os.read(leader, 65536)
    os.close(leader)
    last = shown.decode().split("\r")[-3]
    assert done.returncode == 0 and f"pair {frames - 1} of {frames - 1}, " in last
    assert last.rstrip().endswith(", done"), last
    # A range past the end is no pair, and says why (a usage error).
    _, done = reference(tmp_path, "past", "--video", trim, "--start", frames + 1)
    assert done.returncode == 2
    assert f"{frames} frames decoded, the container said {said}" in done.stderr

    note = f"vort.extract: {trim}: {frames} frames decoded, the container said {said}\n"
    for chunk, pack in ((8, []), (64, []), (8, ["--pack", "zip"])):
        out = tmp_path / f"out{chunk}{len(pack)}"
        status, text, err = run([trim, "-o", out, "--chunk", chunk, *pack], client, capsys)
        assert status == 0, err
        assert err == note
        assert counts(text) == (0, frames - 1)
        if pack:
            with zipfile.ZipFile(out / "trim.zip") as archive:
                members = {f"trim/{m}": archive.read(m) for m in archive.namelist()}
                assert members == {f"trim/{k}": v for k, v in files(expected).items()}
        else:
            assert files(out) == {f"trim/{k}": v for k, v in files(expected).items()}
            assert {k: len(v) for k, v in files(out).items()} == recorded(out)
        status, text, err = run([trim, "-o", out, "--chunk", chunk, *pack], client, capsys)
        assert status == 0 and err == "" and counts(text) == (frames - 1, 0), err
        status, text, _ = run([trim, "-o", out, "--chunk", chunk, *pack, "--list-only"], client,
                              capsys)
        assert text.endswith(f"1 input, {frames - 1} pairs done, 0 to compute\n")

    # A video replaced by a shorter one of other content: computed again, the old flows gone.
    clip, out = tmp_path / "clip.mp4", tmp_path / "replaced"
    shutil.copy(videos / "full.mp4", clip)
    assert run([clip, "-o", out, "--chunk", 8], client, capsys)[0] == 0
    shutil.copy(trim, clip)
    status, text, err = run([clip, "-o", out, "--chunk", 8], client, capsys)
    assert status == 0 and counts(text) == (0, frames - 1), err
    assert err.splitlines() == [
        f"vort.extract: {clip}: changed since its outputs were computed; computing it again",
        f"vort.extract: {clip}: {frames} frames decoded, the container said {said}"]
    assert files(out) == {f"clip/{k}": v for k, v in files(expected).items()}

    # A count of 2**31 - 1 in a 7 KB file: planned by what the file can hold, the chunks made
    # as they are sent; the list costs no more memory than the interpreter with Dask.
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    listed = command([bomb, "-o", tmp_path / "bomb", "--list-only"])
    assert listed.returncode == 0, listed.stderr
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    assert peak < max(before, 400 << 10), f"--list-only took {peak} KiB"
    pairs = int(re.search(r": (\d+) pairs", listed.stdout).group(1))
    assert pairs < os.path.getsize(bomb)
    status, text, err = run([bomb, "-o", tmp_path / "bomb", "--chunk", 16], client, capsys)
    assert status == 0, err
    assert err == f"vort.extract: {bomb}: 40 frames decoded, the container said {2**31 - 1}\n"
    assert counts(text) == (0, 39)
    status, text, _ = run([bomb, "-o", tmp_path / "bomb", "--chunk", 16], client, capsys)
    assert status == 0 and counts(text) == (39, 0)

    # Damage part-way stays a failure, named once, the other input done.
    cut = videos / "cut.mp4"
    status, text, err = run([cut, videos / "full.mp4", "-o", tmp_path / "cut", "--chunk", 8],
                            client, capsys)
    assert status == 1
    assert err.startswith(f"vort.extract: {cut}: damaged data at frame ")
    assert err.count(str(cut)) == 1
    assert "1 input done" in text and len(os.listdir(tmp_path / "cut" / "full")) == 39
    (videos / "junk.mp4").write_bytes(b"junk")
    status, text, err = run([videos / "junk.mp4", "-o", tmp_path / "junk"], client, capsys)
    assert status == 1 and err.startswith(f"vort.extract: {videos / 'junk.mp4'}: not a video")


def test_outputs_never_go_into_inputs_nor_two_inputs_into_one_folder(tmp_path, capsys, client):
    make_clip(tmp_path / "clip", 3, 1)
    (tmp_path / "clip.mp4").write_bytes(b"not looked at")
    (tmp_path / "clip.mkv").write_bytes(b"not looked at")
    (tmp_path / "links").mkdir()
    os.symlink(tmp_path / "clip", tmp_path / "links" / "clip")
    before = files(tmp_path)
    cases = [
        # OUT/clip is the input folder: directly, and through a symbolic link.
        ([tmp_path / "clip", "-o", tmp_path], ["into the input folder", "clip"]),
        ([tmp_path / "clip", "-o", tmp_path / "links"], ["into the input folder"]),
        ([tmp_path / "clip", "-o", tmp_path, "--pictures", "--format", "kitti"], ["input folder"]),
        # Two inputs, one output folder.
        ([tmp_path / "clip.mp4", tmp_path / "clip.mkv", "-o", tmp_path / "o"],
         ["clip.mp4", "clip.mkv", str(tmp_path / "o" / "clip")]),
        ([tmp_path / "clip", tmp_path / "clip.mp4", "-o", tmp_path / "o"],
         [str(tmp_path / "clip"), "clip.mp4", str(tmp_path / "o" / "clip")]),
    ]
    for argv, named in cases:
        status, text, err = run(argv, client, capsys)
        assert status == 2 and text == "", (argv, err)
        assert len(err.splitlines()) == 1 and all(n in err for n in named), (argv, err)
        assert "nothing is written" in err
        assert files(tmp_path) == before and not (tmp_path / STATE).exists()
        assert not (tmp_path / "o").exists()


def test_one_run_holds_out_at_a_time(tmp_path, client, capsys):
    make_clip(tmp_path / "clip", 3, 2)
    out = tmp_path / "out"
    holder = subprocess.Popen(
        [PYTHON, "-c", "import sys, time; from vort import _extract_state as s; "
         "s.hold(sys.argv[1], 'OUT', RuntimeError); print('held', flush=True); time.sleep(600)",
         str(out / STATE)], stdout=subprocess.PIPE, text=True, env=python_env())
    try:
        assert holder.stdout.readline() == "held\n"
        status, text, err = run([tmp_path / "clip", "-o", out], client, capsys)
        assert status == 2 and text == ""
        assert len(err.splitlines()) == 1 and "in use" in err
        assert f"process {holder.pid} on " in err
        assert sorted(os.listdir(out / STATE)) == ["lock"]
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=WAIT)
    # The system released the dead holder's lock.
    status, text, err = run([tmp_path / "clip", "-o", out], client, capsys)
    assert status == 0 and counts(text) == (0, 2), err
    assert not (out / STATE / "staging").exists()


def test_a_changed_input_is_computed_again_and_its_old_outputs_go(tmp_path, client, capsys):
    clip, out = tmp_path / "clip", tmp_path / "out"
    make_clip(clip, 6, 3)
    assert run([clip, "-o", out, "--chunk", 2, "--backward"], client, capsys)[0] == 0
    # Other content in a frame of the same size and time; then fewer frames.
    make_clip(tmp_path / "other", 6, 4)
    stamp = os.stat(clip / "f002.ppm")
    shutil.copy(tmp_path / "other" / "f002.ppm", clip / "f002.ppm")
    os.utime(clip / "f002.ppm", ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    (clip / "f004.ppm").unlink()
    (clip / "f005.ppm").unlink()
    (out / "clip" / "mine.txt").write_text("kept\n")
    status, text, err = run([clip, "-o", out, "--chunk", 2, "--backward"], client, capsys)
    assert status == 0, err
    assert err == (f"vort.extract: {clip}: changed since its outputs were computed; "
                   "computing it again\n")
    assert counts(text) == (0, 3)
    expected, _ = reference(tmp_path, "clip", "--sequence", "--backward",
                            *sorted(clip.glob("*.ppm")))
    assert files(out) == {**{f"clip/{k}": v for k, v in files(expected).items()},
                          "clip/mine.txt": b"kept\n"}
    assert {k: len(v) for k, v in files(out).items() if k != "clip/mine.txt"} == recorded(out)


def test_overwrite_leaves_only_the_new_options_files(tmp_path, client, capsys):
    clip, out = tmp_path / "clip", tmp_path / "out"
    make_clip(clip, 4, 5)
    assert run([clip, "-o", out, "--backward", "--pictures", "--alpha", "7"], client,
               capsys)[0] == 0
    (out / "clip" / "frame_notes.png").write_bytes(b"mine")  # not a name of this input's pairs
    status, text, err = run([clip, "-o", out], client, capsys)
    assert status == 2 and len(err.splitlines()) == 1
    assert "made with --alpha 7, and this run asks for outputs with --alpha 9" in err
    status, text, err = run([clip, "-o", out, "--overwrite"], client, capsys)
    assert status == 0, err
    expected, _ = reference(tmp_path, "clip", "--sequence", *sorted(clip.glob("*.ppm")))
    flows = {f"clip/{k}": v for k, v in files(expected).items()}
    assert files(out) == {**flows, "clip/frame_notes.png": b"mine"}
    # Into an archive, and back: the folder's flows go, then the archive.
    assert run([clip, "-o", out, "--pack", "zip", "--overwrite"], client, capsys)[0] == 0
    assert sorted(files(out)) == ["clip.zip", "clip/frame_notes.png"]
    assert run([clip, "-o", out, "--overwrite"], client, capsys)[0] == 0
    assert files(out) == {**flows, "clip/frame_notes.png": b"mine"}


def test_damaged_records_are_not_trusted(tmp_path, client, capsys):
    clip, out = tmp_path / "clip", tmp_path / "out"
    make_clip(clip, 5, 6)
    assert run([clip, "-o", out, "--chunk", 2], client, capsys)[0] == 0
    whole = files(out)
    records = sorted((out / STATE / "records" / "clip").glob("0*.json"))
    records[0].write_text('{"files": {}}\n')
    (out / "clip" / "f000.flo").unlink()
    records[1].write_text("garbage")
    status, text, err = run([clip, "-o", out, "--chunk", 2], client, capsys)
    assert status == 0 and counts(text) == (0, 4), err
    assert files(out) == whole
    options = out / STATE / "options.json"
    kept = options.read_bytes()
    for damage in ("[1, 2]\n", '"flo"\n', "null\n", "{garbage\n", "{}\n"):
        options.write_text(damage)
        status, text, err = run([clip, "-o", out, "--chunk", 2], client, capsys)
        assert status == 2 and text == "", damage
        assert err == (f"vort.extract: {options} is damaged (not the options of a run); "
                       "--overwrite computes OUT's outputs again\n")
    status, text, err = run([clip, "-o", out, "--chunk", 2, "--overwrite"], client, capsys)
    assert status == 0 and counts(text) == (0, 4), err
    assert options.read_bytes() == kept and files(out) == whole


def test_names_and_messages(tmp_path, client, capsys):
    odd = os.fsdecode(b"clip\xff")
    make_clip(tmp_path / odd, 3, 7)
    make_clip(tmp_path / "plain", 3, 8)
    os.symlink(tmp_path / "loop", tmp_path / "loop")
    out = tmp_path / "out"
    (out / "taken").mkdir(parents=True)
    make_clip(tmp_path / "taken", 3, 9)
    (out / "taken").rmdir()
    (out / "taken").write_text("a file\n")
    status, text, err = run([tmp_path / odd, tmp_path / "loop", tmp_path / "taken",
                             tmp_path / "plain", "-o", out], client, capsys)
    assert status == 1
    assert err.splitlines() == [
        f"vort.extract: {tmp_path / 'loop'}: Too many levels of symbolic links",
        f"vort.extract: {tmp_path / 'taken'}: its output folder {out / 'taken'} is taken by a file",
    ]
    assert "2 inputs done" in text and counts(text) == (0, 4)
    for name in (odd, "plain"):
        expected, _ = reference(tmp_path, name, "--sequence",
                                *[os.fsencode(p) for p in sorted((tmp_path / name).glob("*.ppm"))])
        assert files(out / name) == files(expected)
    # Options: what OUT has and what this run asks.
    status, _, err = run([tmp_path / "plain", "-o", out, "--backward"], client, capsys)
    assert status == 2 and "made without --backward, and this run asks for outputs with " \
        "--backward" in err


def test_a_failed_write_names_the_output_not_the_staging_file(tmp_path):
    make_clip(tmp_path / "clip", 2, 10)
    frames = [str(p) for p in sorted((tmp_path / "clip").glob("*.ppm"))]
    target = tmp_path / "out" / "clip"
    code = ("import resource, signal, sys; from vort import _extract_work as w; "
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
            "resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000)); "
            "print(w.run_chunk(['--sequence', '--', *sys.argv[4:]], sys.argv[1], sys.argv[2], "
            "sys.argv[3], {}, [['f000.flo']]))")
    done = subprocess.run([PYTHON, "-c", code, str(tmp_path / "staging"), str(target),
                           str(tmp_path / "record.json"), *frames], capture_output=True,
                          text=True, env=python_env(), timeout=WAIT)
    assert done.stdout == f"(False, '{target / 'f000.flo'}: File too large')\n", done.stderr
    if COMMAND:  # one pair's -o and --picture naming one file
        done = subprocess.run([COMMAND, "flow", *frames, "-o", str(tmp_path / "x.png"),
                               "--picture", str(tmp_path / "x.png")], capture_output=True,
                              text=True, timeout=WAIT)
        assert done.returncode == 1
        assert done.stderr == (f"vort: {tmp_path / 'x.png'}: would be written twice: -o and "
                               "--picture name the same file\n")


def test_the_lock_is_opened_only_as_a_file_of_its_own(tmp_path, client, capsys):
    make_clip(tmp_path / "clip", 3, 11)
    outside = tmp_path / "outside.txt"
    cases = {  # what is planted at OUT/.vort-extract/lock (or at OUT/.vort-extract)
        "a link to a file outside OUT": lambda lock: os.symlink(outside, lock),
        "a dangling link": lambda lock: os.symlink(tmp_path / "created", lock),
        "a FIFO": lambda lock: os.mkfifo(lock),
        "a hard link to a file outside OUT": lambda lock: os.link(outside, lock),
        "a file of other text": lambda lock: lock.write_text("my notes\n"),
    }
    for n, (what, plant) in enumerate(cases.items()):
        outside.write_text("keep me\n")
        out = tmp_path / f"out{n}"
        (out / STATE).mkdir(parents=True)
        plant(out / STATE / "lock")
        status, text, err = run([tmp_path / "clip", "-o", out], client, capsys)
        assert status == 2 and text == "", (what, err)
        assert err == (f"vort.extract: {out / STATE / 'lock'} is not a lock file of "
                       "vort.extract; nothing is written\n"), what
        assert outside.read_text() == "keep me\n", what
        assert not (tmp_path / "created").exists() and not (out / "clip").exists(), what
    # The records' folder itself a link elsewhere.
    (tmp_path / "elsewhere").mkdir()
    out = tmp_path / "linked"
    out.mkdir()
    os.symlink(tmp_path / "elsewhere", out / STATE)
    status, _, err = run([tmp_path / "clip", "-o", out], client, capsys)
    assert status == 2 and len(err.splitlines()) == 1 and str(out / STATE) in err
    assert os.listdir(tmp_path / "elsewhere") == []


def test_clean_up_removes_only_what_its_records_say_it_wrote(tmp_path, client, capsys):
    clip = tmp_path / "clip"
    make_clip(clip, 4, 12)
    mine = {"f000.png": b"a picture", "f001.flo": b"other flow", "f009.png": b"no pair",
            "f002_bw.flo": b"mine too", "frame_000001.png": b"vort frames"}

    def plant(folder, names):
        folder.mkdir(parents=True, exist_ok=True)
        for name in names:
            (folder / name).write_bytes(mine[name])
        return {name: mine[name] for name in names}

    expected, _ = reference(tmp_path, "clip", "--sequence", *sorted(clip.glob("*.ppm")))
    flows = files(expected)
    # Files of other names than this run's pairs stay, through a link to the folder too.
    kept = ["f000.png", "f009.png", "f002_bw.flo", "frame_000001.png"]
    out, linked = tmp_path / "out", tmp_path / "linked"
    planted = plant(out / "clip", kept)
    plant(tmp_path / "theirs", kept)
    linked.mkdir()
    os.symlink(tmp_path / "theirs", linked / "clip")
    for where, folder in ((out, out / "clip"), (linked, tmp_path / "theirs")):
        status, text, err = run([clip, "-o", where], client, capsys)
        assert status == 0 and err == "", err
        assert files(folder) == {**flows, **planted}
        # Options that give other names: this run's own files go, theirs stay; a name of
        # theirs that the run would write refuses the input.
        status, _, err = run([clip, "-o", where, "--format", "kitti", "--overwrite"], client,
                             capsys)
        assert status == 0 and err == ""
        assert {k: v for k, v in files(folder).items() if k in planted} == planted
        assert not [k for k in files(folder) if k.endswith(".flo") and k not in planted]
        status, _, err = run([clip, "-o", where, "--pictures", "--overwrite"], client, capsys)
        assert status == 1 and "(f000.png); nothing is written there" in err
        assert {k: v for k, v in files(folder).items() if k in planted} == planted
    # So does a first run.
    out = tmp_path / "taken"
    planted = plant(out / "clip", ["f001.flo", "f009.png"])
    status, text, err = run([clip, "-o", out], client, capsys)
    assert status == 1
    assert err == (f"vort.extract: {clip}: its output folder {out / 'clip'} holds files that "
                   "no record of this program names, with names of its pairs (f001.flo); "
                   "nothing is written there\n")
    assert files(out) == {f"clip/{k}": v for k, v in planted.items()}


def test_two_things_of_a_run_never_share_a_name(tmp_path, client, capsys):
    from vort import _vort

    if not _vort.video_available():
        pytest.skip("no video support in this build")
    for name in ("a.mp4", "a.preview.mp4.mkv", "a.preview.webm.mkv", "index.html.mp4"):
        (tmp_path / name).write_bytes(b"not looked at")
    make_clip(tmp_path / "b", 3, 13)
    make_clip(tmp_path / "b.zip" / "c", 3, 14)
    out = tmp_path / "out"
    suffix = _preview.container()
    cases = [
        ([tmp_path / "a.mp4", tmp_path / f"a.preview.{suffix}.mkv", "--preview"],
         [f"'{tmp_path / f'a.preview.{suffix}.mkv'}'", f"the preview of '{tmp_path / 'a.mp4'}'",
          str(out / f"a.preview.{suffix}")]),
        ([tmp_path / "index.html.mp4", "--preview"],
         ["the page", str(tmp_path / "index.html.mp4"), str(out / "index.html")]),
        ([tmp_path / "b", tmp_path / "b.zip" / "c", "--pack", "zip"],
         [f"the archive of '{tmp_path / 'b'}'", f"the archive of '{tmp_path / 'b.zip' / 'c'}'",
          str(out / "b.zip")]),
    ]
    for argv, named in cases:
        status, text, err = run([*argv, "-o", out], client, capsys)
        assert status == 2 and text == "", (argv, err)
        assert len(err.splitlines()) == 1 and all(n in err for n in named), (argv, err)
        assert "nothing is written" in err and not out.exists()


def test_an_input_changed_during_the_run_fails_and_keeps_no_flow_of_it(tmp_path, client, capsys,
                                                                       monkeypatch):
    clip, out = tmp_path / "clip", tmp_path / "out"
    make_clip(clip, 6, 15)
    make_clip(tmp_path / "other", 6, 16)
    fingerprint = extract.trust.identity

    def then_replaced(*args, **kwargs):
        # A frame replaced once the run has taken the fingerprints (after its first chunks,
        # as far as the run can tell).
        taken = fingerprint(*args, **kwargs)
        shutil.copy(tmp_path / "other" / "f004.ppm", clip / "f004.ppm")
        return taken

    monkeypatch.setattr(extract.trust, "identity", then_replaced)
    status, text, err = run([clip, "-o", out, "--chunk", 2], client, capsys)
    monkeypatch.undo()
    assert status == 1
    assert err == (f"vort.extract: {clip}: {clip / 'f004.ppm'}: changed during the run; its "
                   "flows are not kept (run the command again to compute it anew)\n")
    assert not list(out.glob("clip/f00[34]*"))
    # The next run computes it anew, from its new frames.
    status, text, err = run([clip, "-o", out, "--chunk", 2], client, capsys)
    assert status == 0 and "changed since its outputs were computed" in err
    expected, _ = reference(tmp_path, "clip", "--sequence", *sorted(clip.glob("*.ppm")))
    assert files(out) == {f"clip/{k}": v for k, v in files(expected).items()}


def test_options_are_recorded_and_named_as_written(tmp_path, client, capsys):
    import json

    make_clip(tmp_path / "clip", 3, 17)
    out = tmp_path / "out"
    assert run([tmp_path / "clip", "-o", out, "--reach", "200", "--alpha", "7.5"], client,
               capsys)[0] == 0
    options = json.loads((out / STATE / "options.json").read_text())
    assert (options["--reach"], options["--alpha"], options["--sigma"]) == ("200", "7.5", "0.6")
    # The same numbers written otherwise are the same options; others are named as written.
    status, text, _ = run([tmp_path / "clip", "-o", out, "--reach", "0200", "--alpha", "7.50",
                           "--sigma", "0.60"], client, capsys)
    assert status == 0 and "2 pairs done before, 0 computed now" in text
    status, _, err = run([tmp_path / "clip", "-o", out, "--alpha", "7.5"], client, capsys)
    assert status == 2
    assert (f"{out} holds outputs made with --reach 200, and this run asks for outputs with "
            "--reach 80 (--overwrite computes them again)") in err


def test_a_videos_folder_keeps_others_frames_and_a_damaged_input_counts_what_was_written(
        videos, tmp_path, client, capsys):
    out = tmp_path / "out"
    (out / "full").mkdir(parents=True)
    frames = {f"frame_{k:06d}.png": b"vort frames' frame %d" % k for k in range(1, 46)}
    for name, data in frames.items():  # what `vort frames` writes, frames past the end too
        (out / "full" / name).write_bytes(data)
    status, text, err = run([videos / "full.mp4", "-o", out, "--chunk", 16], client, capsys)
    assert status == 0 and err == "", err
    assert {k: v for k, v in files(out / "full").items() if k.endswith(".png")} == frames
    assert len([k for k in files(out / "full") if k.endswith(".flo")]) == 39
    # The page of an input damaged part-way says how many of its pairs were written (the
    # chunks before the damaged one run first).
    damaged = tmp_path / "damaged"
    make_clip(damaged, 9, 18)
    with open(damaged / "f007.ppm", "r+b") as frame:
        frame.truncate(1000)
    status, _, err = run([damaged, "-o", tmp_path / "cut", "--chunk", 2, "--preview"], client,
                         capsys)
    assert status == 1 and "f007.ppm" in err
    page = (tmp_path / "cut" / "index.html").read_text()
    said = re.search(r"(\d+) of 8 pairs written; failed: ", page)
    assert said and 0 < int(said.group(1)) <= len(os.listdir(tmp_path / "cut" / "damaged")) < 8
