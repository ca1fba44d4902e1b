#!/usr/bin/env bash
# pellbox.exe's window under wine and Xvfb, as a new user meets it: with the
# factory password, -start serves nothing; with a password of one's own,
# -start serves OpenSSH's sftp from Linux; the update check asks a local HTTP
# server with the program's user agent; closing the window (WM_CLOSE, as the
# close box) saves the settings in %APPDATA%\Quorvex.me\Pellbox\config.json
# and the placement in HKCU\Software\Quorvex.me\Pellbox\MForm.
# Usage: window_exe_e2e.sh <wine> <pellbox.exe>
set -u
wine="$1"
exe="$2"
here=$(cd "$(dirname "$0")" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
for tool in xvfb-run xauth python3 sftp; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed"; exit 1; }
done

work=$(mktemp -d)
pids=()
appdata=$("$wine" winepath -u "$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null | tr -d '\r')
settings=$appdata/Quorvex.me/Pellbox
mkdir -p "$settings"
# The prefix's own settings come back afterwards.
[ -f "$settings/config.json" ] && cp "$settings/config.json" "$work/saved-config.json"
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    if [ -f "$work/saved-config.json" ]; then cp "$work/saved-config.json" "$settings/config.json"; else rm -f "$settings/config.json"; fi
    rm -rf "$work"
}
trap cleanup EXIT

pellbox=$exe
# ok, fail, check, free_port
source "$here/../e2e/e2e_lib.sh"

# listening PORT SECONDS: whether the server sends its identification line within the time.
listening() {
    python3 - "$1" "$2" <<'PY'
import socket, sys, time
end = time.time() + float(sys.argv[2])
while time.time() < end:
    try:
        with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5) as s:
            if s.recv(256).startswith(b'SSH-2.0-Quorvex_me_Pellbox'):
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.3)
sys.exit(1)
PY
}

# The version server: logs "path|user agent" per request and answers "9.9.9".
vport=$(free_port)
python3 "$here/../e2e/version_server.py" "$vport" "$work/requests.log" &
pids+=($!)
export PELLBOX_UPDATE_URL="http://127.0.0.1:$vport/PellboxVer.txt"

# start_window: pellbox.exe -start on a virtual X server, in the background.
start_window() {
    "$here/under_x.sh" "$wine" "$exe" -start >"$work/window.out" 2>&1 &
    pids+=($!)
}
# close_window: WM_CLOSE to the window (wine's taskkill without /f), then its end.
close_window() {
    "$wine" taskkill /im pellbox.exe >/dev/null 2>&1
    for _ in $(seq 1 60); do
        "$wine" tasklist 2>/dev/null | grep -qi '^pellbox.exe' || return 0
        sleep 0.5
    done
    return 1
}

mkdir -p "$work/root"
root_win=$("$wine" winepath -w "$work/root" 2>/dev/null | tr -d '\r')

# 1. The factory password: the window opens, -start is refused, nothing listens.
port=$(free_port)
python3 - "$settings/config.json" "$port" "$root_win" <<'PY'
import json, sys
json.dump({'Port': int(sys.argv[2]), 'Root': sys.argv[3]}, open(sys.argv[1], 'w'))
PY
start_window
check "with the factory password -start serves nothing" "! listening $port 12"
check "the window asked the version server with the program's user agent" \
    "grep -qx '/PellboxVer.txt|Mozilla/3.0 (compatible; Windows; U; Windows NT 5.1; en-US) QPellbox/1.0' '$work/requests.log'"
check "closing the window ends the program" close_window
check "the settings were saved in %APPDATA%\\Quorvex.me\\Pellbox\\config.json" \
    "python3 -c \"import json,sys; c=json.load(open(sys.argv[1], encoding='utf-8-sig')); sys.exit(0 if c['Port']==$port and c['ServerKey'].startswith('-----BEGIN') else 1)\" '$settings/config.json'"

# 2. A password of one's own (its salted hash in the file): -start serves.
python3 - "$settings/config.json" <<'PY'
import base64, hashlib, json, os, sys
c = json.load(open(sys.argv[1], encoding='utf-8-sig'))
salt = os.urandom(16)
b64 = lambda b: base64.b64encode(b).decode().rstrip('=')
c['Username'] = 'anna'
c['PasswordHash'] = '$pbkdf2-sha256$1000$%s$%s' % (b64(salt), b64(hashlib.pbkdf2_hmac('sha256', b'own secret', salt, 1000)))
json.dump(c, open(sys.argv[1], 'w'))
PY
start_window
check "with a password of one's own -start serves" "listening $port 60"
printf '#!/bin/sh\necho "own secret"\n' >"$work/askpass"
chmod +x "$work/askpass"
echo "from Windows" >"$work/root/hello.txt"
printf 'ls -l\nget hello.txt %s/got.txt\nput %s/got.txt up.txt\n' "$work" "$work" >"$work/batch"
SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY= timeout 60 \
    sftp -o BatchMode=no -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -P "$port" \
    -b "$work/batch" anna@127.0.0.1 >"$work/sftp.out" 2>&1
check "OpenSSH sftp logs in, lists, gets and puts" \
    "grep -q hello.txt '$work/sftp.out' && cmp -s '$work/root/hello.txt' '$work/got.txt' && cmp -s '$work/root/hello.txt' '$work/root/up.txt'"
check "closing the window ends the program" close_window
check "the placement is in HKCU\\Software\\Quorvex.me\\Pellbox\\MForm" \
    "'$wine' reg query 'HKCU\\Software\\Quorvex.me\\Pellbox\\MForm' 2>/dev/null | grep -q 'Width'"

if [ $failures -ne 0 ]; then
    echo "--- sftp:"; cat "$work/sftp.out" 2>/dev/null
    echo "--- window:"; cat "$work/window.out" 2>/dev/null
    exit 1
fi
exit 0
