"""Fixtures shared by the Python tests: the program and sample-pair maker of the
build tree (their paths come from ctest's environment), a sample pair with the
program's outputs, and the benchmark data when it is present."""

import os
import shutil
import subprocess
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
