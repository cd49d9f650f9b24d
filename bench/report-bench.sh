#!/usr/bin/env bash
# Batch report benchmark: `velquor-cli report` (under Wine) on generated JSON
# Lines of 1 and of N records (default 10000: 3 lots, 4 stations, 30 days, one in
# ten not passing, 3 bauds each), and prints the wall time of each, their
# difference (the cost of the records themselves, Wine's start taken out), the
# page's size, and the page's own figure of records as a check.
# Usage: bash bench/report-bench.sh [build dir] [records]   (default: build)
# Goal: 10,000 records in a few seconds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-10000}
cmake --build "$build" --target velquor-cli >/dev/null
work="$build/report-bench"
rm -rf "$work" && mkdir -p "$work"

# count records, each one line as velquor-cli writes it.
gen() {
  awk -v n="$1" 'BEGIN {
    srand(21);
    split("PASS PASS PASS PASS PASS PASS PASS PASS PASS FAIL", verdicts, " ");
    for (i = 0; i < n; i++) {
      v = verdicts[i % 10 + 1]; if (i % 97 == 0) v = "SUSPECT";
      printf "{\"time\":\"2026-11-%02dT%02d:%02d:00Z\",\"station\":\"LINE%d-PC\",\"lot\":\"L-%d\",",
             i % 30 + 1, i % 24, i % 60, i % 4 + 1, i % 3 + 118;
      printf "\"tool_version\":\"1.0.0\",\"port\":\"0x%04X\",\"serial\":\"VQ%06d\",", 4113 + i % 16, i % 9000;
      printf "\"description\":\"Virtual FT232R\",\"chip\":\"FT232R\",\"vid_pid\":\"0403:6001\",";
      printf "\"test\":\"auto\",\"size\":262144,\"pattern\":\"all\",\"verdict\":\"%s\",\"config\":\"WRITABLE\",", v;
      printf "\"original_maxpower\":90,\"status\":0,\"detail\":\"%s\",\"log\":\"\",\"bauds\":[",
             (v == "PASS" ? "" : "first mismatch at offset 1000: sent 0x55, received 0xAA");
      for (b = 1; b <= 3; b++) {
        t = int((b == 1 ? 97617 : b == 2 ? 190689 : 279527) * (0.95 + rand() * 0.04));
        printf "%s{\"baud\":%d000000,\"tx\":1572864,\"rx\":1572864,\"mismatches\":0,\"timeouts\":0,",
               (b > 1 ? "," : ""), b;
        printf "\"throughput\":%d,\"elapsed_ms\":%d}", t, int(1572864000 / t);
      }
      printf "],\"signals\":[]}\r\n";
    }
  }'
}

run() {  # run FILE: seconds of one report run
  local start end
  start=$(date +%s.%N)
  "$root/scripts/wine-run" "$build/bench" "$build/bin/velquor-cli.exe" report \
    --from "Z:$(printf '%s' "$work/$1.jsonl" | tr '/' '\\')" \
    --html "Z:$(printf '%s' "$work/$1.html" | tr '/' '\\')" >"$work/$1.out" 2>"$work/$1.err" </dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }' 
}

"$root/scripts/bench-up" "$build/bench" >/dev/null
gen 1 >"$work/one.jsonl"
gen "$count" >"$work/many.jsonl"
run one >/dev/null  # warm the prefix
t1=$(run one)
tn=$(run many)
"$root/scripts/bench-down" "$build/bench" >/dev/null
figure=$(grep -o 'data-figure="records">[0-9]*' "$work/many.html" | head -1 | sed 's/.*>//')
printf 'report of 1 record:      %6.2f s (Wine start and the page frame)\n' "$t1"
printf 'report of %d records: %6.2f s, %.2f s more than 1 record; page %d KiB, %s records on it\n' \
  "$count" "$tn" "$(awk -v a="$t1" -v b="$tn" 'BEGIN { printf "%.2f", b - a }')" "$(( $(stat -c %s "$work/many.html") / 1024 ))" "$figure"
