"""Fixtures shared by the Python tests: the program and sample-pair maker of the
build tree (their paths come from ctest's environment), a sample pair with the
program's outputs, and the benchmark data when it is present."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest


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
