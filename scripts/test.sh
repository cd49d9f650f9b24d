#!/usr/bin/env bash
# Builds Velquor, the virtual adapter library and every test with both compilers
# (GCC in build/, clang in build-clang/), analyses the product's code with
# clang-tidy, and runs the whole suite under Wine on the GCC build, the test
# programs side by side:
#   bash scripts/test.sh                  all of it, as CI does
#   bash scripts/test.sh -R window_tests  the GCC build and only the tests that
#                                         the ctest arguments pick
# Prints the time of each part at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
clang_build=${VQ_CLANG_BUILD_DIR:-$build-clang}
"$root/scripts/install-deps"

times=()
# part NAME COMMAND...: runs COMMAND and notes how long it took, failed or not.
part() {
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  echo "== $name"
  "$@" || rc=$?
  times+=("$(printf '%-14s %4d s%s' "$name" $(($(date +%s) - start)) "$([ $rc = 0 ] || echo ' FAILED')")")
  return $rc
}
report() {
  echo "== times"
  printf '  %s\n' "${times[@]}"
  # Each test program's own time, as CTest measured it (side by side, so they
  # overlap and do not add up to the tests' part).
  [ -f "$build/ctest.log" ] &&
    awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
           status = $0; sub(/^.*: [^ ]+ [ .]*/, "", status); sub(/ +[0-9.]+ sec$/, "", status)
           printf "    %-16s %7.1f s  %s\n", $4, $(NF - 1), status }' "$build/ctest.log"
  return 0
}
trap report EXIT

build_with() {
  local dir=$1 toolchain=$2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" >/dev/null
  cmake --build "$dir"
}

part "build GCC" build_with "$build" mingw-w64-x86_64.cmake
if [ $# -eq 0 ]; then
  part "build clang" build_with "$clang_build" clang-mingw-w64-x86_64.cmake
  # A finding fails the run, but only after the tests have run too.
  part "tidy" "$root/scripts/tidy" "$clang_build" || tidy_failed=1
fi
rm -f "$build/ctest.log"
cd "$build"
# The tests declare what they may not share (see tests/CMakeLists.txt); CTest
# runs the rest side by side.
part "tests" ctest --output-on-failure --parallel "${VQ_TEST_JOBS:-4}" -O "$build/ctest.log" "$@"
if [ -n "${tidy_failed:-}" ]; then
  echo "test.sh: clang-tidy reported findings (above, under == tidy)" >&2
  exit 1
fi
