"""The package as a user gets it: version, import, installed copy."""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vort


def test_version_is_the_projects():
    assert vort.__version__ == os.environ.get("VORT_PROJECT_VERSION", vort.__version__)
    assert vort.__version__.count(".") == 2


def test_public_functions_are_documented():
    for name in vort.__all__:
        if name != "__version__":
            assert "Parameters" in getattr(vort, name).__doc__, name


def test_the_default_install_lands_where_the_interpreter_looks(tmp_path):
    # The default prefix /usr/local, staged under a scratch root (DESTDIR): the
    # package must land in a folder that the interpreter, run plainly, has on
    # its path, and import from there with nothing else on it.
    binary = os.environ.get("VORT_BINARY_DIR")
    if not binary:
        pytest.skip("VORT_BINARY_DIR not set (run the tests through ctest)")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([os.environ.get("VORT_CMAKE", "cmake"), "--install", binary, "--prefix",
                    "/usr/local"], check=True, stdout=subprocess.DEVNULL,
                   env=dict(env, DESTDIR=str(tmp_path)))
    found = sorted(tmp_path.glob("usr/local/**/vort/__init__.py"))
    assert len(found) == 1, found
    site = "/" + str(found[0].parent.parent.relative_to(tmp_path))
    searched = subprocess.run([sys.executable, "-c", "import sys; print(repr(sys.path))"],
                              cwd=tmp_path, env=env, check=True, capture_output=True, text=True)
    assert site in eval(searched.stdout), (site, searched.stdout)
    shown = subprocess.run(
        [sys.executable, "-c", "import vort; print(vort.__file__, vort.__version__)"],
        cwd=tmp_path, env=dict(env, PYTHONPATH=str(tmp_path) + site), check=True,
        capture_output=True, text=True)
    assert shown.stdout.split() == [str(found[0]), vort.__version__]
    assert shown.stderr == ""


def test_the_readme_example_runs_on_the_sample_pair(sample, tmp_path):
    Image = pytest.importorskip("PIL.Image")

    readme = (Path(__file__).resolve().parents[2] / "docs" / "python.md").read_text()
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    for name in ("frame10", "frame11"):
        Image.fromarray(vort.read_image(sample / f"{name}.ppm")).save(tmp_path / f"{name}.png")
    shutil.copy(sample / "flow10.flo", tmp_path / "flow10.flo")
    shown = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, check=True,
                           capture_output=True, text=True)
    flow = vort.read_flo(sample / "frame10VORT.flo")
    truth = vort.read_flo(sample / "flow10.flo")
    angular, endpoint = (float(word) for word in shown.stdout.split())
    assert angular == vort.angular_error(flow, truth)
    assert endpoint == vort.endpoint_error(flow, truth)
    assert np.array_equal(np.asarray(Image.open(tmp_path / "flow10.png")),
                          vort.read_image(sample / "frame10VORT.ppm"))


@pytest.mark.slow
def test_pip_installs_the_package_and_the_command_into_a_fresh_environment(tmp_path):
    # Offline, as the README says: Debian's setuptools, pybind11 and numpy seen through
    # --system-site-packages, the project's CMake build driven by setup.py. Then, from
    # another folder and without PYTHONPATH, the package imports from the environment,
    # computes a flow, reads a video through its reader, and so does the command on PATH.
    for module in ("venv", "ensurepip", "setuptools", "wheel"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"no {module} for {sys.executable} (tools/install-deps.sh installs it)")
    root = Path(__file__).resolve().parents[2]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_REQUIRE_VIRTUALENV")}
    if shutil.which("ccache"):
        env["CMAKE_ARGS"] = "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                    "-q", str(root)], check=True, env=env, cwd=tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    python = str(venv / "bin" / "python3")
    env["PATH"] = str(venv / "bin") + os.pathsep + env.get("PATH", "")
    shown = subprocess.run([python, "-c", "import numpy as np, vort\n"
                            "frame = np.random.default_rng(1).integers(0, 256, (24, 32, 3), np.uint8)\n"
                            "print(vort.__file__, vort.__version__, vort.flow(frame, frame).shape)"],
                           cwd=elsewhere, env=env, check=True, capture_output=True, text=True)
    site = venv / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    assert shown.stdout.split() == [str(site / "vort" / "__init__.py"), vort.__version__,
                                    "(24,", "32,", "2)"]
    helped = subprocess.run([python, "-m", "vort.extract", "--help"], cwd=elsewhere, env=env,
                            check=True, capture_output=True, text=True)
    assert helped.stdout.startswith("usage:") and "--short-side" in helped.stdout
    assert shutil.which("vort", path=env["PATH"]) == str(venv / "bin" / "vort")
    version = subprocess.run(["vort", "--version"], cwd=elsewhere, env=env, check=True,
                             capture_output=True, text=True)
    assert version.stdout.split() == ["vort", vort.__version__]
    if shutil.which("ffmpeg") is None or not (site / "vort" / "vort-video.so").exists():
        return
    # The video reader, where the command and the extension look for it.
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=64x48:rate=25", "-frames:v", "3", "-pix_fmt", "yuv420p",
                    "clip.mp4"], cwd=elsewhere, check=True)
    subprocess.run(["vort", "flow", "--video", "clip.mp4", "--quiet", "-o", "flows"],
                   cwd=elsewhere, env=env, check=True)
    counted = subprocess.run([python, "-c", "import vort; print(len(list(vort.flows('clip.mp4'))))"],
                             cwd=elsewhere, env=env, check=True, capture_output=True, text=True)
    assert counted.stdout.split() == ["2"]
    assert len(list((elsewhere / "flows").glob("*.flo"))) == 2
