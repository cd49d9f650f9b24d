#!/usr/bin/env bash
# The full soak: 100 consecutive AUTO runs in one process, then 1,000 RTS#
# commands, then 120 cycles of an adapter pulled out at a random moment of a test
# (fixed seed) and plugged back in, printing the process's handle, GDI and USER
# object counts and private bytes at the start, after 10 runs or cycles and at the
# end. Every test run has a shorter form of it (window_tests, Soak.*).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target window_tests vdev_ftd2xx
"$root/scripts/bench-up" "$build/bench" >/dev/null
trap '"$root/scripts/bench-down" "$build/bench"' EXIT
VQ_SOAK_RUNS=${VQ_SOAK_RUNS:-100} VQ_SOAK_RTS=${VQ_SOAK_RTS:-1000} VQ_SOAK_UNPLUGS=${VQ_SOAK_UNPLUGS:-120} \
  "$root/scripts/wine-run" "$build/bench" "$build/bin/window_tests.exe" --gtest_filter='Soak.*' \
  >"$build/soak.log" 2>&1 || status=$?
grep -E '^soak:|OK|FAILED|Failure|Expected|Which is' "$build/soak.log"
exit ${status:-0}
