#!/usr/bin/env bash
# Installs the Debian packages that the Python package vort, its tests and the
# evaluation need, when any is missing (apt-get update runs only then; with
# everything present the script does nothing):
#   pybind11-dev python3-dev   build the extension for /usr/bin/python3
#   python3-numpy              arrays in and out
#   python3-pytest python3-pil the Python tests, the README's example
#   python3-dask python3-distributed   python3 -m vort.evaluate
# The C++ build and its tests need only what the machine comes with (a C++17
# compiler, CMake, GoogleTest, Google Benchmark).
set -euo pipefail

packages=(pybind11-dev python3-dev python3-numpy python3-pytest python3-pil
  python3-dask python3-distributed)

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
