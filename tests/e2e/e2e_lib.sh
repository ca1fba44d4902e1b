# Helpers shared by the end-to-end scripts that drive real clients against the
# console program. Sourced, not run. The sourcing script sets `pellbox` (the
# program) and `work` (a fresh temporary folder it removes at exit).
#
# The server runs on a pseudo-terminal (e2e_server.py), so its log carries the
# colours of a terminal: NAME.raw keeps them, NAME.log holds the plain lines.
# With KEEP_WORK set in the environment the work folder stays after the run.

e2e_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The helpers use the standard library only; the system's interpreter starts
# fastest (a version manager's shim costs most of a second per call).
if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=python3; fi
failures=0
server_pids=()

ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then ok "$1"; else fail "$1"; return 1; fi; }

# need TOOL PACKAGE: a missing client fails the whole test with its Debian package.
need() {
    command -v "$1" >/dev/null ||
        { echo "FAIL $1 is not installed (Debian package $2, which scripts/deps installs)"; exit 1; }
}

free_port() {
    "$python" "$e2e_here/e2e_server.py" --free-port
}

# wait_for FILE TEXT [COUNT]: until FILE has COUNT lines containing TEXT (60 s at most).
wait_for() {
    local file="$1" text="$2" count="${3:-1}" i n
    for i in $(seq 1 600); do
        n=$(grep -c -F -- "$text" "$file" 2>/dev/null)
        [ "${n:-0}" -ge "$count" ] && return 0
        sleep 0.1
    done
    echo "  (waited in vain for $count x '$text' in $file)"
    return 1
}

# start_pellbox NAME ROOT PASSWORD [ARGS...]: a console server for user "u" on a
# free port, with settings in $work/NAME-config. Sets srv_pid, srv_port,
# srv_log (plain lines), srv_raw (with colours) and srv_cfg.
start_pellbox() {
    local name="$1" root="$2" password="$3"
    shift 3
    srv_port=$(free_port)
    srv_cfg="$work/$name-config"
    srv_log="$work/$name.log"
    srv_raw="$work/$name.raw"
    mkdir -p "$srv_cfg"
    PELLBOX_PASSWORD="$password" XDG_CONFIG_HOME="$srv_cfg" \
        "$python" "$e2e_here/e2e_server.py" "$srv_raw" "$srv_log" -- \
        "$pellbox" --console --port "$srv_port" --root "$root" --user u "$@" </dev/null &
    srv_pid=$!
    server_pids+=("$srv_pid")
    wait_for "$srv_log" "# Server started, waiting for incoming connections..." ||
        { cat "$srv_log"; echo "FAIL the server '$name' did not start"; exit 1; }
}

# stop_pellbox PID LOG LABEL: SIGTERM; the program ends with status 0 and its
# log holds no sanitizer report.
stop_pellbox() {
    local pid="$1" log="$2" label="$3" rc
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    check "$label stops on SIGTERM with status 0 ($rc)" "[ $rc -eq 0 ]"
    check "$label logged no sanitizer report" \
        "! grep -q -E 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' '$log'"
}

kill_servers() {
    local p
    for p in "${server_pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
}

# e2e_cleanup (the scripts' exit trap): kills what is left of the servers and
# removes the work folder, which stays for a look at the logs when KEEP_WORK is set.
e2e_cleanup() {
    kill_servers
    if [ -n "${KEEP_WORK:-}" ]; then echo "  (work folder kept: $work)"; else rm -rf "$work"; fi
}

# host_key_sha256 CONFIG-DIR: the stored host key's SHA-256 fingerprint ("SHA256:...").
host_key_sha256() {
    "$python" -c 'import json,sys; open(sys.argv[2],"w").write(json.load(open(sys.argv[1]))["ServerKey"].replace("\r\n","\n"))' \
        "$1/Quorvex.me/Pellbox/config.json" "$work/hostkey.pem"
    chmod 600 "$work/hostkey.pem"
    ssh-keygen -l -E sha256 -f "$work/hostkey.pem" | awk '{print $2}'
}

# log_mark LOG: the number of lines so far; later checks look only at newer lines.
log_mark() { wc -l <"$1"; }

# in_order LOG MARK LINE...: the lines after MARK hold each LINE exactly, in this
# order (other lines may come between them). Prints what is missing.
in_order() {
    "$python" - "$@" <<'PY'
import sys
log, mark, wanted = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
lines = open(log, encoding="utf-8", errors="replace").read().split("\n")[mark:]
i = 0
for w in wanted:
    while i < len(lines) and lines[i] != w:
        i += 1
    if i == len(lines):
        print("  (missing, or out of order: %r)" % w)
        sys.exit(1)
    i += 1
PY
}

# colour_is RAW LINE NAME: the first log line that is exactly LINE has colour
# NAME ("black", "request blue", "success green", "refusal orange").
colour_is() {
    "$python" - "$e2e_here" "$@" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import e2e_server
raw, line, want = sys.argv[2:5]
found = e2e_server.colour_of(raw, line)
if found != want:
    print("  (%r is %s, expected %s)" % (line, found, want))
    sys.exit(1)
PY
}

# next_close: waits until the server whose log is $log has logged one more
# closed connection (the count so far in $closed).
next_close() {
    closed=$((closed + 1))
    wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" "$closed"
}

# sftp_run LABEL [SFTP-OPTIONS...] <BATCH: OpenSSH sftp (password in SSHPASS)
# in batch mode in $local against the server on $port; output in
# $work/LABEL.out, status in sftp_rc. A batch line starting with "-" may fail
# without ending the batch.
sftp_run() {
    local label="$1"
    shift
    cat >"$work/$label.batch"
    (cd "$local" && timeout 300 sshpass -e sftp "${ssh_opts[@]}" -o LogLevel=ERROR "$@" -b "$work/$label.batch" \
        -P "$port" u@127.0.0.1 >"$work/$label.out" 2>&1)
    sftp_rc=$?
    [ $sftp_rc -eq 0 ] || tail -5 "$work/$label.out" | sed 's/^/  | /'
    next_close
}
# output_of LABEL: what the client printed, without the echoed batch lines.
output_of() { grep -v '^sftp> ' "$work/$1.out"; }

# Options of every OpenSSH client run: no user configuration, no stored host
# keys, the server's "ssh-rsa" host key, password only.
ssh_opts=(-F /dev/null -o HostKeyAlgorithms=+ssh-rsa -o StrictHostKeyChecking=no
          -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null
          -o PubkeyAuthentication=no -o KbdInteractiveAuthentication=no -o BatchMode=no
          -o ConnectTimeout=30)
