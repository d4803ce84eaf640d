#!/usr/bin/env bash
# Cross-builds the Windows program on Linux with mingw-w64: the libraries from
# scripts/windows-deps.sh (cached, or built from Debian's sources), then build-windows/quenvar.exe
# (Release, static, the page embedded) with the browser extensions beside it, the platform
# layer's tests (quenvar_windows_tests.exe) and the relay of the end-to-end tests under Wine
# (quenvar_api_relay.exe).
#   scripts/build-windows.sh [--package]
# With --package it also makes build-windows/Quenvar-Setup.exe and Quenvar-portable.zip.
set -euo pipefail
cd "$(dirname "$0")/.."
package=0
for arg in "$@"; do
  case $arg in
    --package) package=1 ;;
    *) echo "usage: $0 [--package]" >&2; exit 2 ;;
  esac
done

prefix=$(scripts/windows-deps.sh)
out=build-windows
# -O2 rather than Release's -O3, where mingw-w64's GCC 12 warns falsely (-Wrestrict) on
# string concatenations; the symbols are stripped at the link.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DQUENVAR_WINDOWS_DEPS="$prefix" "${launcher[@]}" >/dev/null
ninja -C "$out" -j "$(nproc)" quenvar quenvar_windows_tests quenvar_api_relay
if ((package)); then
  scripts/windows/package.sh "$out"
fi
