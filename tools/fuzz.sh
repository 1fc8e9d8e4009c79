#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 60), starting from the seed corpus in
# fuzz/corpus/<target> (and its dictionary fuzz/<target>.dict, if any). New
# inputs collect in BUILD/corpus; a crash leaves its input in BUILD/artifacts
# and makes the script fail.
#   tools/fuzz.sh [SECONDS] [BUILD_DIR] [TARGET...]
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}
targets=("${@:3}")

fuzzer_runtime() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir
  dir=$(clang++ -print-runtime-dir 2>/dev/null) || return 1
  [ -e "$dir/libclang_rt.fuzzer-x86_64.a" ] || [ -e "$dir/libclang_rt.fuzzer.a" ] ||
    ls "$(dirname "$dir")"/*/libclang_rt.fuzzer*-x86_64.a >/dev/null 2>&1
}
if ! fuzzer_runtime; then
  echo "fuzz: installing clang and its runtime libraries" >&2
  export DEBIAN_FRONTEND=noninteractive
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq clang libclang-rt-dev >/dev/null
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORT_FUZZ=ON -DVORT_BUILD_TESTS=OFF -DVORT_BUILD_BENCH=OFF >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for src in "$root"/fuzz/*Fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null

mkdir -p "$build/artifacts"
status=0
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/${t%Fuzz}"
  work="$build/corpus/$t"
  mkdir -p "$work"
  dict=()
  [ -f "$root/fuzz/${t%Fuzz}.dict" ] && dict=(-dict="$root/fuzz/${t%Fuzz}.dict")
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/fuzz/$t" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/artifacts/$t-" 2>"$build/$t.log"; then
    echo "fuzz: $t FOUND A FAILURE, see $build/$t.log and $build/artifacts" >&2
    tail -n 40 "$build/$t.log" >&2
    status=1
  fi
  grep -E '^(#[0-9]+.*(DONE|pulse)|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
    "$build/$t.log" | tail -n 4 || true
  grep -E 'cov: [0-9]+' -o "$build/$t.log" | tail -n 1 || true
done
exit $status
