#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and integration tests, the
# unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer, the unit and
# integration tests under ThreadSanitizer, each libFuzzer
# target for QUENVAR_FUZZ_SECONDS (30) seconds, and the page's tests in headless chromium.
# Ends with the line "N passed, N failed" and a non-zero status when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test || exit 1

jobs=$(nproc)
build() {  # dir, target, extra cmake args...
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" -j "$jobs" $target
}

build build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo || { echo "0 passed, 1 failed"; exit 1; }
build build-asan quenvar_unit_tests -DCMAKE_BUILD_TYPE=Debug -DQUENVAR_SANITIZE=ON ||
  { echo "0 passed, 1 failed"; exit 1; }
build build-tsan "quenvar_unit_tests quenvar_integration_tests" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENVAR_TSAN=ON || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
log=$(mktemp)
scratch=""
wineprefix=""
trap 'rm -rf "$log" ${scratch:+"$scratch"} ${wineprefix:+"$wineprefix"}' EXIT

# Runs one GoogleTest binary and adds its counts; a run that ends without a summary counts as
# one failure.
run() {  # label, binary (or a command that runs one)
  local label=$1
  shift
  echo "== $label"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$@" --gtest_color=no >"$log" 2>&1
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

# Under ThreadSanitizer every process of the run, the programs the tests start included, writes
# its reports into one folder; any report there counts as one more failure.
run_tsan() {  # label, binary
  local reports
  reports=$(mktemp -d)
  export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1"
  run "$1" "$2"
  unset TSAN_OPTIONS
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report* | head -200
    failed=$((failed + 1))
  fi
  rm -rf "$reports"
}

run "unit tests" build/quenvar_unit_tests
run "integration tests" build/quenvar_integration_tests
run "unit tests (ASan+UBSan)" build-asan/quenvar_unit_tests
run_tsan "unit tests (TSan)" build-tsan/quenvar_unit_tests
run_tsan "integration tests (TSan)" build-tsan/quenvar_integration_tests

# Runs a script that ends with the line "N passed, N failed[, N skipped]" and adds its counts;
# a run that ends without it counts as one failure.
run_script() {  # label, command...
  local label=$1
  shift
  echo "== $label"
  "$@" >"$log" 2>&1
  local rc=$? summary p f
  grep -E '^\[  (FAILED|SKIPPED) ' "$log" || true
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [ -z "$summary" ]; then
    tail -30 "$log"
    failed=$((failed + 1))
    return
  fi
  echo "result: $summary"
  p=${summary%% passed*}
  f=${summary#*passed, }
  f=${f%% failed*}
  [ "$rc" -ne 0 ] && [ "$f" -eq 0 ] && f=1
  passed=$((passed + p))
  failed=$((failed + f))
}

# The Windows program, its installer and zip, and its platform layer's tests, cross-compiled
# with mingw-w64 against the libraries of scripts/windows-deps.sh (cached between runs); the
# tests run under Wine, headless: the platform tests in a scratch prefix, then the whole program
# end to end and the installer, each in its own prefix and namespaces. Skipped, with the reason,
# only when Wine cannot start.
echo "== Windows program and platform tests (mingw-w64, Wine)"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if ! scripts/build-windows.sh --package >"$log" 2>&1; then
  tail -40 "$log"
  echo "Windows cross build failed"
  failed=$((failed + 1))
else
  wineprefix=$(mktemp -d)
  export WINEPREFIX=$wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=""
  if ! timeout 300 "$wine" wineboot --init >"$log" 2>&1; then
    echo "skipped: wine cannot start here: $(tail -1 "$log")"
  else
    run "Windows platform tests (Wine)" "$wine" build-windows/tests/windows/quenvar_windows_tests.exe
  fi
  "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
  rm -rf "$wineprefix"
  wineprefix=""
  run_script "Windows program end to end (Wine)" tests/windows/e2e.sh build-windows
  run_script "Windows installer and zip (Wine)" tests/windows/installer.sh build-windows
fi

# Each fuzz target starts from its seeds (tests/fuzz/corpus/NAME/) in a scratch folder, so the
# inputs it adds and its crash files stay out of the tree; a crashing input is kept in
# build-fuzz/. A target counts as one test.
fuzz_seconds=${QUENVAR_FUZZ_SECONDS:-30}
if build build-fuzz "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENVAR_FUZZ=ON -DQUENVAR_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++; then
  for source in tests/fuzz/*.cpp; do
    name=$(basename "$source" .cpp)
    bin=$PWD/build-fuzz/$name
    echo "== fuzz $name (${fuzz_seconds} s)"
    scratch=$(mktemp -d)
    mkdir "$scratch/corpus"
    [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$scratch/corpus/"
    if (cd "$scratch" && "$bin" -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 corpus) >"$log" 2>&1; then
      grep -E '^Done [0-9]+ runs|^stat::peak_rss_mb' "$log"
      passed=$((passed + 1))
    else
      report=$(sed -n '/ERROR\|runtime error\|deadly signal\|out-of-memory\|ALARM/,$p' "$log")
      if [ -n "$report" ]; then head -150 <<<"$report"; else tail -40 "$log"; fi
      for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
        [ -e "$crash" ] && cp "$crash" build-fuzz/ && echo "input kept as build-fuzz/${crash##*/}"
      done
      failed=$((failed + 1))
    fi
    rm -rf "$scratch"
    scratch=""
  done
else
  echo "fuzz build failed"
  failed=$((failed + 1))
fi

# The page in headless chromium against the built binary and a local nginx (tests/e2e). Its npm
# packages are installed again only when the lock file is newer than the installed ones; the
# browser is the system's. A run that ends without a summary counts as one failure.
echo "== browser tests"
e2e=tests/e2e
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' 2>/dev/null; then
  echo "the browser tests need node 20 or newer"
  failed=$((failed + 1))
elif [ ! "$e2e/node_modules/.package-lock.json" -nt "$e2e/package-lock.json" ] &&
  ! (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) >"$log" 2>&1; then
  tail -20 "$log"
  echo "npm ci failed in $e2e"
  failed=$((failed + 1))
else
  (export QUENVAR_BINARY="$PWD/build/quenvar" QUENVAR_E2E_OUTPUT="$PWD/build/e2e-output"
    cd "$e2e" && node --test --test-reporter=tap --test-concurrency=1) >"$log" 2>&1
  sed -n '/^not ok/,/^  \.\.\.$/p' "$log" | head -300
  grep -E '^# (figure|output):' "$log" || true
  grep -E '^ok .* # SKIP' "$log" | head -3 || true
  p=$(grep -oE '^# pass [0-9]+' "$log" | grep -oE '[0-9]+$')
  f=$(grep -oE '^# fail [0-9]+' "$log" | grep -oE '[0-9]+$')
  c=$(grep -oE '^# cancelled [0-9]+' "$log" | grep -oE '[0-9]+$')
  if [ -z "$p" ] || [ -z "$f" ]; then
    tail -40 "$log"
    p=${p:-0} f=1
  fi
  f=$((f + ${c:-0}))
  passed=$((passed + p))
  failed=$((failed + f))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
