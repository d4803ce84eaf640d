#!/usr/bin/env bash
# The whole Windows program under Wine, end to end: quenvar.exe from a build-windows folder
# (scripts/build-windows.sh) runs in a scratch Wine prefix inside network and mount namespaces of
# its own (the wineserver inside too), against nginx, squid and microsocks on loopback.
# The program answers only clients it can find in the Windows TCP table, so every API call goes
# through quenvar_api_relay.exe, a Windows process under the same Wine that listens on
# 127.0.0.2:6874 and joins each connection to 127.0.0.1:6874.
#   tests/windows/e2e.sh BUILD_WINDOWS_DIR [--screenshot FILE]
# Prints one line per case as GoogleTest does ("[       OK ]", "[  FAILED  ]", "[  SKIPPED ]"),
# GoogleTest's summary lines and "N passed, N failed, N skipped"; the status is non-zero when a
# case failed. QUENVAR_E2E_KEEP=1 keeps the scratch folder (logs, the prefix) for a look.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

build=""
screenshot=""
while [ $# -gt 0 ]; do
  case $1 in
    --screenshot) screenshot=$2; shift ;;
    --gtest*) ;;  # a GoogleTest runner's own options
    *) build=$1 ;;
  esac
  shift
done
if [ -z "$build" ] || [ ! -f "$build/quenvar.exe" ] ||
  [ ! -f "$build/tests/windows/quenvar_api_relay.exe" ]; then
  echo "usage: tests/windows/e2e.sh BUILD_WINDOWS_DIR (with quenvar.exe and the relay built)" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
build=$(cd "$build" && pwd)
[ -z "$screenshot" ] || screenshot=$(realpath -m "$screenshot")

dir=$(mktemp -d /tmp/quenvar-e2e-XXXXXX)
[ -n "${QUENVAR_E2E_KEEP:-}" ] && echo "scratch folder: $dir" || trap 'rm -rf "$dir"' EXIT

# Two CAs: the test CA, which the namespaces add to the host's CA bundle (and so to Wine's root
# store), and a stranger's, trusted nowhere.
certificate() {  # name, CA name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Quenvar $1 CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$dir/$2.key" -out "$dir/$2.pem"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$dir/$1.key" -out "$dir/$1.csr"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -CAcreateserial \
    -days 1 -extfile "$dir/ext" -out "$dir/$1.pem"
} 2>/dev/null
certificate server ca
certificate stranger stranger-ca
user_ns=()
[ "$(id -u)" -eq 0 ] || user_ns=(--map-root-user)
unshare "${user_ns[@]}" --net --mount "$here/e2e_inside.sh" "$build" "$dir" "$screenshot"
