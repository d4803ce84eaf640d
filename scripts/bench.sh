#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-release) and runs every one of bench/*.cpp, then the
# download benchmark bench/download_bench.py against aria2c, axel, wget2, curl and dd (about
# 15-20 minutes), and the HLS benchmark bench/hls_bench.py against ffmpeg and aria2c (about 10
# minutes). Not part of the tests. Arguments go to the download benchmark, e.g.
#   scripts/bench.sh --quick                        smaller files, 3 rounds
#   scripts/bench.sh --only tmpfs,small             some of tmpfs,disk,slow,uneven,small,limit
#   scripts/bench.sh --quenvar /other/build/quenvar another build of the program
# Scratch files go to a temporary folder that is removed at the end.
#   scripts/bench.sh --soak [--minutes N ...]   runs only the soak benchmark
# bench/soak_bench.py (10 minutes of page traffic by default, about 15 in all); the arguments
# after --soak go to it.
# Ends with "N benchmarks, N failed" and a non-zero status when one failed or missed its target.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test || exit 1

if [ "${1:-}" = --soak ]; then
  shift
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENVAR_BENCH=ON \
    -DQUENVAR_TESTS=OFF >/dev/null || exit 1
  ninja -C build-release quenvar || exit 1
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "== soak_bench"
  failed=0
  TMPDIR="$scratch" python3 bench/soak_bench.py "$@" || failed=1
  echo "1 benchmarks, $failed failed"
  exit "$failed"
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# The download benchmark's peers, installed once; wget2 only where the distribution has it.
# iproute2 brings ss, which reads the bytes received at the socket. The HLS benchmark's nginx
# delays its answers with the echo module.
peers=()
for p in aria2 axel wget2 iproute2 libnginx-mod-http-echo; do installed "$p" || peers+=("$p"); done
if ((${#peers[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq || exit 1
  wanted=()
  for p in "${peers[@]}"; do
    if [ "$p" = wget2 ] && ! apt-cache show wget2 >/dev/null 2>&1; then continue; fi
    wanted+=("$p")
  done
  if ((${#wanted[@]})); then
    echo "bench: installing ${wanted[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${wanted[@]}" || exit 1
  fi
fi

shopt -s nullglob
sources=(bench/*.cpp)
targets=()
for src in "${sources[@]}"; do targets+=("$(basename "$src" .cpp)"); done

# The program itself too: the download benchmark runs build-release/quenvar.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENVAR_BENCH=ON \
  -DQUENVAR_TESTS=OFF >/dev/null || exit 1
ninja -C build-release "${targets[@]}" quenvar || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for name in "${targets[@]}"; do
  echo "== $name"
  TMPDIR="$scratch" "build-release/$name" || failed=$((failed + 1))
done

echo "== download_bench"
TMPDIR="$scratch" python3 bench/download_bench.py "$@" || failed=$((failed + 1))

# 1 GiB through squid and dante (installed by scripts/deps.sh --test), against aria2c and curl.
echo "== proxy_bench"
TMPDIR="$scratch" python3 bench/proxy_bench.py --quenvar build-release/quenvar ||
  failed=$((failed + 1))

echo "== hls_bench"
TMPDIR="$scratch" python3 bench/hls_bench.py || failed=$((failed + 1))

echo "$((${#targets[@]} + 3)) benchmarks, $failed failed"
[ "$failed" -eq 0 ]
