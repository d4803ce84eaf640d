#!/usr/bin/env bash
# Cross-builds the Windows program's C/C++ libraries with mingw-w64 from Debian's source packages:
# OpenSSL (static, slimmed to what TLS and the program use), libcurl on that OpenSSL (static,
# HTTP and HTTPS only, no zlib nor other optional libraries) and RE2 (with its CMake package).
# The result is an install prefix (include/, lib/, lib/cmake/) kept in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/quenvar/windows-deps/KEY/
# where KEY covers the source versions, the compiler, the Unicode data and this script, so a
# second run finds it without building or network. The prefix path is the last line on stdout;
# everything else goes to stderr:
#   prefix=$(scripts/windows-deps.sh)
# Sources come only through `apt-get source`, with a private apt configuration that adds deb-src
# entries for the archive and suites the machine already uses; /etc/apt is only read.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
toolchain=$repo/cmake/mingw-w64.cmake

# The source packages at the exact versions the archive carries. A version the archive no longer
# has stops a cold build, which then names the versions the archive offers.
packages=(openssl=3.0.20-1~deb12u2 curl=7.88.1-10+deb12u15 re2=20220601+dfsg-1)

target=x86_64-w64-mingw32
cc=$target-gcc-posix
cxx=$target-g++-posix
jobs=$(nproc)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quenvar/windows-deps

# Messages go to the caller's stderr (kept as fd 3) even from steps whose output goes to the log.
exec 3>&2
log() { printf 'windows-deps: %s\n' "$*" >&3; }
die() {
  log "$*"
  exit 1
}

for tool in "$cc" "$cxx" cmake ninja make perl python3 apt-get dpkg-source flock; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh --test installs it)"
done
[ -f /usr/share/unicode/UnicodeData.txt ] ||
  die "Unicode data is missing (scripts/deps.sh --test installs unicode-data)"

package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }

# Everything the prefix depends on, one item a line; its hash is the cache key.
manifest() {
  local p
  for p in "${packages[@]}"; do
    echo "source ${p%%=*} ${p#*=}"
  done
  for p in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    binutils-mingw-w64-x86-64 unicode-data; do
    echo "package $p $(package_version "$p")"
  done
  echo "compiler $("$cxx" --version | head -1)"
  cmake --version | head -1
  echo "script $(sha256sum <"${BASH_SOURCE[0]}" | cut -d' ' -f1)"
  echo "toolchain $(sha256sum <"$toolchain" | cut -d' ' -f1)"
}

manifest_text=$(manifest)
key=$(sha256sum <<<"$manifest_text" | cut -c1-24)
prefix=$cache/$key
if [ -f "$prefix/share/windows-deps/manifest.txt" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache/downloads"
# One build per key at a time; a run that waited finds the other's prefix.
exec 9>"$cache/$key.lock"
if ! flock -n 9; then
  log "waiting for another run that builds the same prefix"
  flock 9
fi
if [ -f "$prefix/share/windows-deps/manifest.txt" ]; then
  echo "$prefix"
  exit 0
fi
# Left by a run that was killed: nothing else builds this key while the lock is held.
rm -rf "$cache/.build-$key".*
work=$(mktemp -d "$cache/.build-$key.XXXXXX")
step_group=""
# A signal stops the running step's whole process group; nothing of the build stays behind.
cleanup() {
  if [ -n "$step_group" ]; then
    kill -TERM -- "-$step_group" 2>/dev/null || true
    wait "$step_group" 2>/dev/null || true
  fi
  rm -rf "$work" || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
stage=$work/prefix
buildlog=$cache/$key.log
: >"$buildlog"
timings=()

# Runs one step with its output in the build log, and times it: in a subshell that stops at the
# first failing command, in a process group of its own (job control on while it starts) that the
# script waits for, so a signal reaches the script at once.
step() {  # name, command...
  local name=$1 start=$EPOCHREALTIME cpu_start status seconds
  shift
  cpu_now
  cpu_start=$cpu
  log "$name"
  printf '\n=== %s\n' "$name" >>"$buildlog"
  set -m
  (
    set -e
    "$@"
  ) >>"$buildlog" 2>&1 &
  step_group=$!
  set +m
  set +e
  wait "$step_group"
  status=$?
  set -e
  step_group=""
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$buildlog" >&2
    die "$name failed; the whole log is $buildlog"
  fi
  cpu_now
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" -v c="$cpu_start" -v d="$cpu" \
    'BEGIN { printf "%.1f s (CPU %.1f s)", b - a, d - c }')
  timings+=("$name $seconds")
}

# Sets cpu to the user and system seconds of the script's finished children: a step's CPU time
# does not depend on what else runs on the machine. `times` runs in this shell, not a subshell.
cpu_now() {
  times >"$work/times"
  cpu=$(awk 'function s(t) { sub(/s$/, "", t); split(t, p, "m"); return p[1] * 60 + p[2] }
    NR == 2 { print s($1) + s($2) }' "$work/times")
}

# A private apt configuration: the machine's Debian entries as deb-src, its own lists and state.
apt_setup() {
  local apt=$work/apt
  mkdir -p "$apt/parts" "$apt/sources" "$apt/preferences" "$apt/state/lists/partial" \
    "$apt/cache/archives/partial"
  : >"$apt/empty"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt/sources/debian.sources"
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt/sources/debian.list"
  else
    die "no Debian archive found in /etc/apt"
  fi
  cat >"$apt/apt.conf" <<EOF
Dir::Etc::Main "$apt/empty";
Dir::Etc::Parts "$apt/parts";
Dir::Etc::SourceList "$apt/empty";
Dir::Etc::SourceParts "$apt/sources";
Dir::Etc::Preferences "$apt/empty";
Dir::Etc::PreferencesParts "$apt/preferences";
Dir::State "$apt/state";
Dir::State::status "$apt/empty";
Dir::Cache "$apt/cache";
Debug::NoLocking "true";
EOF
  export APT_CONFIG=$apt/apt.conf
}

# Checks each pinned version against the archive's index and says when a newer one is there.
apt_check_versions() {
  local p name version offered v
  for p in "${packages[@]}"; do
    name=${p%%=*} version=${p#*=}
    offered=$(apt-cache showsrc --only-source "$name" | sed -n 's/^Version: //p')
    grep -qxF -- "$version" <<<"$offered" ||
      die "the archive has no $name $version; it offers: $(tr '\n' ' ' <<<"$offered")"
    for v in $offered; do
      if dpkg --compare-versions "$v" gt "$version"; then
        log "note: the archive also offers $name $v (pinned: $version)"
      fi
    done
  done
}

# The .dsc of a pinned package in the downloads folder.
dsc() {  # name=version
  local version=${1#*=}
  echo "$cache/downloads/${1%%=*}_${version#*:}.dsc"
}

# Whether a package's .dsc and every file it names are there, whole.
downloaded() {  # name=version
  local file
  file=$(dsc "$1")
  [ -f "$file" ] &&
    awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $1 "  " $3 }' "$file" |
    (cd "$cache/downloads" && sha256sum --check --quiet --status)
}

# Downloads the source packages not fetched whole before; apt checks them against the signed
# index. Runs that build other keys share the downloads, one at a time.
fetch_sources() {
  local p missing=()
  exec 8>"$cache/downloads.lock"
  flock 8
  for p in "${packages[@]}"; do
    downloaded "$p" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  apt_setup
  apt-get update
  apt_check_versions
  # apt downloads as the unprivileged _apt user when it runs as root.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$cache/downloads"
  fi
  (cd "$cache/downloads" && apt-get source --download-only "${missing[@]}")
}

# Unpacks a source package with Debian's patches applied.
unpack() {  # name
  local p
  for p in "${packages[@]}"; do
    if [ "${p%%=*}" = "$1" ]; then
      dpkg-source -x "$(dsc "$p")" "$work/src/$1"
    fi
  done
}

# Build paths stay out of the objects (__FILE__ in assertions and logging). OpenSSL names its
# sources by relative paths already, and would record the flag in its version text.
map_paths="-ffile-prefix-map=$work/="

build_openssl() {
  mkdir -p "$work/build/openssl"
  cd "$work/build/openssl"
  perl "$work/src/openssl/Configure" mingw64 --cross-compile-prefix="$target-" \
    CC=gcc-posix CXX=g++-posix --prefix="$stage" --libdir=lib \
    no-shared no-module no-dso no-engine no-legacy no-autoload-config no-tests \
    no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-ct no-des no-dsa no-dtls \
    no-idea no-md4 no-mdc2 no-nextprotoneg no-ocb no-psk no-rc2 no-rc4 no-rmd160 no-scrypt \
    no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl-trace no-ts \
    no-ui-console no-whirlpool
  # The folders compiled into libcrypto are Windows paths where users cannot write: OpenSSL
  # reads its default certificates from OPENSSLDIR. Configure on Linux takes a drive path for a
  # relative one, so they are given to make, which lets them override the Makefile's.
  local ssl="C:/Program Files/Common Files/SSL"
  local dirs=("OPENSSLDIR=$ssl" "ENGINESDIR=$ssl/engines-3" "MODULESDIR=$ssl/ossl-modules")
  make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}

# CMake projects are configured with the repository's mingw-w64 toolchain.
cmake_build() {  # name, options...
  local name=$1
  shift
  cmake -S "$work/src/$name" -B "$work/build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_C_FLAGS="$map_paths" -DCMAKE_CXX_FLAGS="$map_paths" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  ninja -C "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
}

build_curl() {
  # Only the OpenSSL built here: the toolchain's search root holds mingw-w64's own zlib, which
  # CURL_ZLIB=OFF keeps out, and FindOpenSSL takes these paths instead of searching.
  # PICKY_COMPILER only probes for warning flags, three dozen configure checks.
  cmake_build curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_WIN32_LDAP=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DOPENSSL_INCLUDE_DIR="$stage/include" -DLIB_EAY="$stage/lib/libcrypto.a" \
    -DSSL_EAY="$stage/lib/libssl.a"
  # The Windows root store is read only when libcurl has the CryptoAPI (CURLSSLOPT_NATIVE_CA).
  grep -q '^#define USE_WIN32_CRYPTO 1' "$work/build/curl/lib/curl_config.h" ||
    { echo "libcurl was configured without USE_WIN32_CRYPTO"; return 1; }
  grep -q '^#define HAVE_LIBZ' "$work/build/curl/lib/curl_config.h" &&
    { echo "libcurl was configured with zlib"; return 1; }
  return 0
}

build_re2() {
  # Debian's source lacks RE2's generated tables; they come back from its own generators, with
  # the Unicode data of Debian's unicode-data (Debian's patch points re2/unicode.py there).
  (cd "$work/src/re2" &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build re2 -DRE2_BUILD_TESTING=OFF
}

# The prefix moves to its final path: text files that name the build folder follow it.
finish() {
  local file
  while read -r file; do
    sed -i "s|$stage|$prefix|g" "$file"
  done < <(grep -rlIF "$stage" "$stage" || true)
  mkdir -p "$stage/share/windows-deps"
  printf '%s\n' "$manifest_text" >"$stage/share/windows-deps/manifest.txt"
  printf '%s\n' "${timings[@]}" >"$stage/share/windows-deps/timings.txt"
}

total_start=$EPOCHREALTIME
log "building into $prefix"
step fetch fetch_sources
mkdir -p "$work/src"
step unpack-openssl unpack openssl
step unpack-curl unpack curl
step unpack-re2 unpack re2
step openssl build_openssl
step curl build_curl
step re2 build_re2
cpu_now
timings+=("total $(awk -v a="$total_start" -v b="$EPOCHREALTIME" -v c="$cpu" \
  'BEGIN { printf "%.1f s (CPU %.1f s)", b - a, c }')")
finish
mv "$buildlog" "$stage/share/windows-deps/build.log"
mv -T "$stage" "$prefix"
log "built in ${timings[-1]#total }: $(printf '%s, ' "${timings[@]:0:${#timings[@]}-1}")"
echo "$prefix"
