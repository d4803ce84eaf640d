#!/usr/bin/env bash
# The cases of tests/windows/e2e.sh, run inside its network and mount namespaces (loopback only;
# /etc/hosts and the CA bundle are private bind mounts here).
#   e2e_inside.sh BUILD_WINDOWS_DIR SCRATCH_DIR SCREENSHOT_FILE_OR_EMPTY
set -uo pipefail
build=$1 dir=$2 screenshot=$3
wine=/usr/lib/wine/wine64
api=http://localhost:6874 # reached through the relay on 127.0.0.2:6874
web=http://127.0.0.1:8080
proxied=http://files.quenvar.test:8080 # a name the proxies resolve; loopback is never proxied
passed=0
failed=0
skipped=0
quenvar_pid=""
service_pids=()

stop_all() {
  [ -n "$quenvar_pid" ] && { kill -9 "$quenvar_pid" && wait "$quenvar_pid"; } 2>/dev/null
  "${wine%/*}/wineserver" -k 2>/dev/null
  for pid in "${service_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_all EXIT

say() { echo "$*"; }
# Each line ends with the seconds since the previous one.
last=$SECONDS
report() {  # tag, text
  say "[$1] $2 ($((SECONDS - last)) s)"
  last=$SECONDS
}
pass() { report "       OK " "$1"; passed=$((passed + 1)); }
fail() { report "  FAILED  " "$1: $2"; failed=$((failed + 1)); }
skip() { report "  SKIPPED " "$1: $2"; skipped=$((skipped + 1)); }
# The closing lines: GoogleTest's summary lines, then the counts in words.
summary() {
  say "[  PASSED  ] $passed tests."
  [ "$failed" -eq 0 ] || say "[  FAILED  ] $failed tests."
  echo "$passed passed, $failed failed, $skipped skipped"
}
# Polls a command every 0.2 s until it succeeds or SECONDS pass.
wait_for() {  # seconds, command...
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.2
  done
}

# --- The network, the servers and their files -------------------------------------------------
ip link set lo up
chmod 755 "$dir" # squid runs as its own user
echo "127.0.0.1 files.quenvar.test" >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts
cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.pem" >"$dir/bundle.crt"
mount --bind "$dir/bundle.crt" /etc/ssl/certs/ca-certificates.crt

www=$dir/www
mkdir -p "$www/files" "$www/slow" "$dir/nginx/logs" "$dir/nginx/temp"
head -c $((64 << 20)) /dev/urandom >"$www/files/big.bin"
head -c $((8 << 20)) /dev/urandom >"$www/slow/paused.bin"
head -c $((8 << 20)) /dev/urandom >"$www/slow/killed.bin"
for name in tls proxy-http proxy-socks5 handed; do
  head -c $((1 << 20)) /dev/urandom >"$www/files/$name.bin"
done
persian=$'\u06af\u0632\u0627\u0631\u0634 \u0633\u0627\u0644\u0627\u0646\u0647.bin'
head -c 300000 /dev/urandom >"$www/files/$persian"
# An AES-128 HLS stream, one key and IV for all segments.
mkdir "$www/hls"
openssl rand 16 >"$www/hls/key.bin"
iv=$(openssl rand -hex 16)
printf 'key.bin\n%s\n%s\n' "$www/hls/key.bin" "$iv" >"$dir/keyinfo"
ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -t 6 -c:v mpeg2video -f hls \
  -hls_time 2 -hls_playlist_type vod -hls_key_info_file "$dir/keyinfo" \
  -hls_segment_filename "$www/hls/seg%d.ts" "$www/hls/stream.m3u8"
key=$(od -An -tx1 "$www/hls/key.bin" | tr -d ' \n')
sequence=0
for segment in $(grep -v '^#' "$www/hls/stream.m3u8"); do
  openssl aes-128-cbc -d -K "$key" -iv "$iv" -in "$www/hls/$segment"
  sequence=$((sequence + 1))
done >"$dir/stream.expected"

cat >"$dir/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/temp;
  proxy_temp_path $dir/nginx/temp;
  fastcgi_temp_path $dir/nginx/temp;
  uwsgi_temp_path $dir/nginx/temp;
  scgi_temp_path $dir/nginx/temp;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  default_type application/octet-stream;
  log_format ranges '\$msec \$request_time \$remote_addr "\$request" \$status \$body_bytes_sent "\$http_range"';
  server {
    listen 127.0.0.1:8080;
    server_name _;
    root $www;
    access_log $dir/nginx/logs/access.log ranges;
    location /slow/ { limit_rate 256k; }
  }
  server {
    listen 127.0.0.1:8443 ssl;
    root $www;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
  }
  server {
    listen 127.0.0.1:8444 ssl;
    root $www;
    ssl_certificate $dir/stranger.pem;
    ssl_certificate_key $dir/stranger.key;
  }
}
NGINX
nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
service_pids+=($!)

mkdir -m 777 "$dir/squid"
cat >"$dir/squid/squid.conf" <<SQUID
http_port 127.0.0.1:3128
pid_filename $dir/squid/squid.pid
access_log stdio:$dir/squid/access.log
cache_log $dir/squid/cache.log
coredump_dir $dir/squid
cache deny all
cache_mem 0 MB
visible_hostname quenvar-test
pinger_enable off
netdb_filename none
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
cache_effective_user proxy
tcp_outgoing_address 127.0.0.3
http_access allow all
SQUID
squid -N -f "$dir/squid/squid.conf" >"$dir/squid/stdout.log" 2>&1 &
service_pids+=($!)
microsocks -i 127.0.0.1 -p 1080 -b 127.0.0.4 >/dev/null 2>&1 &
service_pids+=($!)

# --- A scratch Wine prefix whose user folders stay inside it -----------------------------------
# The Windows programs see this environment: no CA file or folder may reach their TLS but the
# Windows store.
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
export HOME=$dir/home WINEPREFIX=$dir/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$HOME"
if ! timeout 300 "$wine" wineboot --init >"$dir/wineboot.log" 2>&1; then
  fail "Wine prefix" "wineboot failed: $(tail -3 "$dir/wineboot.log")"
  summary
  exit 1
fi
# A fresh prefix links Downloads, Desktop, Templates and the like to the user's home folders.
links_out() { find "$WINEPREFIX/drive_c/users" -type l -lname '/*' ! -lname "$WINEPREFIX/*"; }
for link in $(links_out); do
  rm "$link"
  mkdir -p "$link"
done
outside=$(links_out)
profile=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
appdata=$profile/AppData/Roaming/Dravik
downloads=$profile/Downloads

# A Windows path of the prefix (C:\... or Z:\...) as a path here.
unix_path() {
  local p=${1//\\//}
  case $p in
    [Cc]:*) echo "$WINEPREFIX/drive_c${p:2}" ;;
    [Zz]:*) echo "${p:2}" ;;
    *) echo "$p" ;;
  esac
}

start_quenvar() {  # log name, extra arguments...
  local log=$1
  shift
  "$wine" "$build/quenvar.exe" --no-ui "$@" >"$dir/$log" 2>&1 &
  quenvar_pid=$!
}
token() { jq -r .token "$appdata/config.json" 2>/dev/null; }
# One API call through the relay; a refused one (403, 401) says so on stderr and fails.
call() {  # path, [json body]
  local body=()
  [ $# -ge 2 ] && body=(-H 'Content-Type: application/json' --data-binary "$2")
  curl -sSf --max-time 20 --resolve localhost:6874:127.0.0.2 -H "X-Token: $(token)" \
    "${body[@]}" "$api$1"
}
state() { call /api/state; }
api_up() { [ -n "$(token)" ] && state 2>/dev/null | jq -e .downloads >/dev/null 2>&1; }
# The API answers, or the program has ended.
up_or_ended() { api_up || ! kill -0 "$quenvar_pid" 2>/dev/null; }
# The view of the download whose URL is given.
view() { state | jq -c --arg u "$1" '.downloads[] | select(.url == $u)' 2>/dev/null; }
field() { view "$1" | jq -r ".$2"; }
add() {  # url [conns]
  call /api/add "{\"items\":[{\"url\":\"$1\"}],\"start\":true,\"conns\":${2:-0}}" >/dev/null
}
action() {  # op url
  call /api/action "{\"op\":\"$1\",\"ids\":[\"$(field "$2" id)\"]}" >/dev/null
}
# Waits until the download of URL has ended, and then succeeds when it completed.
completed() {  # url
  local status until=$((SECONDS + 90))
  until status=$(field "$1" status) && [[ $status = completed || $status = error ]] ||
    [ $SECONDS -ge $until ]; do
    sleep 0.2
  done
  [ "$status" = completed ]
}
# The finished file of the download whose URL is given, as a path here.
file_of() { unix_path "$(field "$1" dir)\\$(field "$1" name)"; }
same_file() { cmp -s "$1" "$2"; }
# The requests nginx received after a time (seconds since the epoch). A request is logged when
# it ends: one the killed program left open can end after the restart (Wine's server keeps the
# socket), so the time it began counts.
log_since() {  # seconds
  awk -v t="$1" '$1 - $2 > t' "$dir/nginx/logs/access.log"
}
now() { date +%s.%N; }
set_config() {  # jq filter applied to the current settings
  local cfg
  cfg=$(state | jq -c ".config | $1") && [ "$(call /api/config "$cfg" | jq -r .ok)" = true ]
}

"$wine" "$build/tests/windows/quenvar_api_relay.exe" 127.0.0.2:6874 >"$dir/relay.log" 2>&1 &
service_pids+=($!)

# --- The program starts; the page and the API answer through a Windows client --------------
echo "files, servers and the Wine prefix made in $SECONDS s"
last=$SECONDS
if [ -z "$outside" ] && [ -d "$downloads" ] && [ ! -L "$downloads" ]; then
  pass "the prefix's user folders (Downloads, Desktop, ...) are folders inside it"
else
  fail "user folders" "links out of the prefix: $outside"
fi
start_quenvar first.log
if wait_for 60 up_or_ended && api_up; then
  pass "starts; /api/state answers with the token of $(basename "$appdata")/config.json"
else
  fail "start" "no answer on the API; its output: $(tail -5 "$dir/first.log")"
  summary
  exit 1
fi
page=$(curl -sS --max-time 20 --resolve localhost:6874:127.0.0.2 "$api/")
if grep -q "$(token)" <<<"$page" && ! grep -q __TOKEN__ <<<"$page"; then
  pass "the page is served with the token in it"
else
  fail "page" "$(head -c 200 <<<"$page")"
fi
direct=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Token: $(token)" http://127.0.0.1:6874/api/state)
if [ "$direct" = 403 ]; then
  pass "a client Wine's TCP table cannot see (a Linux process) is refused"
else
  fail "same-user check" "a Linux client got $direct"
fi
chrome=$(state | jq -r '.extDirs.chrome // empty')
firefox=$(state | jq -r '.extDirs.firefox // empty')
if [ "$(unix_path "$chrome")" = "$build/extension" ] &&
  [ "$(unix_path "$firefox")" = "$build/extension-firefox" ]; then
  pass "/api/state names the extension folders beside the exe ($chrome)"
else
  fail "extension folders" "extDirs: $(state | jq -c .extDirs)"
fi
if set_config '.conns = 8 | .proxyMode = "none"'; then
  pass "settings saved through /api/config"
else
  fail "settings" "$(state | jq -c .config)"
fi

# --- 64 MiB over 8 connections; pause and resume; killed and started again ---------------
url=$web/files/big.bin
started=$(now)
add "$url" 8
if completed "$url" && same_file "$(file_of "$url")" "$www/files/big.bin"; then
  seconds=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  ranged=$(log_since "$started" | grep -c '/files/big.bin.*"bytes=')
  if [ "$ranged" -ge 8 ]; then
    pass "64 MiB over 8 connections, byte-exact, in $seconds s ($ranged ranged requests)"
  else
    fail "64 MiB" "only $ranged ranged requests"
  fi
else
  fail "64 MiB" "$(view "$url")"
fi

url=$web/slow/paused.bin
add "$url" 4
downloaded() { [ "$(field "$1" dl)" -ge "$2" ] 2>/dev/null; }
if wait_for 60 downloaded "$url" $((2 << 20)); then
  action pause "$url"
  sleep 1.5
  at_pause=$(field "$url" dl)
  status=$(field "$url" status)
  resumed=$(now)
  action start "$url"
  if completed "$url" && same_file "$(file_of "$url")" "$www/slow/paused.bin"; then
    after=$(log_since "$resumed" | grep '/slow/paused.bin')
    unranged=$(grep -vc '"bytes=[0-9]' <<<"$after")
    sent=$(awk '{ s += $(NF - 1) } END { print s + 0 }' <<<"$after")
    if [ "$status" = paused ] && [ "$unranged" -eq 0 ] && [ "$sent" -le $(((8 << 20) - at_pause)) ]; then
      pass "paused at $at_pause bytes, resumed by ranges ($sent bytes fetched after), byte-exact"
    else
      fail "pause and resume" "status $status, $unranged unranged, $sent bytes after a pause at $at_pause"
    fi
  else
    fail "pause and resume" "$(view "$url")"
  fi
else
  fail "pause and resume" "no progress: $(view "$url")"
fi

url=$web/slow/killed.bin
add "$url" 4
saved_bytes() {
  jq --arg u "$url" '[.items[] | select(.url == $u) | .segs[]? | .p - .s] | add // 0' \
    "$appdata/downloads.json" 2>/dev/null || echo 0
}
saved_progress() { [ "$(saved_bytes)" -gt $((2 << 20)) ]; }
if wait_for 60 saved_progress; then
  { kill -9 "$quenvar_pid" && wait "$quenvar_pid"; } 2>/dev/null
  at_kill=$(saved_bytes)
  restarted=$(now)
  start_quenvar second.log
  if wait_for 60 up_or_ended && api_up; then
    status=$(field "$url" status)
    [ "$status" = completed ] || [ "$status" = downloading ] || action start "$url"
    if completed "$url" && same_file "$(file_of "$url")" "$www/slow/killed.bin"; then
      after=$(log_since "$restarted" | grep '/slow/killed.bin')
      unranged=$(grep -vc '"bytes=[0-9]' <<<"$after")
      sent=$(awk '{ s += $(NF - 1) } END { print s + 0 }' <<<"$after")
      if [ "$unranged" -eq 0 ] && [ "$sent" -le $(((8 << 20) - at_kill)) ]; then
        pass "killed (kill -9) with $at_kill bytes saved, started again ($status): resumed by ranges ($sent bytes fetched after), byte-exact"
      else
        fail "kill and restart" "$unranged unranged, $sent bytes fetched after a kill at $at_kill"
      fi
    else
      fail "kill and restart" "$(view "$url")"
    fi
  else
    fail "kill and restart" "no answer after the restart: $(tail -5 "$dir/second.log")"
  fi
else
  fail "kill and restart" "no progress saved: $(view "$url")"
fi

# --- HTTPS verified against the Windows root store --------------------------------------------
url=https://127.0.0.1:8443/files/tls.bin
add "$url"
if completed "$url" && same_file "$(file_of "$url")" "$www/files/tls.bin"; then
  pass "HTTPS from a server whose CA is trusted only through the Windows store"
else
  fail "HTTPS, trusted CA" "$(view "$url")"
fi
url=https://127.0.0.1:8444/files/tls.bin
add "$url"
refused() { [ "$(field "$1" status)" = error ]; }
if wait_for 90 refused "$url" && [ ! -e "$downloads/tls (1).bin" ]; then
  pass "HTTPS from a server of an unknown CA is refused ($(field "$url" error))"
else
  fail "HTTPS, unknown CA" "$(view "$url")"
fi

# --- An AES-128 HLS stream ------------------------------------------------------------------
url=$web/hls/stream.m3u8
add "$url"
if completed "$url" && same_file "$(file_of "$url")" "$dir/stream.expected"; then
  pass "AES-128 HLS stream of $sequence segments joined byte-exact ($(field "$url" name))"
else
  fail "HLS" "$(view "$url"); expected $(stat -c %s "$dir/stream.expected") bytes"
fi

# --- Proxies, the hand-over of a second start, a Persian file name ------------------------
# Each proxy connects out from an address of its own, which nginx's log shows.
for run in "http 3128 127.0.0.3" "socks5 1080 127.0.0.4"; do
  read -r type port from <<<"$run"
  url=$proxied/files/proxy-$type.bin
  if ! set_config ".proxyMode = \"manual\" | .proxyType = \"$type\" |
      .proxyHost = \"127.0.0.1\" | .proxyPort = $port"; then
    fail "proxy $type" "settings not taken: $(state | jq -c .config)"
    continue
  fi
  add "$url"
  if completed "$url" && same_file "$(file_of "$url")" "$www/files/${url##*/}"; then
    if grep -q "^[0-9.]* [0-9.]* $from \"GET /files/${url##*/}" "$dir/nginx/logs/access.log"; then
      pass "manual $type proxy ($(state | jq -r .proxy))"
    else
      fail "proxy $type" "nginx saw no request from the proxy's address $from"
    fi
  else
    fail "proxy $type" "$(view "$url")"
  fi
done
set_config '.proxyMode = "none"' || fail "proxy off" "settings not taken"

url=$web/files/handed.bin
if timeout 30 "$wine" "$build/quenvar.exe" --no-ui "$url" >"$dir/handover.log" 2>&1; then
  listed() { [ -n "$(view "$url")" ]; }
  if wait_for 10 listed && completed "$url" &&
    same_file "$(file_of "$url")" "$www/files/handed.bin"; then
    pass "a second start hands its link to the running one and exits"
  elif grep -q "another user's program holds" "$appdata/dravik.log"; then
    # Wine lists no owner for a socket until its process has read or written on it, so the
    # second start, which checks the listener's owner before it sends anything, finds none and
    # sends nothing. Windows lists the owner from the socket's creation.
    skip "hand-over" "Wine names no owner for the running program's socket yet"
  else
    fail "hand-over" "not in the list; the log says: $(tail -1 "$appdata/dravik.log")"
  fi
else
  fail "hand-over" "the second start did not end: $(tail -3 "$dir/handover.log")"
fi

url=$web/files/$(jq -rn --arg s "$persian" '$s | @uri')
add "$url"
if completed "$url" && [ "$(field "$url" name)" = "$persian" ] &&
  same_file "$downloads/$persian" "$www/files/$persian"; then
  pass "a Persian file name with a space lands as $persian"
else
  fail "Persian file name" "$(view "$url"); in the folder: $(ls "$downloads" | tr '\n' '|')"
fi

# --- The page in a Linux browser, through the relay ------------------------------------------
if command -v chromium >/dev/null; then
  browse() {  # chromium options...
    timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$dir/chromium" \
      --host-resolver-rules="MAP localhost 127.0.0.2" --window-size=1280,800 \
      --virtual-time-budget=10000 "$@" "$api/" 2>"$dir/chromium.log"
  }
  browse --dump-dom >"$dir/page.html"
  if grep -q "big.bin" "$dir/page.html"; then
    pass "the page renders the list in chromium (through the relay)"
  else
    fail "page in chromium" "no list in the page ($(stat -c %s "$dir/page.html") bytes);" \
      "the program's log: $(grep -c refused "$appdata/dravik.log") refused connections"
  fi
  if [ -n "$screenshot" ]; then
    browse --screenshot="$screenshot" >/dev/null && echo "screenshot: $screenshot"
  fi
else
  skip "page in chromium" "chromium is not installed"
fi

summary
[ "$failed" -eq 0 ]
