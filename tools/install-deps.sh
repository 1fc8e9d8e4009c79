#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the Python package
# need, when any is missing (apt-get update runs only then; with everything
# present the script does nothing):
#   cmake g++                          the build
#   libpng-dev libjpeg62-turbo-dev     PNG and JPEG frames
#   libavformat-dev libavcodec-dev     video files (FFmpeg's libraries, found
#   libswscale-dev libavutil-dev       through pkg-config)
#   pkgconf ffmpeg                     finding them; the program the video
#                                      tests make and decode videos with
#   libgtest-dev libbenchmark-dev      the C++ tests and benchmarks
#   pybind11-dev python3-dev           the extension for /usr/bin/python3
#   python3-numpy                      arrays in and out
#   python3-pytest python3-pil         the Python tests, the README's example
#   python3-dask python3-distributed   python3 -m vort.evaluate
#   python3-venv python3-pip           pip install . (setuptools, wheel) into
#   python3-setuptools python3-wheel   a virtual environment, offline
#   chromium                           the test that opens vort.extract's page
#                                      and plays its previews (headless)
#   time                               peak memory of a run (/usr/bin/time)
set -euo pipefail

packages=(cmake g++ libpng-dev libjpeg62-turbo-dev libgtest-dev libbenchmark-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev pkgconf ffmpeg
  pybind11-dev python3-dev python3-numpy python3-pytest python3-pil
  python3-dask python3-distributed python3-venv python3-pip python3-setuptools
  python3-wheel chromium time)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
