#!/usr/bin/env bash
# Installs what building and testing need, once: packages already present are left alone.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format clang libclang-rt-dev
  libssl-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light openssl curl
  chromium xvfb
  # Proxies for the proxy tests: squid built with TLS (https_port, and basic_ncsa_auth), dante
  # for SOCKS5/SOCKS4 without auth, microsocks for SOCKS5 with a user and password.
  squid-openssl dante-server microsocks
  # the Firefox browser extension is tested in a real, headless Firefox
  firefox-esr
  # ffmpeg makes the test streams, remuxes them and ffprobe checks the results
  ffmpeg
  # the Windows platform layer: cross-compiled with mingw-w64 and its tests run under Wine
  g++-mingw-w64-x86-64-posix wine64
  # scripts/windows/package.sh: the installer (NSIS) and the portable zip
  nsis zip
  # scripts/windows-deps.sh: Debian's source packages (dpkg-source), and the Unicode data and
  # Python module that RE2's table generators use
  dpkg-dev unicode-data python3-six
  # tests/windows/e2e.sh reads the program's JSON replies and files with jq
  jq
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm run the browser tests. A machine may have them from elsewhere than Debian, whose
# nodejs package then conflicts with its npm package, so they are looked for as commands.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
