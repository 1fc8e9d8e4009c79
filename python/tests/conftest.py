"""Fixtures shared by the Python tests: the program and sample-pair maker of the
build tree (their paths come from ctest's environment), a sample pair with the
program's outputs, and the benchmark data when it is present."""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long test (ctest runs it with the label slow)")


def _tool(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.skip(f"{variable} does not name a built program (run the tests through ctest)")
    return path


@pytest.fixture(scope="session")
def program():
    return _tool("VORT_PROGRAM")


@pytest.fixture(scope="session")
def sample(tmp_path_factory, program):
    """The sample pair with the single-pair mode's outputs frame10VORT.flo and .ppm."""
    folder = tmp_path_factory.mktemp("sample")
    subprocess.run([_tool("VORT_SAMPLE_PAIR_MAKER"), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([program, "frame10.ppm", "frame11.ppm"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture(scope="session")
def middlebury():
    """The Middlebury pairs of the shared benchmark data; skips when absent."""
    root = Path(os.environ.get("VORT_SHARED_DATA", "")) / "middlebury"
    if not (root / "list.txt").is_file():
        pytest.skip("benchmark data not present")
    return root


def run_single_pair(program, source, folder):
    """Copies a pair's frames into `folder` and runs the single-pair mode there."""
    for name in ("frame10.ppm", "frame11.ppm"):
        shutil.copy(Path(source) / name, Path(folder) / name)
    subprocess.run([program, "frame10.ppm", "frame11.ppm"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    return Path(folder)


def texture(width, height, seed):
    """A smooth random grey texture: noise summed over growing box windows."""
    noise = np.random.default_rng(seed).random((height + 16, width + 16))
    out = np.zeros((height, width))
    for size in (2, 4, 8, 16):
        kernel = np.ones(size) / size
        smooth = np.apply_along_axis(np.convolve, 0, noise, kernel, "same")
        smooth = np.apply_along_axis(np.convolve, 1, smooth, kernel, "same")
        out += smooth[8 : 8 + height, 8 : 8 + width]
    out = (out - out.min()) / (out.max() - out.min()) * 255
    return np.repeat(out[..., None], 3, axis=2).astype(np.uint8)


def make_clip(folder, frames, seed, width=56, height=40):
    """`frames` PPM frames f000.ppm... of a texture moving by (2, 1) pixels per frame, and a
    file that is no frame."""
    import vort

    os.makedirs(folder, exist_ok=True)
    base = texture(width + 2 * frames, height + frames, seed)
    for k in range(frames):
        vort.write_ppm(str(Path(folder) / f"f{k:03d}.ppm"),
                       base[k : k + height, 2 * k : 2 * k + width])
    (Path(folder) / "notes.txt").write_text("not a frame\n")


def python_env():
    """The environment of this process with its module path, for Python processes it starts."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def free_port():
    """A TCP port of the loopback that nobody listens on (for now)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


@contextlib.contextmanager
def started_cluster(folder, wait=120):
    """A Dask scheduler and one single-threaded worker as processes of their own, as a user
    starts them by hand; yields (address, scheduler process). Their output goes to
    folder/cluster.log; both are stopped at the end."""
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    logs = open(Path(folder) / "cluster.log", "w")
    processes = [subprocess.Popen(
        [PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", str(port),
         "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
         "--scheduler-file", str(Path(folder) / "scheduler.json")],
        stdout=logs, stderr=subprocess.STDOUT, env=python_env())]
    try:
        deadline = time.monotonic() + wait
        while not (Path(folder) / "scheduler.json").exists():
            assert processes[0].poll() is None, "the scheduler ended"
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        assert json.loads((Path(folder) / "scheduler.json").read_text())["address"] == address
        processes.append(subprocess.Popen(
            [PYTHON, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
             "--nthreads", "1", "--nworkers", "1", "--no-dashboard"],
            stdout=logs, stderr=subprocess.STDOUT, env=python_env()))
        yield address, processes[0]
    finally:
        for process in processes:
            process.send_signal(signal.SIGINT)
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=30)
        logs.close()


@pytest.fixture(scope="module")
def two_worker_client():
    """A local Dask cluster of two single-threaded worker processes, for the
    tests of one module (vort.extract's runs)."""
    from distributed import Client, LocalCluster

    from vort import evaluate

    wait = 120
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, silence_logs=50,
                           timeout=wait, **evaluate.LOCAL_ONLY)
    dask = Client(cluster, timeout=wait)
    dask.wait_for_workers(2, timeout=wait)
    yield dask
    dask.close()
    cluster.close(timeout=wait)
