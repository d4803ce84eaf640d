#!/usr/bin/env bash
# Installs the Debian packages Quenvar needs, once: packages already present are left alone.
#   scripts/deps.sh          what building and running the program need (scripts/run.sh)
#   scripts/deps.sh --test   that and what the tests, the benchmarks and the Windows cross build
#                            need (scripts/test.sh, scripts/bench.sh)
set -euo pipefail

case "${1:-}" in
  "") tests=false ;;
  --test) tests=true ;;
  *)
    echo "usage: scripts/deps.sh [--test]" >&2
    exit 2
    ;;
esac

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libre2-dev
  # the certificates that HTTPS downloads are checked against
  ca-certificates
)
if $tests; then
  packages+=(
    libgtest-dev libgmock-dev
    # the libFuzzer targets, and the formatter of the sources
    clang libclang-rt-dev clang-format
    # nginx serves the test files; openssl makes their certificates; curl is a test client
    nginx-light openssl curl
    # the window test and the page's tests
    chromium xvfb
    # Proxies for the proxy tests: squid built with TLS (https_port, and basic_ncsa_auth),
    # dante for SOCKS5/SOCKS4 without auth, microsocks for SOCKS5 with a user and password.
    squid-openssl dante-server microsocks
    # the Firefox browser extension is tested in a real, headless Firefox
    firefox-esr
    # ffmpeg makes the test streams, remuxes them and ffprobe checks the results
    ffmpeg
    # the Windows platform layer: cross-compiled with mingw-w64 and its tests run under Wine
    g++-mingw-w64-x86-64-posix wine64
    # scripts/windows-deps.sh: Debian's source packages (dpkg-source), and the Unicode data and
    # Python module that RE2's table generators use
    dpkg-dev unicode-data python3-six
    # scripts/windows/package.sh: the installer (NSIS) and the portable zip
    nsis zip
    # tests/windows/e2e.sh reads the program's JSON replies and files with jq
    jq
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm run the browser tests. A machine may have them from elsewhere than Debian, whose
# nodejs package then conflicts with its npm package, so they are looked for as commands.
if $tests && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
