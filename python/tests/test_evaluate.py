"""python3 -m vort.evaluate on small generated pairs against the batch mode of vortmiddlebury.

The pairs are windows of the sample pair (frames and their exact ground truth
cut out together), 64 x 48 to 160 x 120 pixels, so every flow takes a fraction
of a second. One local cluster of two worker processes serves the module.
"""

import faulthandler
import os
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("distributed", reason="python3 -m vort.evaluate needs python3-distributed")
import vort  # noqa: E402
from conftest import python_env, started_cluster  # noqa: E402
from vort import evaluate  # noqa: E402

PROGRAM = os.environ.get("VORT_PROGRAM", "")
PAIR_MAKER = os.environ.get("VORT_SAMPLE_PAIR_MAKER", "")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
WAIT = 120  # seconds any single step of a test may take before it counts as hung

# (x, y, width, height) windows of the 320 x 240 sample pair; the object moving
# by (36, 12) crosses some of them.
GRID = ["--sigma", "0.6", "1.2", "--gamma", "3", "1.5"]
WINDOWS = [(0, 0, 96, 72), (100, 60, 128, 96), (40, 20, 64, 48), (150, 110, 160, 120)]


@pytest.fixture(autouse=True)
def bounded():
    """No test waits forever on the cluster: past the bound, the stacks are printed and the
    process ends."""
    faulthandler.dump_traceback_later(4 * WAIT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def write_ppm(path, image):
    with open(path, "wb") as stream:
        stream.write(b"P6\n%d %d\n255\n" % (image.shape[1], image.shape[0]))
        stream.write(np.ascontiguousarray(image, dtype=np.uint8).tobytes())


def write_flo(path, flow):
    with open(path, "wb") as stream:
        stream.write(b"PIEH" + np.array([flow.shape[1], flow.shape[0]], "<i4").tobytes())
        stream.write(np.ascontiguousarray(flow, dtype="<f4").tobytes())


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    """A folder with the windows as pairs w0..w3 (w2 in a subfolder) and "list.txt"."""
    if not PAIR_MAKER:
        pytest.skip("VORT_SAMPLE_PAIR_MAKER is not set (ctest sets it)")
    folder = tmp_path_factory.mktemp("pairs")
    subprocess.run([PAIR_MAKER, str(folder / "sample")], check=True, timeout=WAIT)
    first = vort.read_image(str(folder / "sample" / "frame10.ppm"))
    second = vort.read_image(str(folder / "sample" / "frame11.ppm"))
    truth = vort.read_flo(str(folder / "sample" / "flow10.flo"))
    names = []
    for n, (x, y, w, h) in enumerate(WINDOWS):
        name = f"sub/w{n}" if n == 2 else f"w{n}"
        os.makedirs(folder / os.path.dirname(name), exist_ok=True)
        write_ppm(folder / f"{name}a.ppm", first[y : y + h, x : x + w])
        write_ppm(folder / f"{name}b.ppm", second[y : y + h, x : x + w])
        write_flo(folder / f"{name}t.flo", truth[y : y + h, x : x + w])
        names.append(f"{name}a {name}b {name}t")
    # Tabs, blank lines and trailing tokens, as the batch mode reads them.
    (folder / "list.txt").write_text(f"{len(names)}\t1\n\n" + "\n".join(names) + "\nextra tokens\n")
    return folder


def batch_log(list_path, work):
    """The batch mode's log up to its best line (its final pass's time lines differ per run)."""
    if not PROGRAM:
        pytest.skip("VORT_PROGRAM is not set (ctest sets it)")
    os.makedirs(work, exist_ok=True)
    subprocess.run(
        [PROGRAM, str(list_path)], cwd=work, check=True, timeout=WAIT, capture_output=True
    )
    lines = (work / "aae.txt").read_text().splitlines(keepends=True)
    best = next(n for n, line in enumerate(lines) if line.startswith("Best: "))
    return "".join(lines[: best + 1])


@pytest.fixture(scope="module")
def reference(pairs, tmp_path_factory):
    """The batch mode's log of the list, and its best-setting files, in a copy of the folder."""
    copy = tmp_path_factory.mktemp("batch") / "pairs"
    shutil.copytree(pairs, copy)
    log = batch_log(copy / "list.txt", copy.parent)
    # Same names as the evaluation's log: the copy's folder replaced by the original's.
    return log.replace(str(copy), str(pairs)), copy


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        silence_logs=50,
        timeout=WAIT,
        **evaluate.LOCAL_ONLY,
    )
    dask = Client(cluster, timeout=WAIT)
    dask.wait_for_workers(2, timeout=WAIT)
    yield dask
    dask.close()
    cluster.close(timeout=WAIT)


class NoTasks:
    """A client that fails the test when any work reaches it."""

    def submit(self, *args, **kwargs):
        raise AssertionError("a task was sent although the input is bad")


def run(argv, tmp_path, client, **hooks):
    """main() in this process; returns (status, log text or None)."""
    log = tmp_path / "evaluation.txt"
    status = evaluate.main([*map(str, argv), "--log", str(log)], client=client, **hooks)
    return status, (log.read_text() if log.exists() else None)


def test_kitti_ground_truth_counts_valid_pixels_and_logs_fl(pairs, client, tmp_path):
    """w0 and w1 with their truths as KITTI PNGs (NAME.png found when NAME.flo is
    absent), a band of w1's pixels invalid; w2 keeps its .flo. The log's errors are
    those of the valid pixels, and each setting's Fl line is the outliers of all
    pairs over their known pixels."""
    folder = tmp_path / "kitti"
    shutil.copytree(pairs, folder)
    truths = []
    for n in range(3):
        name = folder / ("sub/w2" if n == 2 else f"w{n}")
        truth = vort.read_flo(f"{name}t.flo")
        valid = np.ones(truth.shape[:2], bool)
        if n == 1:
            valid[10:30] = False
        if n < 2:
            vort.write_kitti(f"{name}t.png", truth, valid)
            os.remove(f"{name}t.flo")
            truth = vort.read_kitti(f"{name}t.png")
        truths.append((name, truth))
    lines = [f"{'sub/w2' if n == 2 else f'w{n}'}{s}" for n in range(3) for s in "abt"]
    (folder / "list.txt").write_text("3 1\n" + "\n".join(" ".join(lines[3 * n : 3 * n + 3])
                                                          for n in range(3)) + "\n")
    status, log = run([folder / "list.txt", "--table", tmp_path / "t.csv",
                       "--report", tmp_path / "r.html"], tmp_path, client)
    assert status == 0
    outliers = known = 0
    expected = ["0.6, 9, 3: "]
    total, rates = np.float32(0), []
    for name, truth in truths:
        flow = vort.flow(vort.read_image(f"{name}a.ppm"), vort.read_image(f"{name}b.ppm"))
        error = np.float32(vort.angular_error(flow, truth))
        total = np.float32(total + error)
        expected.append(f"{name}a: {evaluate.format_number(error)}")
        rate = vort.outlier_rate(flow, truth)
        rates.append(rate)
        count = np.count_nonzero(truth[1]) if isinstance(truth, tuple) else truth[..., 0].size
        outliers, known = outliers + round(rate * count), known + count
    expected.append(f"Average: {evaluate.format_number(np.float32(total / np.float32(3)))}")
    expected.append(f"Fl: {evaluate.format_number(100.0 * outliers / known)}%")
    assert log.splitlines()[:6] == expected
    assert log.splitlines()[6].startswith("Best: 0.6, 9, 3: ")
    rows = [row.split(",") for row in (tmp_path / "t.csv").read_text().splitlines()[1:]]
    assert [float(row[8]) for row in rows] == rates
    assert f"<td>{evaluate.format_number(100.0 * outliers / known)}%</td>" in (
        tmp_path / "r.html").read_text()


def test_two_workers_give_the_batch_modes_log_and_files(pairs, reference, client, tmp_path, capsys):
    expected, batch_folder = reference
    flows = tmp_path / "flows"
    status, log = run(
        [pairs / "list.txt", "--table", tmp_path / "t.csv", "--flows", flows,
         "--report", tmp_path / "r.html"],
        tmp_path, client,
    )
    assert status == 0
    assert log == expected
    assert capsys.readouterr().out == expected  # printed as well, in the same order
    rows = (tmp_path / "t.csv").read_text().splitlines()
    assert rows[0] == (
        "list,pair,sigma,alpha,gamma,angular_error,endpoint_error,seconds,outlier_rate"
    )
    assert len(rows) == 1 + len(WINDOWS)
    for n, row in enumerate(rows[1:]):
        fields = row.split(",")
        name = str(pairs / ("sub/w2a" if n == 2 else f"w{n}a"))
        assert fields[:5] == [str(pairs / "list.txt"), name, "0.6", "9", "3"]
        assert f"{fields[1]}: {evaluate.format_number(np.float32(fields[5]))}\n" in expected
        assert float(fields[6]) > 0 and float(fields[7]) > 0 and 0 <= float(fields[8]) <= 1
    # The best setting's flows and pictures: the batch mode's bytes.
    for n in range(len(WINDOWS)):
        for name in [("sub/w2a" if n == 2 else f"w{n}a") + end for end in (".flo", "VORT.ppm")]:
            assert (flows / name).read_bytes() == (batch_folder / name).read_bytes(), name
    page = (tmp_path / "r.html").read_text()
    assert page.count("data:image/png;base64,") == len(WINDOWS) * 5  # 4 pictures + colour bar
    assert 'class="best"' in page
    assert not [p for p in tmp_path.rglob(".vort-*")]  # written through temporary files, all renamed


def expected_grid_log(pairs_list, grid):
    """The log of a grid computed one setting at a time in this process, without Dask."""
    lines = []
    folder = os.path.dirname(str(pairs_list)) + "/"
    names = [line.split() for line in open(pairs_list).read().splitlines()[2:6]]
    best, best_error = (np.float32(0.6), np.float32(9), np.float32(3)), np.float32(1e9)
    for setting in grid:
        lines.append(", ".join("%g" % v for v in setting) + ": ")
        total = np.float32(0)
        for frame1, frame2, truth in names:
            sigma, alpha, gamma = (float(v) for v in setting)
            flow = vort.flow(
                vort.read_image(folder + frame1 + ".ppm"),
                vort.read_image(folder + frame2 + ".ppm"),
                sigma=sigma, alpha=alpha, gamma=gamma,
            )
            error = np.float32(vort.angular_error(flow, vort.read_flo(folder + truth + ".flo")))
            total = np.float32(total + error)
            lines.append(f"{folder}{frame1}: {'%g' % error}")
        average = np.float32(total / np.float32(len(names)))
        lines.append("Average: %g" % average)
        if best_error > average:
            best, best_error = setting, average
    lines.append("Best: " + ", ".join("%g" % v for v in best) + ": %g" % best_error)
    return "".join(line + "\n" for line in lines)


@pytest.fixture(scope="module")
def grid_log(pairs, client, tmp_path_factory):
    work = tmp_path_factory.mktemp("grid")
    status, log = run([pairs / "list.txt", *GRID], work, client)
    assert status == 0
    return log


def test_a_two_by_two_grid_equals_its_four_settings_computed_one_by_one(pairs, grid_log):
    grid = evaluate.settings_grid([0.6, 1.2], [9], [3, 1.5])
    assert grid_log == expected_grid_log(pairs / "list.txt", grid)
    assert grid_log.count("Average: ") == 4


def test_killing_a_worker_mid_run_gives_the_same_log(pairs, client, grid_log, tmp_path):
    killed = []

    def kill_one(done, total):
        # A worker that is computing a task when it dies: its tasks must run again.
        busy = [address for address, keys in client.processing().items() if keys]
        if done >= 3 and busy and not killed:
            pid = client.run(os.getpid, workers=busy[:1])[busy[0]]
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    status, log = run([pairs / "list.txt", *GRID], tmp_path, client, on_result=kill_one)
    assert status == 0 and killed
    assert log == grid_log
    with pytest.raises(ProcessLookupError):
        os.kill(killed[0], 0)
    client.wait_for_workers(2, timeout=WAIT)  # the nanny brought a fresh worker


def test_several_lists_are_rated_as_one_list(pairs, reference, client, tmp_path, capsys):
    expected, _ = reference
    (tmp_path / "a.txt").write_text(f"2 1 {pairs}/w0a {pairs}/w0b {pairs}/w0t w1a w1b w1t")
    (pairs / "sub" / "b.txt").write_text("1 1 w2a w2b w2t")
    (tmp_path / "none.txt").write_text("0 0")
    try:
        # Names are taken relative to each list's own folder, even those starting with '/'.
        os.symlink(pairs / "w1a.ppm", tmp_path / "w1a.ppm")
        for name in ("w1b.ppm", "w1t.flo"):
            os.symlink(pairs / name, tmp_path / name)
        os.makedirs(tmp_path / str(pairs)[1:])
        for name in ("w0a.ppm", "w0b.ppm", "w0t.flo"):
            os.symlink(pairs / name, tmp_path / str(pairs)[1:] / name)
        table = tmp_path / "t.csv"
        status, log = run([tmp_path / "a.txt", pairs / "sub" / "b.txt", "--table", table],
                          tmp_path, client)
        assert status == 0
        # Each pair's error is the one the batch mode logs for it; the average covers all three.
        expected_errors = [line.split(": ")[1] for line in expected.splitlines()[1:4]]
        assert [line.split(": ")[1] for line in log.splitlines()[1:4]] == expected_errors
        assert log.splitlines()[1].startswith(f"{tmp_path}/{pairs}/w0a: ")  # two slashes kept
        errors = [np.float32(row.split(",")[5]) for row in table.read_text().splitlines()[1:]]
        total = np.float32(0)
        for error in errors:
            total = np.float32(total + error)
        assert log.splitlines()[4] == "Average: " + evaluate.format_number(total / np.float32(3))
        capsys.readouterr()
        # Lists with and without ground truth do not mix.
        mixed = [str(tmp_path / "a.txt"), str(tmp_path / "none.txt")]
        assert evaluate.main(mixed, client=NoTasks()) == 1
        assert "cannot be mixed" in capsys.readouterr().err
    finally:
        (pairs / "sub" / "b.txt").unlink()


# (what is broken, how to break a copy of the pairs' folder, words the message must contain)
BAD_INPUT = [
    ("missing frame", lambda f: os.remove(f / "w1b.ppm"), ["w1b.ppm"]),
    ("truth of another size", lambda f: shutil.copy(f / "w0t.flo", f / "w1t.flo"),
     ["ground truth", "w1t.flo", "96 x 72", "128 x 96"]),
    ("frames of different sizes", lambda f: shutil.copy(f / "w0b.ppm", f / "w3b.ppm"),
     ["frames differ in size", "w3a.ppm", "w3b.ppm"]),
    ("truncated truth", lambda f: (f / "w3t.flo").write_bytes((f / "w3t.flo").read_bytes()[:-4]),
     ["w3t.flo"]),
    ("list ends early", lambda f: (f / "list.txt").write_text("3 1\nw0a w0b w0t\nw1a w1b\n"),
     ["ends after 1 of the 3 pairs"]),
    ("flag not 0 or 1", lambda f: (f / "list.txt").write_text("1 2\nw0a w0b w0t\n"),
     ["ground-truth flag 0 or 1"]),
]


def test_bad_input_fails_before_any_task_and_writes_nothing(pairs, tmp_path, capsys):
    for n, (what, breaks, words) in enumerate(BAD_INPUT):
        folder = tmp_path / f"case{n}"
        shutil.copytree(pairs, folder)
        breaks(folder)
        old_log = folder / "old.txt"
        old_log.write_text("kept\n")
        argv = [str(folder / "list.txt"), "--log", str(old_log), "--table", str(folder / "t.csv"),
                "--flows", str(folder / "out")]
        status = evaluate.main(argv, client=NoTasks())
        err = capsys.readouterr()
        assert status == 1, what
        assert err.out == "" and err.err.count("\n") == 1, (what, err.err)
        assert err.err.startswith("vort.evaluate: "), what
        for word in words:
            assert word in err.err, (what, err.err)
        assert old_log.read_text() == "kept\n"
        assert not (folder / "t.csv").exists() and not (folder / "out").exists()


def test_an_output_that_is_an_input_is_refused_naming_both(pairs, tmp_path, capsys):
    frame = pairs / "sub" / "w2a.ppm"
    before = frame.read_bytes()
    cases = [
        (["--log", str(pairs / "sub" / ".." / "sub" / "w2a.ppm")], ["log", "frame", "w2a.ppm"]),
        (["--table", str(pairs / "list.txt")], ["table", "list file"]),
        (["--log", str(tmp_path / "same"), "--report", str(tmp_path / "same")], ["report", "log"]),
        (["--flows", str(pairs), "--log", str(tmp_path / "l")], ["flow file", "w0a.flo"]),
    ]
    (pairs / "w0a.flo").symlink_to(pairs / "w0t.flo")  # the flow file would overwrite a truth
    try:
        for extra, words in cases:
            argv = [str(pairs / "list.txt"), "--log", str(tmp_path / "log.txt"), *extra]
            assert evaluate.main(argv, client=NoTasks()) == 1
            err = capsys.readouterr().err
            assert err.count("\n") == 1 and "same file" in err, err
            for word in words:
                assert word in err, (extra, err)
    finally:
        (pairs / "w0a.flo").unlink()
    assert frame.read_bytes() == before
    assert not (tmp_path / "log.txt").exists() and not (tmp_path / "same").exists()


@pytest.mark.parametrize(
    "value, expected",
    [(0.6, "0.6"), (9.0, "9"), (1e9, "1e+09"), (4.51369123, "4.51369"),
     (123456789.0, "1.23457e+08"), (0.0001, "0.0001"), (0.00001, "1e-05"),
     (float("inf"), "inf"), (-float("inf"), "-inf"),
     (float("nan"), "nan"), (-float("nan"), "-nan"), (-0.0, "-0")],
)
def test_numbers_print_as_a_cpp_stream_prints_them(value, expected):
    # float32 widened to double, six significant digits; the NaN's sign bit is printed
    assert evaluate.format_number(np.float32(value)) == expected


@pytest.mark.parametrize(
    "text, average",
    [("0 1\n", "-nan"),  # 0 / 0 in float: the processor's default NaN, sign bit set
     ("2 0 w0a w0b sub/w2a sub/w2b\n", "0")],  # without ground truth nothing is summed
)
def test_lists_without_errors_log_what_the_batch_mode_logs(pairs, tmp_path, text, average):
    folder = tmp_path / "pairs"  # the batch mode writes its flows next to the frames
    shutil.copytree(pairs, folder)
    (folder / "other.txt").write_text(text)
    expected = batch_log(folder / "other.txt", tmp_path / "batch")
    # A process of its own: no client of this module's cluster to fall back on.
    done = subprocess.run(
        [PYTHON, "-m", "vort.evaluate", str(folder / "other.txt"), "--workers", "1", "--log",
         str(tmp_path / "log.txt"), "--report", str(tmp_path / "r.html")],
        capture_output=True, text=True, env=python_env(), timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected and (tmp_path / "log.txt").read_text() == expected
    assert f"Average: {average}\n" in expected
    assert (tmp_path / "r.html").read_text().count("<h2>") == 1 + int(text[0])


def test_a_scheduler_and_worker_started_apart_give_the_batch_modes_log(pairs, reference, tmp_path):
    expected, _ = reference
    with started_cluster(tmp_path) as (address, _):
        done = subprocess.run(
            [PYTHON, "-m", "vort.evaluate", str(pairs / "list.txt"), "--scheduler", address,
             "--log", str(tmp_path / "log.txt")],
            capture_output=True, text=True, env=python_env(), timeout=WAIT, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    assert done.stderr == ""  # no Dask log lines
    assert (tmp_path / "log.txt").read_text() == expected


def test_the_command_starts_its_own_cluster(pairs, reference, tmp_path):
    expected, _ = reference
    env = python_env()
    done = subprocess.run(
        [PYTHON, "-m", "vort.evaluate", "list.txt", "--workers", "2", "--log", str(tmp_path / "l")],
        capture_output=True, text=True, env=env, timeout=WAIT, cwd=pairs)
    assert done.returncode == 0, done.stderr
    # A list named without a folder: names relative to the current one.
    assert done.stdout == expected.replace(str(pairs) + "/", "")
    assert done.stderr == ""  # no progress when standard error is not a terminal


def test_the_report_lists_settings_as_rows_best_first_at_any_grid_size():
    from vort import report
    from vort._evaluate_lists import Pair

    pairs = [Pair("l.txt", f"p{i}", f"p{i}.ppm", f"q{i}.ppm", f"t{i}.flo") for i in range(3)]
    grid = evaluate.settings_grid(np.arange(10) / 10, np.arange(1, 11), np.arange(1, 11))
    search = evaluate.Search(pairs, True, grid)
    errors = np.random.default_rng(5).random((len(grid), len(pairs))) * 10 + 1
    errors[137] = 0.5  # the best, far into the grid
    errors[900, 0] = np.nan  # a NaN average is ranked last
    for k in range(len(grid)):
        for i in range(len(pairs)):
            search.add(k, i, (float(errors[k, i]), 2.0, 0.1))
    search.lines()
    page = report.render(search, {})
    header = page[page.index("<thead>") : page.index("</thead>")]
    assert len(re.findall("<th[ >]", header)) == 6 + len(pairs)  # as wide as for one setting
    rows = page[page.index("<tbody>") : page.index("</tbody>")].split("<tr")[1:]
    assert len(rows) == len(grid)
    first = rows[0]
    assert first.startswith(' class="best"><td>1</td>')
    assert "".join(f"<td>{evaluate.format_number(v)}</td>" for v in grid[137]) in first
    averages = [float(r.split("<td>")[5].split("<")[0]) for r in rows[:-1]]
    assert averages == sorted(averages)
    assert "<td>nan</td>" in rows[-1]


def test_the_preset_reaches_the_workers_rating(pairs, client, tmp_path):
    from vort import _evaluate_work

    paths = tuple(str(pairs / f"w0{end}") for end in ("a.ppm", "b.ppm", "t.flo"))
    flow = vort.flow(vort.read_image(paths[0]), vort.read_image(paths[1]), preset="fast")
    fast = _evaluate_work.rate(paths, 0.6, 9.0, 3.0, 80, "fast")
    assert fast[0] == float(vort.angular_error(flow, vort.read_flo(paths[2])))
    assert fast[0] != _evaluate_work.rate(paths, 0.6, 9.0, 3.0)[0]
    # Through the cluster, with and without a reach axis in the grid (auto: 80 here).
    for grid in ([], ["--reach", "80"], ["--reach", "auto"]):
        table = tmp_path / "table.csv"
        status, _ = run([pairs / "list.txt", "--preset", "fast", *grid, "--table", table],
                        tmp_path, client)
        assert status == 0
        rows = [line.split(",") for line in table.read_text().splitlines()]
        row = next(r for r in rows if r[1].endswith("/w0a"))
        assert row[rows[0].index("angular_error")] == "%.9g" % fast[0], grid
    with pytest.raises(SystemExit):
        evaluate.main([str(pairs / "list.txt"), "--preset", "quick"], client=NoTasks())


@pytest.mark.parametrize("option, value, words", [
    ("--alpha", "0", "argument --alpha: '0' is not a finite number >= 1e-06"),
    ("--alpha", "1e-30", "argument --alpha: '1e-30' is not a finite number >= 1e-06"),
    ("--gamma", "1e37", "argument --gamma: '1e37' is not a finite number from 0 to 1e+06"),
    ("--sigma", "-1", "argument --sigma: '-1' is not a finite number >= 0"),
    ("--reach", "0", "argument --reach: '0' is below 1"),
    ("--reach", "1.5", "argument --reach: '1.5' is not a whole number or auto"),
])
def test_settings_out_of_range_are_a_usage_error_before_any_cluster(pairs, option, value, words,
                                                                    capsys):
    with pytest.raises(SystemExit) as exited:
        evaluate.main([str(pairs / "list.txt"), option, "9", value], client=NoTasks())
    err = capsys.readouterr()
    assert exited.value.code == 2
    assert err.out == "" and err.err.count("\n") == 1, err.err
    assert err.err.startswith("python3 -m vort.evaluate: " + words), err.err
