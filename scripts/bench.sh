#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-release) and runs every one of bench/*.cpp. Not part of
# the tests. Scratch files go to a temporary folder that is removed at the end.
# Ends with "N benchmarks, N failed" and a non-zero status when one failed or missed its target.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

shopt -s nullglob
sources=(bench/*.cpp)
if ((${#sources[@]} == 0)); then
  echo "no benchmarks in bench/"
  exit 0
fi
targets=()
for src in "${sources[@]}"; do targets+=("$(basename "$src" .cpp)"); done

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENVAR_BENCH=ON \
  -DQUENVAR_TESTS=OFF >/dev/null || exit 1
ninja -C build-release "${targets[@]}" || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for name in "${targets[@]}"; do
  echo "== $name"
  TMPDIR="$scratch" "build-release/$name" || failed=$((failed + 1))
done

echo "${#targets[@]} benchmarks, $failed failed"
[ "$failed" -eq 0 ]
