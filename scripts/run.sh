#!/usr/bin/env bash
# Builds Velquor and runs it under Wine on the default bench of virtual adapters.
#   bash scripts/run.sh            with a display: the window opens for you to use
#   bash scripts/run.sh --auto     also press AUTO on the first adapter and wait for the verdict
# On a machine without a display (no $DISPLAY) it runs under its own Xvfb, runs one
# AUTO test, prints the log pane and the verdict, and writes a screenshot to
# build/velquor.png. Options: --auto, --config, --select N, --shot FILE, --idle
# (headless: just open and take the picture, no test).
#   bash scripts/run.sh --cli [velquor-cli arguments]
# runs the console companion instead, on a small line of virtual adapters
# (vdev/scenarios/line-demo.txt: a genuine adapter, a clone, a failing one, one
# pulled out mid-test and a dual chip); the arguments default to
# "test --size 64K". Its progress, table, summary and exit code are shown.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build}
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target velquor velquor-cli vdev_ftd2xx vqctl

if [ "${1:-}" = --cli ]; then
  shift
  [ $# -eq 0 ] && set -- test --size 64K
  bench="$build/run-bench"
  "$root/scripts/bench-up" "$bench" >/dev/null
  trap '"$root/scripts/bench-down" "$bench" >/dev/null' EXIT
  # A fresh copy each time: the adapters' configuration starts as declared.
  line="$build/run-cli"
  rm -rf "$line" && mkdir -p "$line"
  cp "$root/vdev/scenarios/line-demo.txt" "$line/scenario.txt"
  scenario=$(WINEPREFIX="$bench/prefix" winepath -w "$line/scenario.txt" 2>/dev/null)
  echo "velquor-cli $* (scenario: vdev/scenarios/line-demo.txt)"
  code=0
  VQ_VDEV_SCENARIO="$scenario" "$root/scripts/wine-run" "$bench" "$build/bin/velquor-cli.exe" "$@" || code=$?
  echo "exit code: $code"
  exit 0
fi

shot="$build/velquor.png"
actions=()
headless=0
[ -z "${DISPLAY:-}" ] && headless=1
while [ $# -gt 0 ]; do
  case "$1" in
    --auto) actions+=(auto) ;;
    --idle) actions+=(idle) ;;
    --config) actions+=(config) ;;
    --select) actions+=(select "$2"); shift ;;
    --shot) shot=$2; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $headless = 1 ] && [ ${#actions[@]} = 0 ]; then
  actions=(auto)
fi

bench="$build/run-bench"
"$root/scripts/bench-up" "$bench" >/dev/null
trap '"$root/scripts/bench-down" "$bench"' EXIT

marker="$bench/window.rect"
rm -f "$marker"
winbin=$(WINEPREFIX="$bench/prefix" winepath -w "$build/bin" 2>/dev/null)
winmarker=$(WINEPREFIX="$bench/prefix" winepath -w "$marker" 2>/dev/null)
if [ $headless = 0 ]; then
  # The window goes to the caller's own display.
  VQ_KEEP_DISPLAY=1 "$root/scripts/wine-run" "$bench" "$build/bin/vqctl.exe" "$winmarker" "${actions[@]}" hold &
else
  "$root/scripts/wine-run" "$bench" "$build/bin/vqctl.exe" "$winmarker" "${actions[@]}" &
fi
ctl=$!
for _ in $(seq 1 1200); do
  [ -f "$marker" ] && break
  kill -0 $ctl 2>/dev/null || break
  sleep 0.5
done
if [ -f "$marker" ] && [ $headless = 1 ]; then
  read -r x y w h <"$marker"
  DISPLAY=":$(cat "$bench/display")" xwd -root -silent | convert xwd:- -crop "${w}x${h}+${x}+${y}" +repage "$shot"
  echo "screenshot: $shot"
fi
rm -f "$marker"
wait $ctl
