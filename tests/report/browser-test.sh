#!/usr/bin/env bash
# The batch report in a real browser: velquor-cli writes the page of
# tests/report/batch.jsonl under Wine, Debian's headless Chromium renders it,
# check_report.py compares every figure of the rendered page with the records,
# then Chromium prints it to PDF and takes a screenshot.
#   browser-test.sh BUILD_DIR [--shot FILE]   (--shot: also copy the screenshot there)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd); shift
shot=
if [ "${1:-}" = "--shot" ]; then shot=$2; fi
work="$build/report-browser"
rm -rf "$work" && mkdir -p "$work"
cp "$root"/tests/report/batch.jsonl "$root"/tests/report/*.log "$work/"

# A Windows path for the same file: Wine maps the root to Z:.
win() { printf 'Z:%s' "$(printf '%s' "$1" | tr '/' '\\')"; }
"$root/scripts/wine-run" "$build/bench" "$build/bin/velquor-cli.exe" report \
  --from "$(win "$work/batch.jsonl")" --html "$(win "$work/report.html")" \
  >"$work/report.out" 2>"$work/report.err" </dev/null || {
  echo "browser-test: velquor-cli report failed"; cat "$work/report.err"; exit 1; }
[ -s "$work/report.html" ] || { echo "browser-test: no page written"; exit 1; }

# As root, without a sandbox; no background connections (the network is closed),
# a profile of its own.
flags=(--headless=new --no-sandbox --disable-gpu --disable-quic --no-first-run
       --disable-background-networking --disable-component-update --disable-sync
       --hide-scrollbars --user-data-dir="$work/profile")
page="file://$work/report.html"
timeout 120 chromium "${flags[@]}" --dump-dom "$page" >"$work/dom.html" 2>"$work/chromium.log"
python3 "$root/tests/report/check_report.py" "$work/batch.jsonl" "$work/dom.html" \
  "$root/console/res/known-shared-serials.txt"

timeout 120 chromium "${flags[@]}" --print-to-pdf="$work/report.pdf" --no-pdf-header-footer \
  "$page" >>"$work/chromium.log" 2>&1
head -c 5 "$work/report.pdf" | grep -q '%PDF-' || { echo "browser-test: no PDF printed"; exit 1; }
pages=$(grep -ao '/Type */Page\b' "$work/report.pdf" | wc -l)
echo "browser-test: printed $pages page(s) of PDF"
[ "$pages" -ge 1 ]

timeout 120 chromium "${flags[@]}" --screenshot="$work/report.png" --window-size=1280,2000 \
  "$page" >>"$work/chromium.log" 2>&1
size=$(stat -c %s "$work/report.png" 2>/dev/null || echo 0)
[ "$size" -gt 20000 ] || { echo "browser-test: screenshot missing or blank ($size bytes)"; exit 1; }
echo "browser-test: screenshot $work/report.png ($size bytes)"
if [ -n "$shot" ]; then cp "$work/report.png" "$shot"; fi
