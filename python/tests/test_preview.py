"""python3 -m vort.extract --preview: one preview video per input, joined from its chunks,
and OUT/index.html showing them; the page checked in headless Chromium when it is installed.

Small inputs (56 x 40 frame folders and a video of such frames), cut into chunks of two pairs, so
that every preview is joined from several parts."""

import os
import re
import shutil
import subprocess
import tempfile
import urllib.parse
from pathlib import Path
from types import SimpleNamespace

import pytest

pytest.importorskip("distributed", reason="python3 -m vort.extract needs python3-distributed")
from conftest import make_clip  # noqa: E402
from vort import _preview, _vort, extract  # noqa: E402

COMMAND = os.environ.get("VORT_COMMAND", "")
WAIT = 120
ODD = "clips/odd <&> #?% é"  # a folder name that needs escaping in HTML and in a URL
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"]


def need_video():
    if not _vort.video_available() or shutil.which("ffprobe") is None:
        pytest.skip("no video support in this build, or no ffprobe program (Debian ffmpeg)")
    if not COMMAND:
        pytest.skip("VORT_COMMAND is not set (ctest sets it)")


@pytest.fixture(scope="module")
def client(two_worker_client):
    return two_worker_client


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """A 6-frame folder with an odd name, a 4-frame folder and a 7-frame video of such frames."""
    need_video()
    root = tmp_path_factory.mktemp("dataset")
    make_clip(root / ODD, 6, 1)
    make_clip(root / "clips/plain", 4, 2)
    make_clip(root / "walk", 7, 3)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "30", "-i",
                    str(root / "walk/f%03d.ppm"), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    str(root / "clips/walk.mp4")],
                   check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    return root


def run(argv, client, capsys):
    status = extract.main([str(a) for a in argv], client=client)
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def probe(path):
    """(codec, width, height, frames counted by decoding, rate) of the file's one stream."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_type,codec_name,width,height,nb_read_frames,"
                           "avg_frame_rate", "-of", "csv=p=0", str(path)],
                          capture_output=True, text=True, check=True, timeout=WAIT)
    lines = done.stdout.split()
    assert len(lines) == 1, done.stdout
    codec, kind, width, height, rate, frames = lines[0].split(",")
    assert kind == "video"
    return codec, int(width), int(height), int(frames), rate


def decoded(path, width, height):
    """The frames of a video as ffmpeg decodes them, bytes of RGB."""
    data = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f",
                           "rawvideo", "-pix_fmt", "rgb24", "-"],
                          capture_output=True, check=True, timeout=WAIT).stdout
    size = width * height * 3
    return [data[k : k + size] for k in range(0, len(data), size)]


def mean_difference(a, b):
    import numpy as np

    return float(np.abs(np.frombuffer(a, np.uint8).astype(int)
                        - np.frombuffer(b, np.uint8).astype(int)).mean())


@pytest.fixture(scope="module")
def extracted(dataset, client, tmp_path_factory):
    """The run over the dataset with --preview --consistency --chunk 2, and a missing input."""
    out = tmp_path_factory.mktemp("out") / "OUT"
    argv = [dataset / ODD, dataset / "clips/plain", dataset / "clips/walk.mp4",
            dataset / "clips/missing", "-o", out, "--preview", "--consistency", "--chunk", "2"]
    status = extract.main([str(a) for a in argv], client=client)
    return SimpleNamespace(out=out, argv=argv, status=status)


def test_each_input_gets_one_preview_of_its_pairs_joined_from_its_chunks(dataset, extracted,
                                                                         tmp_path):
    assert extracted.status == 1  # the missing input
    suffix = "." + _preview.container()
    cases = [  # name below OUT, pairs, frame size, rate, what `vort flow` takes
        (os.path.basename(ODD), 5, (56, 40), "25/1",
         ["--sequence", *sorted(str(p) for p in (dataset / ODD).glob("*.ppm"))]),
        ("plain", 3, (56, 40), "25/1",
         ["--sequence", *sorted(str(p) for p in (dataset / "clips/plain").glob("*.ppm"))]),
        ("walk", 6, (56, 40), "30/1", ["--video", str(dataset / "clips/walk.mp4")]),
    ]
    for name, pairs, (w, h), rate, source in cases:
        preview = extracted.out / (name + ".preview" + suffix)
        codec, width, height, frames, found_rate = probe(preview)
        assert (width, height, frames, found_rate) == (3 * w, h, pairs, rate), name
        assert codec == ("h264" if suffix == ".mp4" else "vp9")
        # Frame by frame what one `vort flow` run's preview shows, within the loss of two
        # encodings (each chunk starts a group of pictures), and nearer to it than to any
        # other: in order, none missing.
        reference = tmp_path / (name + suffix)
        subprocess.run([COMMAND, "flow", "--quiet", "--consistency", "-o", str(tmp_path / name),
                        "--preview", str(reference), *source], check=True, timeout=WAIT)
        ours, theirs = decoded(preview, width, height), decoded(reference, width, height)
        assert len(ours) == len(theirs) == pairs
        for k in range(pairs):
            differences = [mean_difference(ours[k], frame) for frame in theirs]
            assert differences[k] < 6.0, (name, k, differences)
            assert differences[k] == min(differences), (name, k, differences)
    assert not (extracted.out / ("missing.preview" + suffix)).exists()


def test_the_flow_panel_of_small_motions_uses_the_colour_range_and_the_page_says_so(extracted):
    """The clips move by (2, 1) px a frame: at the chosen scale most of the flow panel is far
    from black (at --colour-scale 4, full colour at 11.3 px, none of it is)."""
    import numpy as np

    preview = extracted.out / ("walk.preview." + _preview.container())
    frames = np.array([np.frombuffer(f, np.uint8).reshape(40, 168, 3)
                       for f in decoded(preview, 168, 40)])
    panel = frames[:, 2:38, 58:90]  # the flow panel inside the border band, left of the key
    assert (panel.max(axis=3) >= 128).mean() > 0.8
    text = (extracted.out / "index.html").read_text(encoding="utf-8")
    assert "full colour = the motion in pixels that the legend under the key states" in text
    fixed = _preview.page("/o", [], [], ["--colour-scale", "4"])
    assert "full colour = 11.3 px of motion" in fixed


def test_the_page_names_every_input_and_links_its_preview(extracted):
    text = (extracted.out / "index.html").read_text(encoding="utf-8")
    assert "<script" not in text and "http" not in text
    sections = re.findall(r"<section.*?</section>", text, re.S)
    assert len(sections) == 4
    odd, plain, walk, missing = sections
    assert "odd &lt;&amp;&gt; #?% é" in odd and "5 pairs" in odd
    assert "3 pairs" in plain and "6 pairs" in walk
    assert "failed: No such file or directory" in missing and "<video" not in missing
    assert "--consistency" in text
    for section in (odd, plain, walk):
        link = re.search(r'<video [^>]*src="([^"]+)"', section).group(1)
        assert (extracted.out / urllib.parse.unquote(link)).is_file(), link
    assert "odd%20%3C%26%3E%20%23%3F%25%20%C3%A9.preview." in odd


def test_a_rerun_that_computes_nothing_writes_the_page_again(extracted, client, capsys):
    page = extracted.out / "index.html"
    page.unlink()
    previews = {p: p.stat().st_mtime_ns for p in extracted.out.glob("*.preview.*")}
    status, text, _ = run(extracted.argv, client, capsys)
    assert status == 1 and "0 computed now" in text
    assert page.is_file() and "odd &lt;&amp;&gt;" in page.read_text(encoding="utf-8")
    assert {p: p.stat().st_mtime_ns for p in extracted.out.glob("*.preview.*")} == previews


def test_a_failed_input_has_no_preview_and_its_failure_on_the_page(dataset, client, tmp_path,
                                                                     capsys):
    damaged = tmp_path / "damaged"
    make_clip(damaged, 5, 3)
    with open(damaged / "f003.ppm", "r+b") as frame:  # cut in the middle of its pixels
        frame.truncate(1000)
    out = tmp_path / "out"
    status, _, err = run([damaged, dataset / "clips/plain", "-o", out, "--preview", "--chunk",
                          "2"], client, capsys)
    assert status == 1 and "f003.ppm" in err
    assert [p.name for p in out.rglob("*.preview.*")] == ["plain.preview." + _preview.container()]
    sections = re.findall(r"<section.*?</section>", (out / "index.html").read_text(), re.S)
    assert "failed: " in sections[0] and "f003.ppm" in sections[0]
    assert "<video" in sections[1]


def test_names_of_any_bytes_are_escaped_and_encoded():
    name = os.fsdecode(b"a\xff<b>&\"c")
    i = SimpleNamespace(given=name, name=name, pairs=1, error="")
    text = _preview.page("/o", [i], [], [], packed=False)
    assert "a\ufffd&lt;b&gt;&amp;&quot;c" in text
    assert 'src="a%FF%3Cb%3E%26%22c.preview.' in text


def test_the_page_plays_its_previews_in_chromium(extracted):
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("Chromium is not installed (Debian package chromium)")
    # A copy of the page beside it, with a script that lists each video's duration and size
    # once its metadata is loaded (or NaN when it fails).
    probe_script = """<script>
const videos = [...document.querySelectorAll("video")];
let left = videos.length;
const done = () => { if (--left > 0) return; const out = document.createElement("pre");
  out.id = "found"; out.textContent = videos.map(v => v.duration + " " + v.videoWidth).join(";");
  document.body.appendChild(out); };
videos.forEach(v => { if (v.readyState >= 1) done(); else {
  v.addEventListener("loadedmetadata", done); v.addEventListener("error", done); } });
</script>"""
    page = (extracted.out / "index.html").read_text(encoding="utf-8")
    probe_page = extracted.out / "probe.html"
    probe_page.write_text(page.replace("</body>", probe_script + "</body>"), encoding="utf-8")
    with tempfile.TemporaryDirectory() as profile:
        done = subprocess.run([chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                               "--virtual-time-budget=20000", "--dump-dom",
                               probe_page.as_uri()],
                              capture_output=True, text=True, timeout=WAIT)
    probe_page.unlink()
    found = re.search(r'<pre id="found">([^<]*)</pre>', done.stdout)
    assert found, done.stderr[-2000:]
    durations = [item.split() for item in found.group(1).split(";")]
    # 5, 3 and 6 pairs at 25, 25 and 30 frames per second.
    assert [(round(float(d), 2), int(w)) for d, w in durations] == [(0.2, 168), (0.12, 168),
                                                                     (0.2, 168)]
    # Screenshots of the page and of one preview frame, enlarged (VORT_SCREENSHOTS=docs
    # writes them for the README).
    frame_page = extracted.out / "frame.html"
    video = _preview.preview_path(".", SimpleNamespace(name="walk"))
    frame_page.write_text(
        '<!DOCTYPE html><html><body style="margin:0;background:#000">'
        f'<video muted preload="auto" src="{video}" style="width:672px;height:160px;'
        'image-rendering:pixelated"></video><script>const v = document.querySelector("video");'
        'v.addEventListener("loadeddata", () => { v.currentTime = 0.1; });</script>'
        "</body></html>", encoding="utf-8")
    scratch = tempfile.TemporaryDirectory()
    folder = Path(os.environ.get("VORT_SCREENSHOTS") or scratch.name)
    for name, source, size in (("preview_page.png", extracted.out / "index.html", "900,700"),
                               ("preview_frame.png", frame_page, "672,160")):
        with tempfile.TemporaryDirectory() as profile:
            subprocess.run([chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                            "--virtual-time-budget=20000", "--hide-scrollbars",
                            f"--window-size={size}", f"--screenshot={folder / name}",
                            source.as_uri()],
                           capture_output=True, timeout=WAIT, check=True)
        assert (folder / name).stat().st_size > 1000, name
    frame_page.unlink()
    scratch.cleanup()


def test_a_failed_join_names_the_preview_and_the_summary_counts_each_input_once(
        extracted, client, tmp_path, capsys):
    import sys

    from conftest import python_env

    out = tmp_path / "OUT"
    shutil.copytree(extracted.out, out, symlinks=True)
    argv = [out if a == extracted.out else a for a in extracted.argv]
    parts = sorted((out / extract.STATE / "previews" / "plain").iterdir())
    # A join whose writing fails (a file size limit) names the preview, not its temporary name.
    (out / ("plain.preview." + _preview.container())).unlink()
    code = ("import resource, signal, sys; from types import SimpleNamespace as N; "
            "from vort import _preview; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
            "resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000)); "
            "i = N(name='plain'); print(_preview._join(N(out=sys.argv[1], root=sys.argv[2]), i, "
            "[N(input=i, record=p[:-4] + '.json') for p in sys.argv[3:]]))")
    done = subprocess.run([sys.executable, "-c", code, str(out), str(out / extract.STATE),
                           *[p.name for p in parts]], capture_output=True, text=True,
                          env=python_env(), timeout=WAIT)
    target = out / ("plain.preview." + _preview.container())
    assert done.stdout == f"{target}: File too large\n", done.stderr
    # An input done before whose preview cannot be joined: done before, and failed, once.
    parts[0].write_bytes(parts[0].read_bytes()[:300])
    status, text, err = run(argv, client, capsys)
    assert status == 1 and err.count("preview: ") == 1
    assert text.startswith("2 inputs done (2 already before this run), 2 failed; "), text


def test_an_inputs_preview_is_written_while_another_input_is_computed(dataset, client,
                                                                      tmp_path, capsys):
    make_clip(tmp_path / "long", 14, 4, width=200, height=150)
    shutil.copytree(dataset / "clips/plain", tmp_path / "plain")
    out = tmp_path / "out"
    status, _, err = run([tmp_path / "plain", tmp_path / "long", "-o", out, "--preview",
                          "--chunk", "1"], client, capsys)
    assert status == 0, err
    preview = (out / ("plain.preview." + _preview.container())).stat().st_mtime_ns
    records = out / extract.STATE / "records" / "long"
    finished = sorted(p.stat().st_mtime_ns for p in records.iterdir())
    assert len(finished) == 13 and preview < finished[-1]
    assert (out / "index.html").stat().st_mtime_ns > finished[-1]
