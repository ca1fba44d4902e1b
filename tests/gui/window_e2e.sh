#!/usr/bin/env bash
# The program with a display: pellbox without --console opens its window under
# a virtual X server (Xvfb), asks the version server once, presses Start by
# itself with -start, serves SSH on its port, and on SIGTERM closes the window,
# saving the settings and the window placement. --no-update-check asks nothing.
# Usage: window_e2e.sh <path to pellbox>
set -u
pellbox="$1"
for tool in xvfb-run xauth python3; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed (scripts/deps installs it)"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
# Sanitizer builds: faults of the system libraries the window loads are not ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# libxkbcommon (loaded by Qt's X11 platform) hands strndup buffers without a
# terminating zero, which strict string checks take for an overflow.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"

failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then ok "$1"; else fail "$1"; fi; }

free_port() {
    python3 "$(dirname "$0")/../e2e/e2e_server.py" --free-port
}

# wait_for_ident PORT: until the server on PORT sends its identification line (60 s at most).
wait_for_ident() {
    python3 - "$1" <<'PY'
import socket, sys, time
end = time.time() + 60
while time.time() < end:
    try:
        with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5) as s:
            line = s.recv(256)
            if line.startswith(b'SSH-2.0-Quorvex_me_Pellbox'):
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.2)
sys.exit(1)
PY
}

# The version server: logs "path|user agent" per request and answers "9.9.9".
vport=$(free_port)
python3 "$(dirname "$0")/../e2e/version_server.py" "$vport" "$work/requests.log" &
pids+=($!)
touch "$work/requests.log"

# run_window NAME ARGS...: starts pellbox under Xvfb; sets window_pid (pellbox itself).
run_window() {
    local name="$1"; shift
    mkdir -p "$work/$name"
    XDG_CONFIG_HOME="$work/$name/config" PELLBOX_UPDATE_URL="http://127.0.0.1:$vport/PellboxVer.txt" \
        QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
        sh -c 'echo $$ >"$0"; exec "$@"' "$work/$name/pid" "$pellbox" "$@" \
        >"$work/$name/out" 2>"$work/$name/err" &
    pids+=($!)
    local i
    for i in $(seq 1 100); do [ -s "$work/$name/pid" ] && break; sleep 0.1; done
    window_pid=$(cat "$work/$name/pid")
    pids+=("$window_pid")
}

# stop_window NAME: SIGTERM to pellbox, then its exit status must be 0.
stop_window() {
    local name="$1" i
    kill -TERM "$window_pid"
    for i in $(seq 1 300); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
    check "$name: SIGTERM closes the window and ends the program" "! kill -0 $window_pid 2>/dev/null"
    wait "${pids[-2]}" 2>/dev/null
    check "$name: exit status 0" "[ $? -eq 0 ]"
}

out=$("$pellbox" --help); rc=$?
check "--help says that the window opens and that the console runs without a display" \
    "[ $rc -eq 0 ] && grep -q 'opens its window' <<<\"\$out\" && grep -q 'without a display' <<<\"\$out\" &&
     grep -q -- '--console' <<<\"\$out\""

# ---- the window with -start -------------------------------------------------------
port=$(free_port)
PELLBOX_PASSWORD='window secret' run_window first -start --port "$port" --user wendy
check "the window presses Start by itself and the server answers on port $port" "wait_for_ident $port"
check "the update check asked for /PellboxVer.txt once with the program's user agent" \
    "[ \"\$(cat '$work/requests.log')\" = '/PellboxVer.txt|Mozilla/3.0 (compatible; Windows; U; Windows NT 5.1; en-US) QPellbox/1.0' ]"
check "the log goes to the window, not to the terminal" "! grep -q 'Server started' '$work/first/out'"
check "no display complaint on stderr" "! grep -q 'no display' '$work/first/err'"
stop_window "first"
conf="$work/first/config/Quorvex.me/Pellbox/config.json"
check "Start saved the panel: user, port and a password hash" \
    "python3 - '$conf' '$port' <<'PY'
import json, sys
c = json.load(open(sys.argv[1], encoding='utf-8'))
assert c['Username'] == 'wendy', c
assert c['Port'] == int(sys.argv[2]), c
assert c['PasswordHash'].startswith('\$pbkdf2-sha256\$')
assert c['ServerKey'].startswith('-----BEGIN RSA PRIVATE KEY-----')
PY"
check "the window placement is stored per user in the group MForm" \
    "grep -q '^\[MForm\]' '$work/first/config/Quorvex.me/Pellbox.conf' &&
     grep -q '^Geometry=' '$work/first/config/Quorvex.me/Pellbox.conf'"

# ---- --no-update-check --------------------------------------------------------------
port=$(free_port)
# (A password of its own: with the factory password the window refuses to start.)
PELLBOX_PASSWORD='second secret' run_window second -START --port "$port" --no-update-check
check "a second window starts with -START" "wait_for_ident $port"
check "--no-update-check asks the version server nothing" "[ \$(wc -l <'$work/requests.log') -eq 1 ]"
stop_window "second"

if [ "$failures" -ne 0 ]; then
    for f in "$work"/*/err; do echo "--- $f"; cat "$f"; done
fi
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
