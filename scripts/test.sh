#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and integration tests, and the
# unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer.
# Ends with the line "N passed, N failed" and a non-zero status when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

jobs=$(nproc)
build() {  # dir, target, extra cmake args...
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" -j "$jobs" $target
}

build build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo || { echo "0 passed, 1 failed"; exit 1; }
build build-asan quenvar_unit_tests -DCMAKE_BUILD_TYPE=Debug -DQUENVAR_SANITIZE=ON ||
  { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs one GoogleTest binary and adds its counts; a run that ends without a summary counts as
# one failure.
run() {  # label, binary
  local label=$1 bin=$2
  echo "== $label"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$bin" --gtest_color=no >"$log" 2>&1
  local rc=$?
  grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[ RUN|ERROR|runtime error' "$log" | grep -v '^\[ RUN' || true
  local p f
  p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  f=$(grep -oE '^\[  FAILED  \] [0-9]+ test' "$log" | grep -oE '[0-9]+' || echo 0)
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    tail -30 "$log"
    f=1
  fi
  passed=$((passed + p))
  failed=$((failed + f))
}

run "unit tests" build/quenvar_unit_tests
run "integration tests" build/quenvar_integration_tests
run "unit tests (ASan+UBSan)" build-asan/quenvar_unit_tests

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
