"""Scheduler trouble in both Dask commands, vort.evaluate and vort.extract.

Each case runs the command as its own process: an address nobody listens
on, an empty address, and a scheduler killed while tasks run. The command
ends with one line of its own naming the address, never a Dask log line.
"""

import os
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed", reason="the Dask commands need python3-distributed")
from conftest import free_port, make_clip, python_env, started_cluster  # noqa: E402

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
WAIT = 120


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A clip of 12 pairs of 200 x 150 frames, and a list of the same pairs for evaluate."""
    root = tmp_path_factory.mktemp("data")
    make_clip(root / "clip", 13, 3, width=200, height=150)
    names = [f"clip/f{k:03d}" for k in range(13)]
    pairs = "\n".join(f"{a} {b}" for a, b in zip(names, names[1:]))
    (root / "list.txt").write_text(f"12 0\n{pairs}\n")
    return root


def commands(data, out):
    """Both commands' arguments; evaluate computes flows only for --flows (no ground truth)."""
    return {
        "evaluate": ["vort.evaluate", data / "list.txt", "--flows", out / "flows",
                     "--log", out / "log.txt"],
        "extract": ["vort.extract", data / "clip", "-o", out / "flows", "--chunk", "1"],
    }


def start(argv, **kwargs):
    return subprocess.Popen([PYTHON, "-m", *map(str, argv)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=python_env(), **kwargs)


@pytest.mark.parametrize("name", ["evaluate", "extract"])
def test_an_unreachable_or_empty_address_is_one_line(data, tmp_path, name):
    address = f"tcp://127.0.0.1:{free_port()}"
    began = time.monotonic()
    done = subprocess.run([PYTHON, "-m", *map(str, commands(data, tmp_path)[name]),
                           "--scheduler", address],
                          capture_output=True, text=True, env=python_env(), timeout=WAIT)
    # 8 s of trying; the bound is loose because the interpreter's start and Dask's import
    # come on top, and take long on a busy machine (Dask alone tries for 30 s).
    assert time.monotonic() - began < 30
    assert done.returncode == 1
    assert "no answer within 8 s" in done.stderr or "refused" in done.stderr
    assert done.stderr.count("\n") == 1 and address in done.stderr, done.stderr
    assert done.stderr.startswith(f"vort.{name}: cannot reach the scheduler at {address}")
    assert not (tmp_path / "flows").exists() or not any((tmp_path / "flows").rglob("*.flo"))

    done = subprocess.run([PYTHON, "-m", *map(str, commands(data, tmp_path)[name]),
                           "--scheduler", ""],
                          capture_output=True, text=True, env=python_env(), timeout=WAIT)
    assert done.returncode == 2 and "--scheduler" in done.stderr and "empty" in done.stderr


@pytest.mark.slow
@pytest.mark.parametrize("name", ["evaluate", "extract"])
def test_a_lost_scheduler_is_one_line_and_files_stay_whole(data, tmp_path, name):
    flows = tmp_path / "flows"
    with started_cluster(tmp_path) as (address, scheduler):
        running = start([*commands(data, tmp_path)[name], "--scheduler", address])
        deadline = time.monotonic() + WAIT
        while not list(flows.rglob("*.flo")):
            assert running.poll() is None, running.communicate()
            assert time.monotonic() < deadline, "no flow written"
            time.sleep(0.02)
        scheduler.kill()
        out, err = running.communicate(timeout=WAIT)
    assert running.returncode == 1
    assert err == f"vort.{name}: lost the scheduler at {address}\n"
    written = list(flows.rglob("*.flo"))
    assert 0 < len(written) < 12
    for path in written:  # 200 x 150 flows: header and two floats per pixel
        assert path.stat().st_size == 12 + 8 * 200 * 150, path
    assert not [p for p in flows.rglob("*") if ".tmp" in p.name]


def test_help_describes_every_option_with_its_default():
    for program in ("vort.extract", "vort.evaluate"):
        done = subprocess.run([PYTHON, "-m", program, "--help"], capture_output=True, text=True,
                              env=dict(python_env(), COLUMNS="400"), timeout=WAIT)
        assert done.returncode == 0
        options = []  # each option's lines joined
        for line in done.stdout.splitlines():
            if line.startswith("  -"):
                options.append(line.strip())
            elif line.startswith("    ") and options:
                options[-1] += " " + line.strip()
        options = [o for o in options if not o.startswith(("-h", "--version"))]
        assert len(options) > 10
        for line in options:
            assert "default" in line or "(required)" in line, (program, line)
