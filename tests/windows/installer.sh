#!/usr/bin/env bash
# What a Windows user downloads, tested: the portable zip's contents, and the installer under
# Wine in a scratch WINEPREFIX and HOME, with a display (Xvfb) and a network namespace of its own
# and the wineserver inside it (the program's fixed port stays private). A silent install puts
# the files, the Start-menu entry, the Apps entry and the sign-in start in place; the installed
# program serves; an installer of a newer build run over the running program makes it quit,
# replaces the files, and the new program serves; a silent uninstall removes what was installed
# and leaves the user's settings and downloads as they were.
#   tests/windows/installer.sh [<build-dir>]
# The build folder (default build-windows) is made by scripts/build-windows.sh --package. Prints
# "N passed, N failed" last; the status is non-zero when a check failed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
wine=/usr/lib/wine/wine64
port=6874

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:-$root/build-windows}" && pwd)
  for f in "$build/quenvar.exe" "$build/Quenvar-Setup.exe"; do
    [ -e "$f" ] || { echo "installer: $f is missing (scripts/build-windows.sh --package)" >&2; exit 1; }
  done
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  # The newer build: the same program with bytes appended, which Windows loads alike.
  cp "$build/quenvar.exe" "$dir/quenvar-new.exe"
  printf 'a newer build\n' >>"$dir/quenvar-new.exe"
  "$root/scripts/windows/package.sh" "$build" "$dir/quenvar-new.exe" "$dir/Setup-new.exe" >/dev/null
  user_ns=()
  [ "$(id -u)" -eq 0 ] || user_ns=(--map-root-user)
  exec unshare "${user_ns[@]}" --net "$0" --inside "$build" "$dir"
fi

build=$2
dir=$3
ip link set lo up
export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config WINEPREFIX=$dir/wine WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
unset XDG_DOWNLOAD_DIR
mkdir -p "$HOME" "$WINEPREFIX"
# A display of its own: without one Wine's processes share no desktop, and the program's hidden
# quit window, through which the installer asks it to quit, is seen by no other process.
exec 5>"$dir/display"
Xvfb -displayfd 5 -nolisten tcp -screen 0 640x480x24 >/dev/null 2>&1 &
running=($!)
cleanup() {
  "${wine%/*}/wineserver" -k 2>/dev/null || true
  for pid in "${running[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
for _ in $(seq 50); do [ -s "$dir/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$dir/display")

passed=0
failed=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
# What a Linux client gets from the port: the program refuses it (403), which proves it serves.
status_of_port() { curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$port/" || true; }
serves() { [ "$(status_of_port)" = 403 ]; }
port_free() { [ "$(status_of_port)" = 000 ]; }
wait_for() {  # wait_for <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
ended() { ! kill -0 "$1" 2>/dev/null; }
reg_value() {  # reg_value <key> <name>: the value's data, empty when missing
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# Every file under a folder with its digest, to compare before and after.
tree_digest() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }

# The portable zip: the program and the two extension folders, nothing else.
python3 -m zipfile -e "$build/Quenvar-portable.zip" "$dir/portable"
check "the zip holds the program" cmp -s "$build/quenvar.exe" "$dir/portable/quenvar.exe"
for ext in extension extension-firefox; do
  check "the zip holds $ext whole" diff -r "$build/$ext" "$dir/portable/$ext"
done
check "the zip holds nothing else" \
  test "$(ls "$dir/portable" | tr '\n' ' ')" = "extension extension-firefox quenvar.exe "

start=$SECONDS
"$wine" wineboot --init >/dev/null 2>&1
# A window that stays open, as a signed-in user's shell does: Wine ends the desktop when its last
# window closes, and a program started after that makes its windows where no other process
# looks, so its quit window could not be found.
"$wine" notepad >/dev/null 2>&1 &
running+=($!)
c=$WINEPREFIX/drive_c
app=$c/Program\ Files/Quenvar
wapp='C:\Program Files\Quenvar'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenvar'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
user=$(ls "$c/users" | grep -vx Public | head -n1)
settings=$c/users/$user/AppData/Roaming/Dravik
downloads=$c/users/$user/Downloads
# The prefix links the user's folders to $HOME; the downloads get a folder of their own.
rm -f "$downloads"
mkdir -p "$downloads"
echo "installer: Wine prefix ready in $((SECONDS - start)) s"

# 1. A silent install with the sign-in start chosen.
check "the silent install ends with status 0" "$wine" "$build/Quenvar-Setup.exe" /S /SIGNIN=1
check "the program is installed" cmp -s "$build/quenvar.exe" "$app/quenvar.exe"
for ext in extension extension-firefox; do
  check "$ext is installed whole" diff -r "$build/$ext" "$app/$ext"
done
check "the uninstaller is installed" test -f "$app/uninstall.exe"
check "nothing else is installed" \
  test "$(ls "$app" | tr '\n' ' ')" = "extension extension-firefox quenvar.exe uninstall.exe "
check "the Start-menu entry for all users" \
  test -f "$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quenvar.lnk"
check "the Apps entry names the program" test "$(reg_value "$uninstall_key" DisplayName)" = Quenvar
check "the Apps entry uninstalls silently" \
  test "$(reg_value "$uninstall_key" QuietUninstallString)" = "\"$wapp\\uninstall.exe\" /S"
check "the sign-in start runs the program in the background" \
  test "$(reg_value "$run_key" Quenvar)" = "\"$wapp\\quenvar.exe\" --background"

# 2. The installed program serves, as the sign-in start runs it.
"$wine" "$wapp\\quenvar.exe" --background >/dev/null 2>&1 &
first=$!
running+=("$first")
check "the installed program serves on 127.0.0.1:$port" wait_for 60 serves
check "the installed program keeps its settings in %AppData%\\Dravik" \
  wait_for 10 test -s "$settings/config.json"
printf 'a finished download\n' >"$downloads/report.bin"

# 3. An upgrade over the running program: it quits, its files are replaced, the new one serves.
t=$SECONDS
check "the upgrade over a running program ends with status 0" \
  "$wine" "$dir/Setup-new.exe" /S
echo "installer: the upgrade took $((SECONDS - t)) s"
check "the running program has ended" wait_for 10 ended "$first"
check "the program is replaced" cmp -s "$dir/quenvar-new.exe" "$app/quenvar.exe"
check "an upgrade keeps the sign-in start" \
  test "$(reg_value "$run_key" Quenvar)" = "\"$wapp\\quenvar.exe\" --background"
"$wine" "$wapp\\quenvar.exe" --background >/dev/null 2>&1 &
second=$!
running+=("$second")
check "the upgraded program serves" wait_for 60 serves
# The program's own "--quit", as the uninstaller uses it.
check "--quit ends the running program" "$wine" "$wapp\\quenvar.exe" --quit
check "--quit returns once the port is free" port_free
check "the program ended after --quit" wait_for 10 ended "$second"
check "--quit with nothing running succeeds" "$wine" "$wapp\\quenvar.exe" --quit

# 4. A silent uninstall removes what was installed and nothing of the user's.
settings_before=$(tree_digest "$settings")
downloads_before=$(tree_digest "$downloads")
check "the silent uninstall ends with status 0" "$wine" "$wapp\\uninstall.exe" /S
# The uninstaller runs on from a copy of itself; removing the Apps entry is its last step.
uninstalled() { [ ! -e "$app" ] && [ -z "$(reg_value "$uninstall_key" DisplayName)" ]; }
check "the uninstaller has ended" wait_for 60 uninstalled
check "the installation folder is removed" test ! -e "$app"
[ ! -e "$app" ] || ls -laR "$app" >&2
check "the Start-menu entry is removed" \
  test ! -e "$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quenvar.lnk"
check "the Apps entry is removed" test -z "$(reg_value "$uninstall_key" DisplayName)"
check "the sign-in start is removed" test -z "$(reg_value "$run_key" Quenvar)"
check "the settings are untouched" test "$(tree_digest "$settings")" = "$settings_before"
check "the settings are still there" test -s "$settings/config.json"
check "the downloads are untouched" test "$(tree_digest "$downloads")" = "$downloads_before"
check "the download is still there" test -s "$downloads/report.bin"

echo "installer: $((SECONDS - start)) s under Wine"
if ((failed)); then
  echo "--- the program's log:" >&2
  cat "$settings/dravik.log" >&2 || true
fi
echo "$passed passed, $failed failed"
((failed == 0))
