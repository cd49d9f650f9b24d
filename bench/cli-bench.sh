#!/usr/bin/env bash
# Console batch benchmark: `velquor-cli test --auto --size 256K --pattern 55` (a
# 256 KiB single-pattern AUTO run) on 1, 8, 16 and 32 real-time virtual adapters
# (under Wine; VQ_BENCH_COUNTS to choose), and prints for each:
#   - the wall time of the batch and its ratio to one adapter's (goals on a 2-core
#     machine: 16 adapters within 1.3, 32 within 1.6),
#   - each adapter's 3M throughput over the solo figure (goal: 0.95 or more),
#   - CPU seconds per second per adapter: the whole machine's busy time during the
#     batch (Wine's server included) over its wall time and adapter count, less
#     the machine's idle load measured just before.
# Usage: bash bench/cli-bench.sh [build dir]   (default: build-clibench)
# Run it on a quiet machine; read the worst of a few runs (VQ_BENCH_RUNS).
#
# bash bench/cli-bench.sh [build dir] --driver-trace: instead, the cost of
# recording: VQ_BENCH_ADAPTERS (default 4) adapters tested VQ_BENCH_RUNS
# (default 3) times without and with --driver-trace, alternately; prints each
# adapter's median 3M throughput both ways, their ratio, and the size of each
# file a recorded default AUTO run leaves.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build-clibench}" && cd "${1:-$root/build-clibench}" && pwd)
mode=${2:-}
if [ "$mode" = --driver-trace ]; then
  runs=${VQ_BENCH_RUNS:-3}
else
  runs=${VQ_BENCH_RUNS:-1}
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j2 --target velquor-cli vdev_ftd2xx >/dev/null

bench="$build/cli-bench"
"$root/scripts/bench-up" "$bench" >/dev/null
trap '"$root/scripts/bench-down" "$bench" >/dev/null 2>&1 || true' EXIT
work="$build/bin/tmp/clibench"
mkdir -p "$work"

busy_jiffies() { awk '/^cpu /{print $2+$3+$4+$7+$8}' /proc/stat; }
hz=$(getconf CLK_TCK)

# run N [velquor-cli options...]: prints "wall_s cpu_s_per_s throughputs..."
run_batch() {
  local n=$1 dir="$work/n$1"
  shift
  rm -rf "$dir" && mkdir -p "$dir"
  : >"$dir/scenario.txt"
  for i in $(seq 1 "$n"); do
    printf 'adapter\n  serial BENCH%03d\n' "$i" >>"$dir/scenario.txt"
  done
  local scen_win
  scen_win=$(WINEPREFIX="$bench/prefix" winepath -w "$dir/scenario.txt" 2>/dev/null)
  local json_win
  json_win=$(WINEPREFIX="$bench/prefix" winepath -w "$dir/r.jsonl" 2>/dev/null)
  local j0 t0 j1 t1
  j0=$(busy_jiffies); t0=$(date +%s.%N)
  VQ_VDEV_SCENARIO="$scen_win" "$root/scripts/wine-run" "$bench" "$build/bin/velquor-cli.exe" \
    test --auto --size 256K --json "$json_win" "$@" >/dev/null 2>&1 || true
  j1=$(busy_jiffies); t1=$(date +%s.%N)
  # A batch whose adapters did not all pass measured something else: say so.
  local passed
  passed=$(grep -c '"verdict":"PASS"' "$dir/r.jsonl" 2>/dev/null || true)
  if [ "${passed:-0}" != "$n" ]; then
    echo "cli-bench: only ${passed:-0} of $n adapters passed; the figures below are not a measurement:" >&2
    grep -o '"verdict":"[A-Z ]*","config":"[^"]*"[^}]*"detail":"[^"]*"' "$dir/r.jsonl" 2>/dev/null | sort | uniq -c | head -3 >&2
  fi
  local tps
  tps=$(grep -o '"baud":3000000,[^}]*' "$dir/r.jsonl" | sed 's/.*"throughput":\([0-9]*\).*/\1/' | tr '\n' ' ')
  awk -v t0="$t0" -v t1="$t1" -v j0="$j0" -v j1="$j1" -v hz="$hz" -v n="$n" -v tps="$tps" \
    'BEGIN { w = t1 - t0; printf "%.2f %.4f %s\n", w, (j1 - j0) / hz / w / n, tps }'
}

idle_load() {
  local j0 j1
  j0=$(busy_jiffies); sleep 5; j1=$(busy_jiffies)
  awk -v a="$j0" -v b="$j1" -v hz="$hz" 'BEGIN { printf "%.4f", (b - a) / hz / 5 }'
}

# "serial 3M-throughput" of each record in a JSON Lines file.
serial_tps() {
  sed -n 's/.*"serial":"\([^"]*\)".*"baud":3000000,[^}]*"throughput":\([0-9]*\).*/\1 \2/p' "$1"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ "$mode" = --driver-trace ]; then
  n=${VQ_BENCH_ADAPTERS:-4}
  trace_dir="$work/trace"
  trace_win=$(WINEPREFIX="$bench/prefix" winepath -w "$trace_dir" 2>/dev/null)
  : >"$work/plain.txt"
  : >"$work/traced.txt"
  for run in $(seq 1 "$runs"); do
    run_batch "$n" >/dev/null
    serial_tps "$work/n$n/r.jsonl" >>"$work/plain.txt"
    rm -rf "$trace_dir"
    run_batch "$n" --driver-trace "$trace_win" >/dev/null
    serial_tps "$work/n$n/r.jsonl" >>"$work/traced.txt"
  done
  echo "$n adapters, $runs runs each way, AUTO 256K all patterns: median 3M throughput"
  for serial in $(awk '{ print $1 }' "$work/plain.txt" | sort -u); do
    p=$(awk -v s="$serial" '$1 == s { print $2 }' "$work/plain.txt" | median)
    t=$(awk -v s="$serial" '$1 == s { print $2 }' "$work/traced.txt" | median)
    awk -v s="$serial" -v p="$p" -v t="${t:-0}" \
      'BEGIN { printf "  %s: %8.0f B/s without, %8.0f B/s with --driver-trace (%.3f)\n", s, p, t, t / p }'
  done
  echo "files of the last recorded run:"
  (cd "$trace_dir" && ls -l | awk 'NR > 1 { printf "  %-28s %9d bytes\n", $9, $5 }')
  exit 0
fi

counts=${VQ_BENCH_COUNTS:-1 8 16 32}
for run in $(seq 1 "$runs"); do
  idle=$(idle_load)
  echo "run $run: idle machine load ${idle} CPU s/s; AUTO, 256 KiB, pattern 0x55"
  w1=
  for n in $counts; do
    out=$(run_batch "$n" --pattern 55)
    w=$(awk '{print $1}' <<<"$out"); c=$(awk '{print $2}' <<<"$out")
    tps=$(cut -d' ' -f3- <<<"$out")
    if [ -z "$w1" ]; then
      w1=$w
      tp1=$(awk '{print $1}' <<<"$tps")
    fi
    ratios=$(for tp in $tps; do awk -v t="$tp" -v s="$tp1" 'BEGIN { printf "%.3f ", t / s }'; done)
    printf '  %2d adapter(s): wall %6.2f s = %.3f of one adapter'"'"'s, CPU %.3f s/s per adapter (machine, incl. idle)\n' \
      "$n" "$w" "$(awk -v a="$w1" -v b="$w" 'BEGIN { print b / a }')" "$c"
    echo "      3M throughput over solo ($tp1 B/s): $ratios"
  done
done
