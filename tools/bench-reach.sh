#!/usr/bin/env bash
# The cost and the accuracy of --reach, as tools/bench.sh prints them:
#
#   tools/bench-reach.sh BUILD [RUNS]
#
# BUILD holds vort, flowError and bench/scalePair (tools/bench.sh builds them);
# VORT_SHARED_DATA may name the data folder (default ../shared/data).
# Accuracy: the endpoint error of `vort flow` on the four Sintel pairs of
# ../shared/data/sintel and the angular error on the Middlebury pairs of
# ../shared/data/middlebury, at full size with --reach 80, 192 and auto, and
# their means.
# Cost: `vort flow` on one Sintel pair scaled to 1920 x 1080 (all processors)
# and on the four pairs scaled to 340 x 256 (one thread, summed), with reach
# 80, 128, 192 and 256 taking turns RUNS times (default 3): medians of the user
# time and of the peak resident memory, and their ratios to reach 80.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=$1
runs=${2:-3}
sintel=${VORT_SHARED_DATA:-../shared/data}/sintel
[ -d "$sintel" ] || { echo "reach: no $sintel, nothing measured"; exit 0; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pairs=()
for pair in "$sintel"/*/; do [ -f "$pair/flow10.flo" ] && pairs+=("$(basename "$pair")"); done
middlebury=$(dirname "$sintel")/middlebury
others=()
if [ -d "$middlebury" ]; then
  for pair in "$middlebury"/*/; do [ -f "$pair/flow10.flo" ] && others+=("$(basename "$pair")"); done
fi

# One table: title, folder, the column of flowError's line (2 AAE, 4 EPE), pairs.
accuracy() {
  local title=$1 folder=$2 column=$3
  shift 3
  printf '%-24s' "$title"
  for name in "$@"; do printf ' %14s' "$name"; done
  printf ' %8s\n' "mean"
  for reach in 80 192 auto; do
    printf '%-24s' "vort flow --reach $reach"
    local sum=0
    for name in "$@"; do
      "$build/vort" flow "$folder/$name/frame10.ppm" "$folder/$name/frame11.ppm" --quiet \
        --reach "$reach" -o "$scratch/error.flo"
      local error
      error=$("$build/flowError" "$scratch/error.flo" "$folder/$name/flow10.flo" |
        awk -v c="$column" '{ print $c }')
      printf ' %14.3f' "$error"
      sum=$(awk -v s="$sum" -v e="$error" 'BEGIN { print s + e }')
    done
    printf ' %8.3f\n' "$(awk -v s="$sum" -v n="$#" 'BEGIN { print s / n }')"
  done
}

accuracy "Sintel EPE (px)" "$sintel" 4 "${pairs[@]}"
[ ${#others[@]} -gt 0 ] && accuracy "Middlebury AAE (deg)" "$middlebury" 2 "${others[@]}"

# One case: label, thread option ("" for all processors), then pair folders;
# each run is every folder in turn.
cost() {
  local label=$1 threads=$2
  shift 2
  local reaches=(80 128 192 256)
  for reach in "${reaches[@]}"; do : >"$scratch/cost$reach"; done
  for ((i = 0; i < runs; ++i)); do
    for reach in "${reaches[@]}"; do
      local user=0 peak=0
      for folder in "$@"; do
        /usr/bin/time -f "%U %M" -o "$scratch/time" "$build/vort" flow --quiet $threads \
          --reach "$reach" "$folder/frame10.ppm" "$folder/frame11.ppm" -o "$scratch/cost.flo"
        user=$(awk -v u="$user" -v t="$(cut -d' ' -f1 "$scratch/time")" 'BEGIN { print u + t }')
        peak=$(awk -v p="$peak" -v t="$(cut -d' ' -f2 "$scratch/time")" 'BEGIN { print (t > p) ? t : p }')
      done
      echo "$user $peak" >>"$scratch/cost$reach"
    done
  done
  local user80 peak80
  user80=$(cut -d' ' -f1 "$scratch/cost80" | median)
  peak80=$(cut -d' ' -f2 "$scratch/cost80" | median)
  for reach in "${reaches[@]}"; do
    local user peak
    user=$(cut -d' ' -f1 "$scratch/cost$reach" | median)
    peak=$(cut -d' ' -f2 "$scratch/cost$reach" | median)
    printf '%-22s %-16s %10.2f %10.1f %8s %8s\n' "$label" "--reach $reach" "$user" \
      "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" \
      "$(awk -v a="$user" -v b="$user80" 'BEGIN { printf "%.2fx", a / b }')" \
      "$(awk -v a="$peak" -v b="$peak80" 'BEGIN { printf "%.2fx", a / b }')"
  done
}

printf '%-22s %-16s %10s %10s %8s %8s\n' "case" "reach" "user s" "peak MB" "user" "peak"
"$build/bench/scalePair" "$sintel/cave_4_0041/frame10.ppm" "$sintel/cave_4_0041/frame11.ppm" 1920 1080 \
  "$scratch/hd"
cost "Sintel 1920x1080" "" "$scratch/hd"
small=()
for name in "${pairs[@]}"; do
  "$build/bench/scalePair" "$sintel/$name/frame10.ppm" "$sintel/$name/frame11.ppm" 340 256 \
    "$scratch/small/$name"
  small+=("$scratch/small/$name")
done
cost "4 Sintel 340x256" "--threads 1" "${small[@]}"
echo "user, peak: medians of $runs runs, reaches taking turns; the ratios to --reach 80."
