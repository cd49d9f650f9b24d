#!/usr/bin/env bash
# Log pane benchmark: the time of one more log line when the pane already holds
# 1 MiB and 16 MiB of text (the real main window in window_tests.exe, under Wine).
# Prints figures; asserts nothing about them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target window_tests vdev_ftd2xx
"$root/scripts/bench-up" "$build/bench" >/dev/null
trap '"$root/scripts/bench-down" "$build/bench"' EXIT
"$root/scripts/wine-run" "$build/bench" "$build/bin/window_tests.exe" \
  --gtest_also_run_disabled_tests --gtest_filter='LogPane.DISABLED_*' \
  >"$build/log-bench.log" 2>&1 || status=$?
grep -E '^log:|OK|FAILED|Failure|Expected|Which is' "$build/log-bench.log"
exit ${status:-0}
