#!/usr/bin/env bash
# Makes what a Windows user downloads from a cross build (scripts/build-windows.sh):
#   <build-dir>/Quenvar-Setup.exe      the installer (NSIS, 64-bit; scripts/windows/quenvar.nsi)
#   <build-dir>/Quenvar-portable.zip   quenvar.exe with the two browser-extension folders
#   scripts/windows/package.sh <build-dir> [<program.exe> <setup.exe>]
# With a program and an output, only an installer of that program is made (the tests package a
# second build so). The same inputs give the same files.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: $0 <build-dir> [<program.exe> <setup.exe>]}" && pwd)
program=${2:-$build/quenvar.exe}
setup=${3:-$build/Quenvar-Setup.exe}

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$root/src/api/server.hpp")
[ -n "$version" ] || { echo "package: no version in src/api/server.hpp" >&2; exit 1; }
for f in "$program" "$build/extension/manifest.json" "$build/extension-firefox/manifest.json"; do
  [ -e "$f" ] || { echo "package: $f is missing" >&2; exit 1; }
done

makensis -V2 -NOCD -DPROGRAM="$program" -DEXTENSIONS="$build" -DVERSION="$version" \
  -DOUTFILE="$setup" "$here/quenvar.nsi"
echo "package: $setup ($(stat -c %s "$setup") bytes)"
[ $# -gt 1 ] && exit 0

# The zip's entries are sorted and carry one fixed time (the last commit's), in UTC.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$program" "$stage/quenvar.exe"
cp -r "$build/extension" "$build/extension-firefox" "$stage/"
find "$stage" -exec touch -h -d "@$stamp" {} +
zip=$build/Quenvar-portable.zip
rm -f "$zip"
(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | TZ=UTC zip -q -X -D "$zip" -@)
echo "package: $zip ($(stat -c %s "$zip") bytes)"
