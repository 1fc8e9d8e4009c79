#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing: the
# compiler and CMake, libpng and libjpeg-turbo (frame files), GoogleTest and
# Google Benchmark (tests and benchmarks). Does nothing when all are there.
#   tools/installDeps.sh
set -euo pipefail
packages=(cmake g++ libpng-dev libjpeg62-turbo-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installDeps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
