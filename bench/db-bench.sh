#!/usr/bin/env bash
# Records' database benchmark (under Wine, against SQLite and a PostgreSQL 15
# server started here in a temporary folder and stopped at the end). Prints:
#   - the cost of one record's insert (its own transaction, bound parameters):
#     the first record (connection, table made) and the median and mean of the
#     next VQ_BENCH_INSERTS (default 200);
#   - what --db adds to a run of 8 virtual adapters (`test --speed 3M --size 64K
#     --pattern 55`, instant adapters so that the database's share shows): the
#     median wall time of VQ_BENCH_RUNS (default 5) runs without --db, with SQLite
#     and with PostgreSQL, taken in turn, and the differences.
# Usage: bash bench/db-bench.sh [build dir]   (default: build-dbbench). Run as root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build-dbbench}" && cd "${1:-$root/build-dbbench}" && pwd)
runs=${VQ_BENCH_RUNS:-5}
inserts=${VQ_BENCH_INSERTS:-200}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j2 --target velquor-cli vdev_ftd2xx db_bench >/dev/null

bench="$build/db-bench"
tmp=$(mktemp -d /tmp/vq-dbbench.XXXXXX)
cleanup() {
  "$root/scripts/pg-server" stop "$tmp/pg" >/dev/null 2>&1 || true
  "$root/scripts/bench-down" "$bench" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
"$root/scripts/bench-up" "$bench" >/dev/null
port=$("$root/scripts/pg-server" start "$tmp/pg")
password=$(cat "$tmp/pg/password")
pg="Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=postgres;Uid=velquor;Pwd={$password}"
mkdir -p "$tmp/sqlite"
sqlite="Driver={SQLite3};Database=$tmp/sqlite/records.db"
win() { WINEPREFIX="$bench/prefix" winepath -w "$1" 2>/dev/null; }
run() { "$root/scripts/wine-run" "$bench" "$@"; }

echo "One record's insert (${inserts} records):"
sqlite_figures=$(run "$build/bin/db_bench.exe" "$sqlite" "$inserts")
pg_figures=$(run "$build/bin/db_bench.exe" "$pg" "$inserts")
echo "  SQLite:     $sqlite_figures"
echo "  PostgreSQL: $pg_figures"
# The database's share of a run of 8: its connection and first insert, and 7 more.
share() {
  sed -n 's/.*insert): \([0-9.]*\) ms; one insert: median \([0-9.]*\) ms.*/\1 \2/p' <<<"$1" |
    awk '{ printf "%.0f ms", $1 + 7 * $2 }'
}

work="$tmp/run"
mkdir -p "$work/local"
: >"$work/scenario.txt"
printf 'speed instant\n' >>"$work/scenario.txt"
for i in $(seq 1 8); do
  printf 'adapter\n  serial BENCH%02d\n' "$i" >>"$work/scenario.txt"
done
scenario=$(win "$work/scenario.txt")
local_win=$(win "$work/local")
# batch [--db CONNECTION]: the wall time of one run of 8 adapters, in seconds.
batch() {
  local t0 t1
  t0=$(date +%s.%N)
  VQ_VDEV_SCENARIO="$scenario" LOCALAPPDATA="$local_win" run "$build/bin/velquor-cli.exe" \
    test --speed 3M --size 64K --pattern 55 "$@" >/dev/null 2>"$work/err" || true
  t1=$(date +%s.%N)
  if grep -q spool "$work/err"; then
    echo "db-bench: a record was spooled: $(head -1 "$work/err")" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$work/none"; : >"$work/sqlite"; : >"$work/pg"
batch >/dev/null  # warm the prefix and the caches once
for _ in $(seq 1 "$runs"); do
  batch >>"$work/none"
  batch --db "$sqlite" >>"$work/sqlite"
  batch --db "$pg" >>"$work/pg"
done
none=$(median <"$work/none")
with_sqlite=$(median <"$work/sqlite")
with_pg=$(median <"$work/pg")
echo "What --db adds to a run of 8 adapters, from the figures above: SQLite $(share "$sqlite_figures"), PostgreSQL $(share "$pg_figures")"
echo "A run of 8 adapters (median of $runs, wall seconds; differences below the"
echo "run-to-run spread of Wine's process starts are noise):"
awk -v n="$none" -v s="$with_sqlite" -v p="$with_pg" 'BEGIN {
  printf "  without --db:      %.2f s\n", n
  printf "  --db SQLite:       %.2f s (%+.2f s, %+.0f ms per record)\n", s, s - n, (s - n) * 1000 / 8
  printf "  --db PostgreSQL:   %.2f s (%+.2f s, %+.0f ms per record)\n", p, p - n, (p - n) * 1000 / 8
}'
