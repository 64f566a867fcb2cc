#!/usr/bin/env bash
# Instructions per packet under callgrind, for the library and the baseline, on fixed
# workloads. Only the packet and fragment calls are counted (header and trailer are not).
# usage: bench/instructions.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
workload="$build/bench/fragmux_bench_workload"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # mode size every fragments -> instructions collected
  valgrind --tool=callgrind --toggle-collect='MeasuredLibrary' --toggle-collect='MeasuredBaseline' \
    --toggle-collect='MeasuredLibraryAv' --toggle-collect='MeasuredBaselineAv' \
    --callgrind-out-file="$out/cg.out" "$workload" "$@" >/dev/null 2>"$out/log" ||
    { cat "$out/log" >&2; exit 1; }
  awk '/^(summary|totals):/ {print $2; exit}' "$out/cg.out"
}

printf '%-28s %10s %16s %16s %8s\n' workload packets "library Ir/pkt" "baseline Ir/pkt" ratio
# size every fragments
for row in "100 25 80" "16384 25 40" "262144 25 8" "100 1 2000"; do
  set -- $row
  packets=$(($2 * $3))
  lib=$(count lib "$1" "$2" "$3")
  base=$(count base "$1" "$2" "$3")
  awk -v w="${1} B, fragment every $2" -v p="$packets" -v l="$lib" -v b="$base" \
    'BEGIN { printf "%-28s %10d %16.0f %16.0f %8.3f\n", w, p, l / p, b / p, l / b }'
done
# With 48 kHz AAC beside the video: the packets counted are the video's (30 a fragment), the
# instructions those of every packet (about 47 audio frames a fragment) and close.
lib=$(count lib-av 100 30 40)
base=$(count base-av 100 30 40)
awk -v l="$lib" -v b="$base" \
  'BEGIN { printf "%-28s %10d %16.0f %16.0f %8.3f\n", "100 B + AAC, every 30", 1200, l / 1200, b / 1200, l / b }'
