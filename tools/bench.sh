#!/usr/bin/env bash
# Benchmarks: the whole program before and after (the plain single-threaded
# path against the fast path), the program at 1920 x 1080 against a peer
# (OpenCV's DeepFlow), each stage of runFlow, and the accuracy and cost of
# --reach (tools/bench-reach.sh), and `vort tracks` against OpenCV's point
# tracker on made scenes of known motion (bench/tracks_peer.py).
#
#   tools/bench.sh [RUNS] [presets]   (default 5 runs of each program per pair)
#
# With `presets` it runs only the comparison of the presets: 1920 x 1080 (both
# presets on two threads, fast on one, DeepFlow with its default threads),
# 340 x 256 (both presets and DeepFlow on one thread) and the accuracy table.
#
# Builds a Release tree in build-bench/, then for each pair - Grove2 (640 x 480)
# from ../shared/data/middlebury when present, the synthetic 640 x 480 pair of
# makeBenchPair, and the 320 x 240 sample pair of makeSamplePair - runs
# plainProgram and vortmiddlebury alternately, RUNS times each, under
# /usr/bin/time, and prints the medians of wall-clock time, user time and peak
# resident memory, the speed-up, and whether both wrote the same flow file.
# Then it runs the stage benchmarks (bench/pipeline_bench, bench/solver_bench)
# and adds their times to the table.
#
# At 340 x 256 (the four Sintel pairs resized) it times `vort flow` on one
# thread, --preset faithful and --preset fast alternating, against DeepFlow on
# the same frames, and a 21-frame sequence on two threads against one, and the
# same frames as numpy arrays through vort.flows against a Python loop of
# vort.flow (see below). At 1920 x 1080 both presets of `vort flow` also run
# on two threads, alternating. The accuracy of both presets is
# tools/accuracy.py's table, printed at the end.
#
# At 1920 x 1080 (a Sintel pair from ../shared/data/sintel scaled up by
# scalePair) it runs vortmiddlebury RUNS times and, when Debian's
# python3-opencv is installed (apt-get install python3-opencv; this script
# installs nothing), OpenCV's DeepFlow on one thread, timed warm (after a
# first call) and without Python's start: the variational flow alone. It
# prints the medians and the ratio of the two, then what each output format
# (bench/outputs_bench) costs per pair of that size in time and bytes.
# Environment: BUILD (build directory), JOBS (parallel build jobs).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs=${1:-5}
only=${2:-all}
build=${BUILD:-build-bench}
jobs=${JOBS:-2}
shared=../shared/data/middlebury
sintel=../shared/data/sintel/cave_4_0041

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORT_BUILD_BENCH=ON -DVORT_BUILD_TESTS=OFF \
  >/dev/null
if [ "$only" = presets ]; then
  cmake --build "$build" -j"$jobs" --target vort_command scalePair >/dev/null
else
  cmake --build "$build" -j"$jobs" --target vortmiddlebury vort_command plainProgram makeBenchPair \
    scalePair panSequence makeSamplePair pipeline_bench solver_bench outputs_bench flowError >/dev/null
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name:folder for every pair, frames frame10.ppm and frame11.ppm.
pairs=()
if [ "$only" != presets ] && [ -f "$shared/Grove2/frame10.ppm" ]; then
  mkdir -p "$scratch/grove2"
  cp "$shared/Grove2/frame10.ppm" "$shared/Grove2/frame11.ppm" "$scratch/grove2/"
  pairs+=("Grove2 640x480:$scratch/grove2")
fi
if [ "$only" != presets ]; then
  "$build/bench/makeBenchPair" "$scratch/synthetic"
  pairs+=("synthetic 640x480:$scratch/synthetic")
  "$build/makeSamplePair" "$scratch/sample" >/dev/null
  pairs+=("sample 320x240:$scratch/sample")
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# OpenCV's DeepFlow on THREADS threads (0: its default, all processors), warm
# (after a first call) and without Python's start: the sums over the pair
# folders of the medians of RUNS calls, wall and processor seconds ("WALL
# CPU"); nothing when python3-opencv is missing.
#   deepflow THREADS FOLDER...
deepflow() {
  /usr/bin/python3 -c 'import cv2; cv2.optflow.createOptFlow_DeepFlow' 2>/dev/null || return 0
  /usr/bin/python3 - "$runs" "$@" <<'PEER'
import sys, time
import cv2
runs, threads, folders = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
if threads > 0:
    cv2.setNumThreads(threads)
flow = cv2.optflow.createOptFlow_DeepFlow()
total = cpuTotal = 0.0
for folder in folders:
    first = cv2.cvtColor(cv2.imread(folder + "/frame10.ppm"), cv2.COLOR_BGR2GRAY)
    second = cv2.cvtColor(cv2.imread(folder + "/frame11.ppm"), cv2.COLOR_BGR2GRAY)
    flow.calc(first, second, None)  # warm-up
    times, cpus = [], []
    for _ in range(runs):
        start, cpu = time.perf_counter(), time.process_time()
        flow.calc(first, second, None)
        times.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    times.sort()
    cpus.sort()
    total += times[len(times) // 2]
    cpuTotal += cpus[len(cpus) // 2]
print(total, cpuTotal)
PEER
}

# Runs one program on a pair; appends "wall user peakKB" to a file and keeps
# the flow file it wrote.
run() {
  local program=$1 folder=$2 log=$3 keep=$4
  /usr/bin/time -f "%e %U %M" -o "$scratch/time" "$program" "$folder/frame10.ppm" \
    "$folder/frame11.ppm" >/dev/null
  cat "$scratch/time" >>"$log"
  cp "$folder/frame10VORT.flo" "$keep"
}

table="$scratch/table"
printf '%-22s %-26s %10s %10s %10s %9s  %s\n' "case" "program" "wall s" "user s" "peak MB" \
  "speed-up" "same .flo" >"$table"
for entry in "${pairs[@]}"; do
  name=${entry%%:*}
  folder=${entry#*:}
  : >"$scratch/plain.log"
  : >"$scratch/fast.log"
  for ((i = 0; i < runs; ++i)); do
    run "$build/bench/plainProgram" "$folder" "$scratch/plain.log" "$scratch/plain.flo"
    run "$build/vortmiddlebury" "$folder" "$scratch/fast.log" "$scratch/fast.flo"
  done
  same=no
  cmp -s "$scratch/plain.flo" "$scratch/fast.flo" && same=yes
  plainWall=$(cut -d' ' -f1 "$scratch/plain.log" | median)
  for program in plain fast; do
    log="$scratch/$program.log"
    wall=$(cut -d' ' -f1 "$log" | median)
    user=$(cut -d' ' -f2 "$log" | median)
    peak=$(cut -d' ' -f3 "$log" | median)
    label="plainProgram (1 thread)"
    [ "$program" = fast ] && label="vortmiddlebury"
    speedup=$(awk -v p="$plainWall" -v f="$wall" 'BEGIN { printf "%.2fx", p / f }')
    [ "$program" = plain ] && speedup="1.00x"
    printf '%-22s %-26s %10.2f %10.2f %10.1f %9s  %s\n' "$name" "$label" "$wall" "$user" \
      "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$speedup" "$same" >>"$table"
  done
done

# 1920 x 1080: the program (all processors) against DeepFlow on one thread.
if [ -f "$sintel/frame10.ppm" ]; then
  hd="$scratch/hd"
  "$build/bench/scalePair" "$sintel/frame10.ppm" "$sintel/frame11.ppm" 1920 1080 "$hd"
  if [ "$only" != presets ]; then
    : >"$scratch/hd.log"
    for ((i = 0; i < runs; ++i)); do run "$build/vortmiddlebury" "$hd" "$scratch/hd.log" "$scratch/hd.flo"; done
    wall=$(cut -d' ' -f1 "$scratch/hd.log" | median)
    user=$(cut -d' ' -f2 "$scratch/hd.log" | median)
    peak=$(cut -d' ' -f3 "$scratch/hd.log" | median)
    peer=$(deepflow 1 "$hd")
    peer=${peer%% *}
    ratio="-"
    [ -n "$peer" ] && ratio=$(awk -v p="$peer" -v f="$wall" 'BEGIN { printf "%.2fx", f / p }')
    printf '%-22s %-26s %10.2f %10.2f %10.1f %9s\n' "Sintel 1920x1080" "vortmiddlebury" "$wall" "$user" \
      "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$ratio" >>"$table"
    if [ -n "$peer" ]; then
      printf '%-22s %-26s %10.2f %10s %10s %9s\n' "Sintel 1920x1080" "DeepFlow (1 thread, warm)" "$peer" \
        "-" "-" "1.00x" >>"$table"
    fi
  fi
  # Both presets of `vort flow` on two threads and the fast one on one,
  # alternating; DeepFlow with its default threads (it splits its relaxation
  # over all processors). Speed-up: the faithful wall / this wall; then this
  # wall / DeepFlow's.
  variants=("faithful 2" "fast 2" "fast 1")
  for v in "${variants[@]}"; do : >"$scratch/hd_${v// /_}.log"; done
  for ((i = 0; i < runs; ++i)); do
    for v in "${variants[@]}"; do
      set -- $v
      /usr/bin/time -f "%e %U %M" -o "$scratch/time" "$build/vort" flow --threads "$2" \
        --preset "$1" "$hd/frame10.ppm" "$hd/frame11.ppm" -o "$scratch/hd_$1.flo"
      cat "$scratch/time" >>"$scratch/hd_${v// /_}.log"
    done
  done
  peerAll=$(deepflow 0 "$hd")
  peerAllCpu=${peerAll#* }
  peerAll=${peerAll%% *}
  hdFaithful=$(cut -d' ' -f1 "$scratch/hd_faithful_2.log" | median)
  for v in "${variants[@]}"; do
    set -- $v
    log="$scratch/hd_${v// /_}.log"
    wall=$(cut -d' ' -f1 "$log" | median)
    vsPeer="-"
    [ -n "$peerAll" ] && vsPeer=$(awk -v p="$peerAll" -v f="$wall" 'BEGIN { printf "%.2fx DeepFlow", f / p }')
    printf '%-22s %-26s %10.2f %10.2f %10.1f %9s  %s\n' "Sintel 1920x1080" \
      "vort --preset $1 ($2 thr)" "$wall" "$(cut -d' ' -f2 "$log" | median)" \
      "$(awk -v k="$(cut -d' ' -f3 "$log" | median)" 'BEGIN { print k / 1024 }')" \
      "$(awk -v a="$hdFaithful" -v b="$wall" 'BEGIN { printf "%.2fx", a / b }')" "$vsPeer" >>"$table"
  done
  if [ -n "$peerAll" ]; then
    printf '%-22s %-26s %10.2f %10.2f %10s %9s\n' "Sintel 1920x1080" "DeepFlow (default thr, warm)" \
      "$peerAll" "$peerAllCpu" "-" "-" >>"$table"
  else
    echo "Sintel 1920x1080       DeepFlow: not measured (apt-get install python3-opencv)" >>"$table"
  fi
fi
if [ "$only" != presets ] && [ -f "$sintel/frame10.ppm" ]; then
  # What each output format costs per pair at this size (forward and backward
  # flow; pictures and masks), on the pair's own flows.
  "$build/vort" flow "$hd/frame10.ppm" "$hd/frame11.ppm" --backward --quiet -o "$scratch/hd_pair.flo" \
    2>/dev/null
  VORT_BENCH_FLOW="$scratch/hd_pair.flo" VORT_BENCH_BACKWARD="$scratch/hd_pair_bw.flo" \
    "$build/bench/outputs_bench" --benchmark_color=false 2>/dev/null | awk '
    $1 ~ /^BM_/ && $3 == "ms" {
      bytes = "-"
      for (i = 4; i <= NF; ++i) if ($i ~ /^bytes_per_pair=/) { bytes = substr($i, 16) }
      printf "%-22s %-40s %10.3f s %14s bytes per pair\n", "output 1920x1080", $1, $2 / 1e3, bytes
    }' >>"$table"
fi

# 340 x 256, the size of video data sets: one pair on one thread over the four
# Sintel pairs resized (the sum of the per-pair medians, `vort flow` as a whole
# process against DeepFlow's warm calls on the same frames), and a 21-frame
# sequence panning across a Sintel frame, `--threads 2` against `--threads 1`
# alternating, with the pairs per second and the peak of the two-thread run;
# then that sequence with --consistency, with and without --preview.
if [ -d ../shared/data/sintel ]; then
  small="$scratch/small"
  folders=()
  for pair in ../shared/data/sintel/*/; do
    [ -f "$pair/frame10.ppm" ] || continue
    folder="$small/$(basename "$pair")"
    "$build/bench/scalePair" "$pair/frame10.ppm" "$pair/frame11.ppm" 340 256 "$folder"
    folders+=("$folder")
  done
  # Both presets alternating: the sums of the per-pair medians of wall, user
  # time and peak memory.
  declare -A total=([faithful]=0 [fast]=0) totalUser=([faithful]=0 [fast]=0) peak=()
  for folder in "${folders[@]}"; do
    : >"$scratch/small_faithful.log"
    : >"$scratch/small_fast.log"
    for ((i = 0; i < runs; ++i)); do
      for preset in faithful fast; do
        /usr/bin/time -f "%e %U %M" -o "$scratch/time" "$build/vort" flow --threads 1 \
          --preset "$preset" "$folder/frame10.ppm" "$folder/frame11.ppm" -o "$folder/out.flo"
        cat "$scratch/time" >>"$scratch/small_$preset.log"
      done
    done
    for preset in faithful fast; do
      log="$scratch/small_$preset.log"
      total[$preset]=$(awk -v t="${total[$preset]}" -v m="$(cut -d' ' -f1 "$log" | median)" \
        'BEGIN { print t + m }')
      totalUser[$preset]=$(awk -v t="${totalUser[$preset]}" -v m="$(cut -d' ' -f2 "$log" | median)" \
        'BEGIN { print t + m }')
      peak[$preset]=$(cut -d' ' -f3 "$log" | median)
    done
  done
  peer=$(deepflow 1 "${folders[@]}")
  peerCpu=${peer#* }
  peer=${peer%% *}
  for preset in faithful fast; do
    ratio="-"
    [ -n "$peer" ] && ratio=$(awk -v p="$peer" -v f="${total[$preset]}" 'BEGIN { printf "%.2fx", f / p }')
    printf '%-22s %-26s %10.2f %10.2f %10.1f %9s  %s\n' "4 Sintel 340x256" \
      "vort --preset $preset (1 thr)" "${total[$preset]}" "${totalUser[$preset]}" \
      "$(awk -v k="${peak[$preset]}" 'BEGIN { print k / 1024 }')" "$ratio" \
      "$(awk -v a="${totalUser[faithful]}" -v b="${totalUser[$preset]}" -v d="$peerCpu" \
        'BEGIN { printf "%.2fx faithful user", a / b; if (d > 0) printf ", %.2fx DeepFlow cpu", b / d }')" \
      >>"$table"
  done
  [ -n "$peer" ] && printf '%-22s %-26s %10.2f %10.2f %10s %9s\n' "4 Sintel 340x256" \
    "DeepFlow (1 thread, warm)" "$peer" "$peerCpu" "-" "1.00x" >>"$table"
fi
if [ "$only" != presets ] && [ -d ../shared/data/sintel ]; then
  # What a process costs before any flow: the start of `vort --version`.
  : >"$scratch/start.log"
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -f "%e %U %M" -o "$scratch/time" "$build/vort" --version >/dev/null
    cat "$scratch/time" >>"$scratch/start.log"
  done
  printf '%-22s %-26s %10.3f %10.3f %10.1f\n' "process start" "vort --version" \
    "$(cut -d' ' -f1 "$scratch/start.log" | median)" "$(cut -d' ' -f2 "$scratch/start.log" | median)" \
    "$(awk -v k="$(cut -d' ' -f3 "$scratch/start.log" | median)" 'BEGIN { print k / 1024 }')" \
    >>"$table"

  "$build/bench/panSequence" ../shared/data/sintel/market_5_0002/frame10.ppm 21 8 340 256 \
    "$scratch/sequence"
  : >"$scratch/seq1.log"
  : >"$scratch/seq2.log"
  for ((i = 0; i < runs; ++i)); do
    for threads in 1 2; do
      rm -rf "$scratch/sequence/out"
      /usr/bin/time -f "%e %U %M" -o "$scratch/time" "$build/vort" flow --sequence \
        "$scratch"/sequence/f*.ppm -o "$scratch/sequence/out" --threads "$threads" --quiet
      cat "$scratch/time" >>"$scratch/seq$threads.log"
    done
  done
  one=$(cut -d' ' -f1 "$scratch/seq1.log" | median)
  for threads in 1 2; do
    log="$scratch/seq$threads.log"
    wall=$(cut -d' ' -f1 "$log" | median)
    printf '%-22s %-26s %10.2f %10.2f %10.1f %9s  %s\n' "21 frames 340x256" \
      "vort --sequence --threads $threads" "$wall" "$(cut -d' ' -f2 "$log" | median)" \
      "$(awk -v k="$(cut -d' ' -f3 "$log" | median)" 'BEGIN { print k / 1024 }')" \
      "$(awk -v o="$one" -v w="$wall" 'BEGIN { printf "%.2fx", o / w }')" \
      "$(awk -v w="$wall" 'BEGIN { printf "%.1f pairs/s", 20 / w }')" >>"$table"
  done

  # The same 21 frames as numpy arrays in Python, when the package builds:
  # vort.flows on two threads against a loop of vort.flow on two threads and
  # on one (bench/flows_throughput.py; speed-up: that wall / vort.flows').
  if cmake --build "$build" -j"$jobs" --target _vort >/dev/null 2>&1; then
    PYTHONPATH="$build/python" /usr/bin/python3 bench/flows_throughput.py "$runs" \
      "$scratch"/sequence/f*.ppm >>"$table"
  else
    echo "21 frames 340x256      vort.flows: not measured (the Python package did not build)" \
      >>"$table"
  fi

  # The same sequence with --consistency on two threads, with and without
  # --preview alternating: what the preview video adds in time and memory.
  : >"$scratch/plain.log"
  : >"$scratch/preview.log"
  for ((i = 0; i < runs; ++i)); do
    for variant in plain preview; do
      rm -rf "$scratch/sequence/out" "$scratch/preview.mp4"
      extra=()
      [ "$variant" = preview ] && extra=(--preview "$scratch/preview.mp4")
      /usr/bin/time -f "%e %U %M" -o "$scratch/time" "$build/vort" flow --sequence \
        "$scratch"/sequence/f*.ppm -o "$scratch/sequence/out" --threads 2 --consistency --quiet \
        "${extra[@]}"
      cat "$scratch/time" >>"$scratch/$variant.log"
    done
  done
  plain=$(cut -d' ' -f2 "$scratch/plain.log" | median)
  for variant in plain preview; do
    log="$scratch/$variant.log"
    printf '%-22s %-26s %10.2f %10.2f %10.1f %9s\n' "21 frames 340x256" \
      "--consistency$([ $variant = preview ] && echo ' --preview')" \
      "$(cut -d' ' -f1 "$log" | median)" "$(cut -d' ' -f2 "$log" | median)" \
      "$(awk -v k="$(cut -d' ' -f3 "$log" | median)" 'BEGIN { print k / 1024 }')" \
      "$(awk -v p="$plain" -v u="$(cut -d' ' -f2 "$log" | median)" \
        'BEGIN { printf "%.3fx", u / p }')" >>"$table"
  done
fi

# Stage benchmarks: the console report, wall-clock time per run (the solver
# benchmark measures real time; the pipeline stages run on one thread).
stages() {
  "$1" --benchmark_color=false 2>/dev/null | awk '
    $1 ~ /^BM_/ && ($3 == "ms" || $3 == "us" || $3 == "ns" || $3 == "s") {
      scale = $3 == "ms" ? 1e3 : ($3 == "us" ? 1e6 : ($3 == "ns" ? 1e9 : 1))
      printf "%-22s %-62s %10.3f\n", "stage", $1, $2 / scale
    }'
}
if [ "$only" != presets ]; then
  stages "$build/bench/pipeline_bench" >>"$table"
  stages "$build/bench/solver_bench" >>"$table"
fi

echo "Whole program: medians of $runs runs each, plain and fast alternating; speed-up: plain wall /"
echo "this wall; at 1920x1080 and 340x256 the column gives this wall / DeepFlow's (for the"
echo "presets at 1920x1080: the faithful wall / this wall; at 340x256 the last column compares"
echo "user times); for the sequence the --threads 1 wall / this wall (vort.flows: this wall /"
echo "vort.flows' wall; with --preview: this user time / the user time without); stages: wall s"
echo "per run."
cat "$table"
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The accuracy of both presets on the pairs with ground truth.
if [ -d ../shared/data/middlebury ] || [ -d ../shared/data/sintel ]; then
  echo
  /usr/bin/python3 tools/accuracy.py "$build/vort"
fi
[ "$only" = presets ] && exit 0

# Point tracks against OpenCV's pyramidal Lucas-Kanade tracker on the two
# made scenes (bench/tracks_peer.py; the peer only with python3-opencv).
if [ -f "$shared/Grove3/frame10.ppm" ]; then
  echo
  VORT_COMMAND="$build/vort" VORT_SHARED_DATA="$(dirname "$shared")" \
    /usr/bin/python3 bench/tracks_peer.py
fi

# The reach of the matches: Sintel and Middlebury errors with --reach 80, 192
# and auto, the cost of 128, 192 and 256 beside 80 (tools/bench-reach.sh).
echo
tools/bench-reach.sh "$build" "$runs"
