#!/usr/bin/env bash
# The SFTP extensions with real clients against the console program:
# - OpenSSH sftp's df and df -i (statvfs@openssh.com) report the root's
#   volume, and its cp (copy-data) copies on the server, with their log lines;
# - a read-only server still answers df, and refuses cp;
# - check-file over a huge sparse file, with twenty such requests queued
#   (OpenSSH ssh carries the raw SFTP packets): when the client leaves, the
#   hash in progress stops and no queued request is started; SIGTERM while a
#   hash runs ends the program with status 0 (its log is closed by then; the
#   bytes hashed are counted in tests/server/SftpLongRequestTest.cpp).
# Usage: sftp_extensions_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need sftp openssh-client
need ssh openssh-client
need sshpass sshpass

password='extensions e2e pass'
export SSHPASS="$password"
root="$work/root"
local="$work/local"
mkdir -p "$root" "$local"
sha() { sha256sum <"$1" | cut -d' ' -f1; }
same() { [ -f "$1" ] && [ -f "$2" ] && [ "$(sha "$1")" = "$(sha "$2")" ]; }

head -c 3000000 /dev/urandom >"$root/three MB.bin"
for i in $(seq 1 100); do echo "line $i"; done >"$root/lines.txt"
# 32 GiB that take no room: a hash of it runs far longer than any test.
truncate -s 32G "$root/sparse.bin"

start_pellbox ext "$root" "$password"
pid=$srv_pid port=$srv_port log=$srv_log
closed=0
next_close() {
    closed=$((closed + 1))
    wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" "$closed"
}
sftp_run() {  # sftp_run LABEL <BATCH: OpenSSH sftp in batch mode; output in $work/LABEL.out
    local label="$1"
    cat >"$work/$label.batch"
    (cd "$local" && timeout 300 sshpass -e sftp "${ssh_opts[@]}" -o LogLevel=ERROR -b "$work/$label.batch" \
        -P "$port" u@127.0.0.1 >"$work/$label.out" 2>&1)
    sftp_rc=$?
    [ $sftp_rc -eq 0 ] || tail -5 "$work/$label.out" | sed 's/^/  | /'
    next_close
}

# ---- df: statvfs@openssh.com ------------------------------------------------------------------
mark=$(log_mark "$log")
sftp_run df <<'EOF'
df
df -i
EOF
check "sftp's df and df -i succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
# What OpenSSH's df prints, computed here from the same volume.
read -r size_kib inodes <<<"$("$python" -c 'import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_frsize*s.f_blocks//1024, s.f_files)' "$root")"
check "df shows the size of the root's volume ($size_kib KiB)" \
    "grep -A1 -E '^ +Size +Used +Avail' '$work/df.out' | tail -1 | awk '{print \$1}' | grep -q -x '$size_kib'"
check "df -i shows its file entries ($inodes)" \
    "grep -A1 -E '^ +Inodes +Used +Avail' '$work/df.out' | tail -1 | awk '{print \$1}' | grep -q -x '$inodes'"
check "each df is logged as a StatVFS request with its answer" \
    "[ \$(sed -n '$((mark + 1)),\$p' '$log' | grep -c -E '^> \\[[A-Z2-7]{26}\\] Client issued a StatVFS request\$') -eq 2 ] &&
     [ \$(sed -n '$((mark + 1)),\$p' '$log' | grep -c -E '^< \\[[A-Z2-7]{26}\\] Sending file system information: [0-9]+ of [0-9]+ bytes free\$') -eq 2 ]"

# ---- cp: copy-data ------------------------------------------------------------------------------
if grep -q -a 'copy-data' "$(command -v sftp)"; then
    mark=$(log_mark "$log")
    sftp_run cp <<'EOF'
cp "three MB.bin" "copy of three MB.bin"
cp lines.txt sub-copy.txt
-cp missing.txt nothing.txt
EOF
    check "sftp's cp succeeds ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
    check "cp copies 3 MB on the server" "same '$root/three MB.bin' '$root/copy of three MB.bin'"
    check "cp copies a text file" "same '$root/lines.txt' '$root/sub-copy.txt'"
    check "cp of a missing file makes nothing" "[ ! -e '$root/nothing.txt' ]"
    check "cp is logged with both files and the bytes copied" \
        "in_order '$log' $mark \
            \"> [\$(sed -n '$((mark + 1)),\$p' '$log' | grep -o -m1 -E '[A-Z2-7]{26}')] Client requested to copy data: $root/three MB.bin -> $root/copy of three MB.bin\" \
            \"< [\$(sed -n '$((mark + 1)),\$p' '$log' | grep -o -m1 -E '[A-Z2-7]{26}')] Data copied: 3000000 bytes to $root/copy of three MB.bin\""
else
    fail "this OpenSSH sftp has no cp (copy-data needs OpenSSH 9.0 or later)"
fi

# ---- check-file: the client leaves while a hash runs ---------------------------------------------
printf '#!/bin/sh\necho "%s"\n' "$password" >"$work/askpass"
chmod +x "$work/askpass"
# raw_hashes LABEL: logs in with OpenSSH ssh, opens the sftp subsystem and queues
# twenty check-file-name requests, each for 1 GiB of the sparse file; then
# waits until the server logs the first of them, and leaves the ssh client
# running (its pid in $work/LABEL.pid).
raw_hashes() {
    SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY= "$python" - "$work/$1" "$log" \
        ssh "${ssh_opts[@]}" -o LogLevel=ERROR -p "$port" u@127.0.0.1 -s sftp <<'PY'
import os, struct, subprocess, sys, time
base, log, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
def string(b):
    return struct.pack(">I", len(b)) + b
def packet(body):
    return struct.pack(">I", len(body)) + body
marker = "Hash (md5) requested on file: /sparse.bin"
before = open(log, errors="replace").read().count(marker)
out = open(base + ".out", "wb")
p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=open(base + ".err", "wb"))
open(base + ".pid", "w").write(str(p.pid))
p.stdin.write(packet(b"\x01" + struct.pack(">I", 3)))
gib = 1 << 30
for i in range(20):
    fields = string(b"/sparse.bin") + string(b"md5") + struct.pack(">QQI", i * gib, gib, 0)
    p.stdin.write(packet(b"\xc8" + struct.pack(">I", i + 1) + string(b"check-file-name") + fields))
p.stdin.flush()
for _ in range(1200):
    if open(log, errors="replace").read().count(marker) > before:
        sys.exit(0)
    time.sleep(0.05)
print("  (the server never logged the first hash request)")
sys.exit(1)
PY
}
count_in() { sed -n "$(($2 + 1)),\$p" "$1" | grep -c -F -- "$3"; }

mark=$(log_mark "$log")
raw_hashes leave
check "twenty queued check-file requests reach the server" "[ $? -eq 0 ]"
kill -KILL "$(cat "$work/leave.pid")"
next_close
hashes=$(count_in "$log" "$mark" "Hash (md5) requested on file: /sparse.bin")
stopped=$(count_in "$log" "$mark" "Error: Stopped: the session is ending")
check "the hash in progress stops when the client leaves ($stopped stopped)" "[ $stopped -eq 1 ]"
check "no queued request starts after the client left ($hashes of 20 started)" "[ $hashes -le 2 ]"
first_line() { sed -n "$(($2 + 1)),\$p" "$1" | grep -n -F -m1 -- "$3" | cut -d: -f1; }
check "the hash stops before the session ends" \
    "[ \"\$(first_line '$log' $mark 'Error: Stopped: the session is ending')\" -lt \"\$(first_line '$log' $mark '# Client session terminated')\" ]"

# ---- check-file: the server is told to stop while a hash runs -------------------------------------
raw_hashes stop
check "a second client queues its hashes" "[ $? -eq 0 ]"
stop_pellbox "$pid" "$log" "the server hashing a sparse file"
kill -KILL "$(cat "$work/stop.pid")" 2>/dev/null

# ---- read-only: df answers, cp is refused ---------------------------------------------------------
start_pellbox readonly "$root" "$password" --read-only
pid=$srv_pid port=$srv_port log=$srv_log
closed=0
sftp_run rodf <<'EOF'
df
-cp lines.txt refused-copy.txt
EOF
check "a read-only server answers df ($sftp_rc)" "[ $sftp_rc -eq 0 ] && grep -q -E '^ +Size +Used +Avail' '$work/rodf.out'"
check "a read-only server refuses cp" "grep -q 'Permission denied' '$work/rodf.out' && [ ! -e '$root/refused-copy.txt' ]"
stop_pellbox "$pid" "$log" "the read-only server"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
