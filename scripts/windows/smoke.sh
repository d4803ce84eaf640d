#!/usr/bin/env bash
# Builds scripts/windows/smoke.cpp against the prefix of scripts/windows-deps.sh, through the
# prefix's CMake packages, and runs it under Wine in network and mount namespaces of its own:
# libcurl's build, RE2, SHA-256, and HTTPS from a local openssl s_server trusting a CA file, the
# Windows root store (Wine fills it from the host's CA bundle, which the mount namespace replaces
# with one that adds the test CA), nothing (refused), and through a SOCKS5 proxy (microsocks).
# Ends with a non-zero status when a check fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine=/usr/lib/wine/wine64

if [ "${1:-}" = --inside ]; then
  # In the namespaces: loopback only, the host's CA bundle swapped for one with the test CA.
  dir=$2
  ip link set lo up
  cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.pem" >"$dir/bundle.crt"
  mount --bind "$dir/bundle.crt" /etc/ssl/certs/ca-certificates.crt
  openssl s_server -quiet -www -accept 127.0.0.1:8443 -cert "$dir/server.pem" \
    -key "$dir/server.key" >/dev/null 2>&1 &
  server=$!
  microsocks -i 127.0.0.1 -p 1080 >/dev/null 2>&1 &
  socks=$!
  export WINEPREFIX=$dir/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  trap '"${wine%/*}/wineserver" -k 2>/dev/null; kill $server $socks 2>/dev/null' EXIT
  mkdir "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1
  status=0
  for run in "cafile=Z:$dir/ca.pem" native none "cafile=Z:$dir/ca.pem socks5h://127.0.0.1:1080"; do
    read -r trust proxy <<<"$run"
    echo "== $trust ${proxy:-}"
    "$wine" "$dir/build/smoke.exe" https://127.0.0.1:8443/ "$trust" ${proxy:+"$proxy"} || status=1
  done
  exit $status
fi

prefix=$("$here/../windows-deps.sh")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The toolchain searches mingw-w64's root only; the prefix becomes one more root.
cat >"$dir/toolchain.cmake" <<TOOLCHAIN
include($here/../../cmake/mingw-w64.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH $prefix)
TOOLCHAIN
mkdir "$dir/project"
cat >"$dir/project/CMakeLists.txt" <<PROJECT
cmake_minimum_required(VERSION 3.25)
project(smoke LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
add_executable(smoke $here/smoke.cpp)
target_compile_options(smoke PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(smoke PRIVATE CURL::libcurl re2::re2 OpenSSL::Crypto)
target_link_options(smoke PRIVATE -static)
PROJECT
cmake -S "$dir/project" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" >/dev/null
ninja -C "$dir/build" >/dev/null
echo "smoke.exe: $(stat -c %s "$dir/build/smoke.exe") bytes"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=smoke test CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 1 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null

user_ns=()
[ "$(id -u)" -eq 0 ] || user_ns=(--map-root-user)
unshare "${user_ns[@]}" --net --mount "$0" --inside "$dir"
