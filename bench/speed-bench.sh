#!/usr/bin/env bash
# Loopback speed-test benchmark: runs TEST 1M, 2M and 3M end to end (velquor.exe
# under Wine, driven from outside by speedbench.exe) against the real-time virtual
# adapter, 1 MiB of one pattern per run, and prints per baud:
#   - the throughput Velquor reported (live results label, summary record),
#   - the line rate (baud / 10 bytes per second for 8N1) and the ratio to it,
#   - the ideal for 4096-byte stop-and-wait chunks on the adapter model: every
#     chunk costs its line time plus one latency-timer flush (1 ms), and
#     Velquor's ratio to that ideal (target: 0.97 or more at every baud),
#   - the CPU time per second of test: the whole velquor process, the speed-test
#     worker thread alone (target: well under 5% of one core), and the idle
#     process for comparison.
# Each baud runs under each delivery model of the virtual adapter (the scenario's
# `delivery` line): `transfer`, received bytes reach the host only when a USB IN
# transfer ends (the real driver's way; with the worker's 64 KiB transfers a
# 4096-byte chunk arrives whole at its tail's latency flush), and `packet`, packet
# by packet. The ideal is the same for both: one flush per chunk.
# Usage: bash bench/speed-bench.sh [build dir]   (default: build-speedbench)
# VQ_BENCH_DELIVERY="transfer" (or "packet") runs one model only; VQ_BENCH_RUNS=n
# repeats the whole table n times.
# Figures depend on the machine's load: run it on a quiet machine, and read the
# worst of a few runs rather than the best.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build-speedbench}" && cd "${1:-$root/build-speedbench}" && pwd)
runs=${VQ_BENCH_RUNS:-1}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j2 --target speedbench >/dev/null

bench="$build/speed-bench"
"$root/scripts/bench-up" "$bench" >/dev/null
trap '"$root/scripts/bench-down" "$bench" >/dev/null 2>&1 || true' EXIT

models=${VQ_BENCH_DELIVERY:-transfer packet}
for model in $models; do
  printf 'delivery %s\n' "$model" >"$bench/speed-bench-$model.scenario"
done
printf '%-9s %-8s %-7s %12s %12s %7s %12s %8s %9s %9s %9s\n' \
  delivery baud verdict 'B/s' 'line B/s' 'of line' 'ideal B/s' 'of ideal' 'cpu proc' 'cpu wrkr' 'cpu idle'
for run in $(seq 1 "$runs"); do
  for model in $models; do
    scenario="Z:$(printf '%s' "$bench/speed-bench-$model.scenario" | tr / '\\')"
    for b in 1M 2M 3M; do
      line=$("$root/scripts/wine-run" "$bench" "$build/bin/speedbench.exe" "$b" 2 0 "$scenario" | tr -d '\r' | grep '^button=')
      echo "$line" | awk -v model="$model" '
      {
        for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        baud = v["baud"] + 0; tp = v["throughput"] + 0; el = v["elapsed_ms"] + 0
        lineRate = baud / 10
        chunk = 4096
        ideal = chunk / (chunk * 10 / baud + 0.001)
        cpu = el > 0 ? v["cpu_ms"] / el * 100 : 0
        wrk = el > 0 ? v["worker_cpu_ms"] / el * 100 : 0
        idle = v["idle_cpu_ms_per_s"] / 10
        printf "%-9s %-8d %-7s %12d %12d %7.3f %12d %8.3f %8.1f%% %8.1f%% %8.1f%%\n",
               model, baud, v["verdict"], tp, lineRate, tp / lineRate, ideal, tp / ideal, cpu, wrk, idle
      }'
    done
  done
done
