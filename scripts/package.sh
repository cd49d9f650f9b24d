#!/usr/bin/env bash
# Builds the release package: dist/velquor-<version>.zip with velquor.exe, the
# console companion velquor-cli.exe with its known-shared serial list and the technician's guide, and its SHA-256 beside it. The virtual adapter library is
# test equipment and is never packaged: a DLL of that name next to the exe would
# stand in for the vendor's driver.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VQ_BUILD_DIR:-$root/build-release}
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVQ_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" --target velquor velquor-cli
version=$(sed -n 's/^project(Velquor VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# Imports must be Windows system DLLs only, and never ftd2xx.dll (it is loaded at run time).
for exe in "$build/bin/velquor.exe" "$build/bin/velquor-cli.exe"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $imports; do
    case "$dll" in
      kernel32.dll|user32.dll|gdi32.dll|winmm.dll|advapi32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*) ;;
      *) echo "package: unexpected import $dll in $exe" >&2; exit 1 ;;
    esac
  done
done

stage="$build/package/velquor-$version"
rm -rf "$build/package" && mkdir -p "$stage"
cp "$build/bin/velquor.exe" "$stage/velquor.exe"
cp "$build/bin/velquor-cli.exe" "$stage/velquor-cli.exe"
# velquor-cli looks it up beside itself; users add serials to it there.
cp "$root/console/res/known-shared-serials.txt" "$stage/known-shared-serials.txt"
cp "$root/docs/technician-guide.md" "$stage/GUIDE.md"
# The guide links to it by this name.
cp "$root/docs/reporting-a-problem.md" "$stage/reporting-a-problem.md"
mkdir -p "$root/dist"
zip="$root/dist/velquor-$version.zip"
rm -f "$zip"
(cd "$build/package" && zip -q -X -r "$zip" "velquor-$version")
if unzip -l "$zip" | grep -qi 'ftd2xx'; then
  echo "package: the driver library must never be packaged" >&2; exit 1
fi
(cd "$root/dist" && sha256sum "velquor-$version.zip" >"velquor-$version.zip.sha256")
echo "package: $zip"
cat "$root/dist/velquor-$version.zip.sha256"
