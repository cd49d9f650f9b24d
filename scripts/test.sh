#!/usr/bin/env bash
# Builds Velquor, the virtual adapter library and every test, and runs the whole
# suite under Wine: bash scripts/test.sh [ctest arguments, e.g. -R window_tests]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure "$@"
