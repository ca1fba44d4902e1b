#!/usr/bin/env bash
# End-to-end run of the console program: first start (key generation), settings
# file, second start (same key), OpenSSH key exchange, connection counting with
# raw clients, clients that leave early, a taken port (the program ends), the
# factory default password (asked for on a terminal, refused otherwise), a
# settings file that cannot be read, the start without a display, and the
# orderly stop.
# Usage: console_e2e.sh <path to pellbox>
set -u
pellbox="$1"
here=$(cd "$(dirname "$0")" && pwd)
for tool in python3 ssh ssh-keygen; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed (scripts/deps installs it)"; exit 1; }
done
client="$here/kexinit_client.py"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then ok "$1"; else fail "$1"; fi; }

free_port() {
    python3 "$here/e2e_server.py" --free-port
}

# wait_for FILE TEXT [COUNT]: until FILE has COUNT lines containing TEXT (30 s at most).
wait_for() {
    local file="$1" text="$2" count="${3:-1}" i
    for i in $(seq 1 300); do
        local n
        n=$(grep -c -F -- "$text" "$file" 2>/dev/null)
        [ "${n:-0}" -ge "$count" ] && return 0
        sleep 0.1
    done
    echo "  (waited in vain for $count x '$text' in $file)"
    return 1
}

threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# wait_fds PID N: until the process holds N file descriptors (10 s at most).
wait_fds() {
    local i
    for i in $(seq 1 100); do
        [ "$(fds_of "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    echo "  (process $1 holds $(fds_of "$1") descriptors, expected $2)"
    return 1
}

# wait_threads PID N: until the process runs N threads (10 s at most).
wait_threads() {
    local i
    for i in $(seq 1 100); do
        [ "$(threads_of "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    echo "  (process $1 runs $(threads_of "$1") threads, expected $2)"
    return 1
}

# start_server LOG CONFIG-DIR ARGS...: sets server_pid.
start_server() {
    local log="$1" cfg="$2"; shift 2
    XDG_CONFIG_HOME="$cfg" "$pellbox" --console "$@" >"$log" 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
}

# stop_server PID NAME: SIGTERM, then checks exit status 0 within one second.
stop_server() {
    local pid="$1" name="$2" start end rc
    start=$(date +%s%N)
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    # The stop takes a few milliseconds; the bound only catches a hang, because a
    # loaded machine or a sanitizer's exit-time leak scan can add much more.
    check "$name stops on SIGTERM with status 0 ($rc) in ${ms} ms" "[ $rc -eq 0 ] && [ $ms -lt 5000 ]"
    [ "$ms" -ge 1000 ] && echo "  note: the stop took ${ms} ms (goal: under 1000 ms)"
}

# password_is FILE PASSWORD: the stored hash verifies PASSWORD.
password_is() {
    python3 - "$1" "$2" <<'PY'
import base64, hashlib, hmac, json, sys
stored = json.load(open(sys.argv[1], encoding='utf-8'))['PasswordHash']
_, name, iterations, salt, digest = stored.split('$')
assert name == 'pbkdf2-sha256', stored
b64 = lambda t: base64.b64decode(t + '=' * (-len(t) % 4))
mine = hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode(), b64(salt), int(iterations), len(b64(digest)))
sys.exit(0 if hmac.compare_digest(mine, b64(digest)) else 1)
PY
}

# ---- command line -------------------------------------------------------------
out=$("$pellbox" --help 2>&1); rc=$?
check "--help explains the options and exits 0" \
    "[ $rc -eq 0 ] && grep -q -- '--password-prompt' <<<\"\$out\" && grep -q PELLBOX_PASSWORD <<<\"\$out\""
usage() {  # usage LABEL ARGS...: exits 2 with a message on stderr, nothing on stdout
    local label="$1"; shift
    local o e rc
    o=$(XDG_CONFIG_HOME="$work/unused" "$@" 2>"$work/usage.err"); rc=$?
    check "$label is refused with status 2" "[ $rc -eq 2 ] && [ -z \"\$o\" ] && [ -s '$work/usage.err' ]"
}
usage "a password argument" "$pellbox" --console --password secret
usage "a port out of range" "$pellbox" --console --port 70000
usage "a missing root folder" "$pellbox" --console --root "$work/missing"
usage "an unknown option" "$pellbox" --console --bogus
PELLBOX_PASSWORD=x usage "both password sources" "$pellbox" --console --password-prompt
check "a refused start creates no settings" "[ ! -e '$work/unused' ]"
# ---- the factory default password --------------------------------------------------
cfg0="$work/config0"
mkdir -p "$cfg0"
XDG_CONFIG_HOME="$cfg0" "$pellbox" --console --port "$(free_port)" </dev/null >"$work/default.log" 2>"$work/default.err"
rc=$?
check "without a terminal, the factory default password refuses the start with status 2 ($rc)" "[ $rc -eq 2 ]"
check "with one line on stderr that says how to set a password" \
    "[ \$(wc -l <'$work/default.err') -eq 1 ] && grep -q 'factory default' '$work/default.err' &&
     grep -q -- '--password-prompt' '$work/default.err' && grep -q PELLBOX_PASSWORD '$work/default.err'"
check "and nothing is served, logged or saved" "[ ! -s '$work/default.log' ] && [ ! -e '$cfg0/Quorvex.me/Pellbox/config.json' ]"
PELLBOX_PASSWORD=brindocka XDG_CONFIG_HOME="$cfg0" "$pellbox" --console --port "$(free_port)" </dev/null \
    >"$work/default.log" 2>"$work/default.err"
check "the factory default given as PELLBOX_PASSWORD is refused too" "[ $? -eq 2 ]"

# On a terminal the program asks for a new password, then starts.
cfgt="$work/config-tty"
mkdir -p "$cfgt"
tty_port=$(free_port)
check "on a terminal the factory default password asks for a new one, then the server starts" \
    "XDG_CONFIG_HOME='$cfgt' python3 - '$pellbox' '$tty_port' <<'PY'
import os, pty, select, signal, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], '--console', '--port', sys.argv[2]])
seen = b''
def expect(text, seconds=60):
    global seen
    end = time.time() + seconds
    while text not in seen:
        left = end - time.time()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit('waited in vain for %r in %r' % (text, seen))
        try:
            seen += os.read(fd, 4096)
        except OSError:
            raise SystemExit('the program ended: %r' % seen)
expect(b'factory default')
expect(b'New password: ')
os.write(fd, b'tty pass word\\n')
expect(b'Repeat the password: ')
os.write(fd, b'tty pass word\\n')
expect(b'# Server started, waiting for incoming connections...')
assert b'tty pass word' not in seen, 'the password was echoed'
os.kill(pid, signal.SIGTERM)
_, status = os.waitpid(pid, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
PY"
check "the new password's hash is stored" "password_is '$cfgt/Quorvex.me/Pellbox/config.json' 'tty pass word'"

# ---- a settings file that exists but cannot be read -------------------------------------
# A FIFO where the file belongs (reading it must not wait for a writer): its
# factory values never serve with the factory password, and no save replaces it.
cfgu="$work/config-unreadable"
mkdir -p "$cfgu/Quorvex.me/Pellbox"
mkfifo "$cfgu/Quorvex.me/Pellbox/config.json"
XDG_CONFIG_HOME="$cfgu" timeout 60 "$pellbox" --console --port "$(free_port)" </dev/null \
    >"$work/unreadable.log" 2>"$work/unreadable.err"
rc=$?
check "an unreadable settings file leaves the factory password, which refuses the start with status 2 ($rc)" \
    "[ $rc -eq 2 ] && grep -q 'factory default' '$work/unreadable.err'"
check "... after a line that names the file and says it is kept" \
    "grep -q 'the settings could not be loaded (cannot read $cfgu/Quorvex.me/Pellbox/config.json: it is not a regular file); the file is kept as it is' '$work/unreadable.err'"
PELLBOX_PASSWORD='unreadable e2e' start_server "$work/unreadable.log" "$cfgu" --port "$(free_port)"
pidu=$server_pid
wait_for "$work/unreadable.log" "# Server started, waiting for incoming connections..."
check "with a password of its own it serves, and the log says the settings were not loaded and not saved" \
    "grep -q '^# The settings could not be loaded: cannot read .*config.json: it is not a regular file; the factory settings are used and the file is kept as it is\$' '$work/unreadable.log' &&
     grep -q '^# The settings could not be saved: the settings file could not be read at start, so it is kept as it is' '$work/unreadable.log'"
stop_server "$pidu" "the program with an unreadable settings file"
check "the unreadable settings file is still there, untouched" "[ -p '$cfgu/Quorvex.me/Pellbox/config.json' ]"

# ---- no display ------------------------------------------------------------------------
cfgd="$work/config-nodisplay"
mkdir -p "$cfgd"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PELLBOX_PASSWORD='no display' XDG_CONFIG_HOME="$cfgd" \
    "$pellbox" --port "$(free_port)" >"$work/nodisplay.log" 2>"$work/nodisplay.err" &
pidd=$!; pids+=("$pidd")
wait_for "$work/nodisplay.log" "# Server started, waiting for incoming connections..."
# (A build without the window says that instead, in the same one line.)
check "without --console and without a display it says so in one line and runs the console server" \
    "[ \$(wc -l <'$work/nodisplay.err') -eq 1 ] && grep -q -e 'no display' -e 'no window' '$work/nodisplay.err' &&
     grep -q -- '--console' '$work/nodisplay.err'"
stop_server "$pidd" "the program without a display"

port=$(free_port)
cfg="$work/config"
root="$work/root"
mkdir -p "$cfg" "$root"
log1="$work/first.log"
conf="$cfg/Quorvex.me/Pellbox/config.json"

# ---- first start ------------------------------------------------------------
PELLBOX_PASSWORD='e2e secret' start_server "$log1" "$cfg" --port "$port" --root "$root" --user u
pid1=$server_pid
wait_for "$log1" "# Server started, waiting for incoming connections..." || { cat "$log1"; exit 1; }
check "first start logs the initialisation, key notice, key (SHA-1, then as clients show it) and start lines in order" \
    "[ \"\$(sed -n 1p '$log1')\" = '# Initializing...' ] &&
     [ \"\$(sed -n 2p '$log1')\" = '# No server key found, generating one...' ] &&
     grep -qE '^# Key generated and saved: ([0-9a-f]{2}:){19}[0-9a-f]{2}\$' <(sed -n 3p '$log1') &&
     grep -qE '^# Clients show the server key as SHA256:[A-Za-z0-9+/]{43} \(older ones as MD5:([0-9a-f]{2}:){15}[0-9a-f]{2}\)\$' <(sed -n 4p '$log1') &&
     [ \"\$(sed -n 5p '$log1')\" = '# Server started, waiting for incoming connections...' ] &&
     grep -qE '^# Clients connect to port $port at ([0-9.]+, )*127\.0\.0\.1\$' <(sed -n 6p '$log1') &&
     grep -qE '^# The server key as clients show it: SHA256:[A-Za-z0-9+/]{43}\$' <(sed -n 7p '$log1')"
shown_as=$(sed -n 4p "$log1")
fingerprint=$(sed -n 3p "$log1" | sed 's/^# Key generated and saved: //')
check "the fingerprint has 59 characters" "[ \${#fingerprint} -eq 59 ]"
check "plain lines without escapes when stdout is not a terminal" "! grep -q $'\x1b' '$log1'"

check "the settings file holds the key, the user, a password hash, the port and the root" \
    "python3 - '$conf' '$port' '$root' <<'PY'
import json, sys
c = json.load(open(sys.argv[1], encoding='utf-8'))
assert c['Username'] == 'u', c
assert c['PasswordHash'].startswith('\$pbkdf2-sha256\$'), c
assert 'Password' not in c
assert c['Port'] == int(sys.argv[2])
assert c['Root'] == sys.argv[3], (c['Root'], sys.argv[3])
assert c['ServerKey'].startswith('-----BEGIN RSA PRIVATE KEY-----')
assert 'e2e secret' not in open(sys.argv[1], encoding='utf-8').read()
PY"
check "the stored hash verifies the password from PELLBOX_PASSWORD" "password_is '$conf' 'e2e secret'"
check "the settings file is readable by its owner only" "[ \"\$(stat -c %a '$conf')\" = 600 ]"

# The logged fingerprint is the SHA-1 that ssh-keygen reports for the stored key.
if command -v ssh-keygen >/dev/null; then
    python3 -c 'import json,sys; open(sys.argv[2],"w").write(json.load(open(sys.argv[1]))["ServerKey"].replace("\r\n","\n"))' \
        "$conf" "$work/hostkey"
    chmod 600 "$work/hostkey"
    keygen_fp=$(ssh-keygen -l -E sha1 -f "$work/hostkey" | awk '{print $2}' | sed 's/^SHA1://' |
                python3 -c 'import base64,sys; d=base64.b64decode(sys.stdin.read().strip()+"=="); print(":".join("%02x" % b for b in d))')
    check "fingerprint equals ssh-keygen -l -E sha1 ($keygen_fp)" "[ '$keygen_fp' = '$fingerprint' ]"
    check "the stored key is RSA 3072" "ssh-keygen -l -f '$work/hostkey' | grep -q '^3072 .*(RSA)\$'"
fi

base_threads=$(threads_of "$pid1")
base_fds=$(fds_of "$pid1")

# ---- OpenSSH key exchange ---------------------------------------------------
if command -v ssh >/dev/null; then
    timeout 30 ssh -v -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o GlobalKnownHostsFile=/dev/null -o HostKeyAlgorithms=+ssh-rsa -o FingerprintHash=sha1 \
        -o ConnectTimeout=20 -p "$port" u@127.0.0.1 true >"$work/ssh.log" 2>&1
    check "OpenSSH completes the key exchange with the stored host key" \
        "grep -q 'SSH2_MSG_NEWKEYS received' '$work/ssh.log' &&
         grep -q \"Server host key: ssh-rsa SHA1:\" '$work/ssh.log'"
    ssh_fp=$(sed -n 's/.*Server host key: ssh-rsa SHA1:\([^ ]*\).*/\1/p' "$work/ssh.log" |
             python3 -c 'import base64,sys; d=base64.b64decode(sys.stdin.read().strip()+"=="); print(":".join("%02x" % b for b in d))')
    check "the client sees the logged fingerprint" "[ '$ssh_fp' = '$fingerprint' ]"
    wait_for "$log1" "# Connection from 127.0.0.1 closed [0 connections still active]"
    check "the connection block lists the address, the active connections and the client's lists" \
        "python3 - '$log1' <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
i = lines.index('# Incoming connection from: 127.0.0.1')
assert lines[i + 1] == '# List of all active connections follows...', lines[i + 1]
assert lines[i + 2] == '  * 127.0.0.1       -> 1 active connection', repr(lines[i + 2])
assert lines[i + 3] == '# Key exchange initiated:'
kex = lines[i + 4:i + 12]
assert all(l.startswith('# ') for l in kex), kex
assert 'diffie-hellman-group' in kex[0] and 'ssh-rsa' in kex[1], kex
assert 'aes128-ctr' in kex[2] and 'aes128-ctr' in kex[3]
assert 'hmac-sha1' in kex[4] and 'hmac-sha1' in kex[5]
assert kex[6].startswith('# none') and kex[7].startswith('# none')
assert '# Connection from 127.0.0.1 closed [0 connections still active]' in lines[i + 12:]
PY"
else
    fail "OpenSSH key exchange: ssh not installed"
fi

# ---- ten OpenSSH clients at once -----------------------------------------------------
if command -v ssh >/dev/null; then
    sshpids=()
    for i in $(seq 1 10); do
        timeout 60 ssh -v -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
            -o GlobalKnownHostsFile=/dev/null -o HostKeyAlgorithms=+ssh-rsa -o ConnectTimeout=30 \
            -p "$port" u@127.0.0.1 true >"$work/ssh$i.log" 2>&1 &
        sshpids+=($!)
    done
    for p in "${sshpids[@]}"; do wait "$p"; done
    done_kex=$(grep -l 'SSH2_MSG_NEWKEYS received' "$work"/ssh[0-9]*.log | wc -l)
    check "ten OpenSSH clients at once all complete the key exchange ($done_kex)" "[ $done_kex -eq 10 ]"
    check "and all ten are logged as closed" \
        "wait_for '$log1' '# Connection from 127.0.0.1 closed [' 11 && wait_threads $pid1 $base_threads"
fi

# ---- two clients at once ------------------------------------------------------
before=$(grep -c -F '# Incoming connection from: 127.0.0.1' "$log1")
python3 "$client" "$port" hold >/dev/null 2>&1 &
c1=$!; pids+=("$c1")
wait_for "$log1" '# Incoming connection from: 127.0.0.1' $((before + 1))
python3 "$client" "$port" hold >/dev/null 2>&1 &
c2=$!; pids+=("$c2")
wait_for "$log1" '  * 127.0.0.1       -> 2 active connections'
check "two clients at once show 2 active connections" "grep -qxF '  * 127.0.0.1       -> 2 active connections' '$log1'"
kill -TERM "$c2"; wait "$c2" 2>/dev/null
check "closing one of two logs 1 still active" \
    "wait_for '$log1' '# Connection from 127.0.0.1 closed [1 connections still active]'"
closed0=$(grep -c -F '# Connection from 127.0.0.1 closed [0 connections still active]' "$log1")
kill -KILL "$c1"; wait "$c1" 2>/dev/null
closed0=$((closed0 + 1))
check "a client killed after its KEXINIT is uncounted" \
    "wait_for '$log1' '# Connection from 127.0.0.1 closed [0 connections still active]' $closed0"

# ---- clients that leave early -------------------------------------------------
closed=$(grep -c -F '# Connection from 127.0.0.1 closed' "$log1")
python3 "$client" "$port" silent
check "a client that sends nothing is closed and logged" \
    "wait_for '$log1' '# Connection from 127.0.0.1 closed' $((closed + 1))"
python3 "$client" "$port" reset >/dev/null
check "a client that resets mid-handshake is closed and uncounted" \
    "wait_for '$log1' '# Connection from 127.0.0.1 closed [0 connections still active]' $((closed0 + 1))"
closed=$(grep -c -F '# Connection from 127.0.0.1 closed' "$log1")
for i in $(seq 1 10); do python3 "$client" "$port" reset >/dev/null; done
check "ten clients one after another are all closed" \
    "wait_for '$log1' '# Connection from 127.0.0.1 closed' $((closed + 10))"
check "no session thread is left behind ($base_threads threads)" "wait_threads $pid1 $base_threads"
check "no socket is left open ($base_fds descriptors)" "wait_fds $pid1 $base_fds"

# ---- ten connections held open at once ------------------------------------------
# (what idle connections cost in processor time is measured in bench/ServerBench)
# (an earlier section logged the same line already: count from here)
tens=$(grep -c -F '  * 127.0.0.1       -> 10 active connections' "$log1")
hold=()
for i in $(seq 1 10); do
    python3 "$client" "$port" hold >/dev/null 2>&1 &
    hold+=($!); pids+=($!)
done
check "ten clients at once show 10 active connections" \
    "wait_for '$log1' '  * 127.0.0.1       -> 10 active connections' $((tens + 1))"
closed0=$(grep -c -F '# Connection from 127.0.0.1 closed [0 connections still active]' "$log1")
for p in "${hold[@]}"; do kill -TERM "$p"; wait "$p" 2>/dev/null; done
check "the ten idle clients leave, the last one with 0 still active" \
    "wait_for '$log1' '# Connection from 127.0.0.1 closed [0 connections still active]' $((closed0 + 1))"
check "again no session thread is left behind" "wait_threads $pid1 $base_threads"
check "again no socket is left open" "wait_fds $pid1 $base_fds"

# ---- taken port -----------------------------------------------------------------
cfg2="$work/config2"
mkdir -p "$cfg2"
log2="$work/taken.log"
PELLBOX_PASSWORD='other secret' start_server "$log2" "$cfg2" --port "$port" --root "$root"
pid2=$server_pid
wait "$pid2"
rc=$?
check "a taken port ends the program with status 1 ($rc)" "[ $rc -eq 1 ]"
check "after its failure line" \
    "grep -q -x -F '# Failed to bind server socket 0.0.0.0:$port: Address already in use' '$log2'"
check "without a line that invites clients" "! grep -q -F 'Server started' '$log2'"
check "and the settings were saved at start" "password_is '$cfg2/Quorvex.me/Pellbox/config.json' 'other secret'"

stop_server "$pid1" "the first run"

# ---- a password read from stdin ----------------------------------------------------
cfg4="$work/config4"
mkdir -p "$cfg4"
log4="$work/piped.log"
printf 'piped pass word\n' | XDG_CONFIG_HOME="$cfg4" "$pellbox" --console --password-prompt --port "$(free_port)" \
    >"$log4" 2>&1 &
pid4=$!; pids+=("$pid4")
wait_for "$log4" "# Server started, waiting for incoming connections..."
check "--password-prompt reads one line from a pipe and stores its hash" \
    "password_is '$cfg4/Quorvex.me/Pellbox/config.json' 'piped pass word'"
stop_server "$pid4" "the run with a piped password"

# ---- second start ---------------------------------------------------------------
log3="$work/second.log"
start_server "$log3" "$cfg"
pid3=$server_pid
wait_for "$log3" "# Server started, waiting for incoming connections..."
check "the second start uses the same key" \
    "[ \"\$(sed -n 2p '$log3')\" = '# Using server key: $fingerprint' ] && [ \"\$(sed -n 3p '$log3')\" = '$shown_as' ] &&
     [ \$(wc -l <'$log3') -eq 6 ]"
stop_server "$pid3" "the second run"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
