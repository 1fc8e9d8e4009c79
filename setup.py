"""The build behind `pip install .` (see pyproject.toml).

CMake configures and builds the extension `_vort`, the command `vort` and
the video reader `vort-video.so` in build-pip/cmake with the interpreter that
runs pip, then the wheel takes the package as the build tree holds it
(python/vort with `_version.py`, the extension and a copy of the reader), the
command as bin/vort and the reader again as lib/vort/vort-video.so, where the
command looks for it relative to its own folder (as after `cmake --install`).
CMAKE_ARGS adds options to the configure step (a compiler launcher, say);
CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (default: one per processor).
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# setuptools' build/ would land inside the CMake tree the README builds in.
BUILD_BASE = ROOT / "build-pip"
BUILD_BASE.mkdir(exist_ok=True)
VERSION = re.search(r"project\(vort VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    def run(self):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release", "-DVORT_BUILD_TESTS=OFF",
                     "-DVORT_BUILD_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
                     "-DCMAKE_INSTALL_BINDIR=bin", "-DCMAKE_INSTALL_LIBDIR=lib"]
        try:  # pybind11 from the build requirements, when pip fetched it
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:  # Debian's pybind11-dev, found by CMake
            pass
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        jobs = [] if "CMAKE_BUILD_PARALLEL_LEVEL" in os.environ else ["-j", str(os.cpu_count() or 1)]
        if shutil.which("cmake") is None:
            sys.exit("vort: the build needs CMake and a C++ compiler (tools/install-deps.sh installs them)")
        subprocess.run(configure, check=True)
        if not (build / "python").is_dir():
            sys.exit("vort: CMake skipped the Python package (see its message above)")
        subprocess.run(["cmake", "--build", str(build), *jobs, "--target", "_vort", "vort_command"],
                       check=True)

        package = Path(self.build_lib) / "vort"
        package.mkdir(parents=True, exist_ok=True)
        for file in (build / "python" / "vort").iterdir():
            if file.is_file():
                shutil.copy2(file, package / file.name)
        self.distribution.data_files[:] = [("bin", [str(build / "vort")])]
        if (build / "vort-video.so").exists():
            self.distribution.data_files.append(("lib/vort", [str(build / "vort-video.so")]))

    def get_outputs(self):
        return []


setup(
    version=VERSION,
    packages=["vort"],
    package_dir={"vort": "python/vort"},
    package_data={"vort": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("vort._vort", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    data_files=[],
    options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
)
