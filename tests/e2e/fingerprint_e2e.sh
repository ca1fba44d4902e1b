#!/usr/bin/env bash
# The host key as clients show it, against the console program: the log line
# after the SHA-1 one and the start lines give the SHA-256 form that
# ssh-keygen -lf computes from the stored key and that OpenSSH's ssh -v prints
# on connecting, and the MD5 form that both give with the MD5 hash chosen; the
# start lines name the port and this machine's addresses. A second start with
# the stored key shows the same.
# Usage: fingerprint_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need ssh openssh-client
need ssh-keygen openssh-client

mkdir -p "$work/root"

# shown LOG PREFIX: the rest of the first line of LOG that begins with PREFIX.
shown() { grep -m1 -F -- "$2" "$1" | cut -c $((${#2} + 1))-; }

# ssh_host_key PORT HASH: the host key as "ssh -v" prints it on connecting,
# with FingerprintHash HASH (no login is tried).
ssh_host_key() {
    ssh -F /dev/null -v -o FingerprintHash="$2" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes -o PasswordAuthentication=no \
        -o PubkeyAuthentication=no -o KbdInteractiveAuthentication=no -o ConnectTimeout=30 \
        -p "$1" u@127.0.0.1 true </dev/null 2>&1 | tr -d '\r' |
        sed -n 's/^debug1: Server host key: [^ ]* \([^ ]*\)$/\1/p' | head -n1
}

# fingerprints_shown SHA1-PREFIX: the checks of one start (srv_log, srv_port, srv_cfg).
fingerprints_shown() {
    local prefix="$1" log="$srv_log" port="$srv_port" sha256 md5 line at
    wait_for "$log" "# The server key as clients show it: " || { cat "$log"; exit 1; }
    sha256=$(host_key_sha256 "$srv_cfg")
    md5=$(ssh-keygen -l -E md5 -f "$work/hostkey.pem" | awk '{print $2}')
    check "ssh-keygen -lf reads the stored key: $sha256, $md5" "[[ '$sha256' == SHA256:* && '$md5' == MD5:* ]]"

    line=$(grep -A1 -F -- "$prefix" "$log" | sed -n 2p)
    check "the line after '$prefix...' gives both forms of ssh-keygen" \
        "[ \"\$line\" = '# Clients show the server key as $sha256 (older ones as $md5)' ]"
    check "... in black" "colour_is '$srv_raw' \"\$line\" black"
    check "the SHA-1 line is still there: 20 hex pairs" \
        "shown '$log' '$prefix' | grep -q -x -E '([0-9a-f]{2}:){19}[0-9a-f]{2}'"

    check "the start lines follow the start line" \
        "grep -A1 -F '# Server started, waiting for incoming connections...' '$log' | sed -n 2p |
         grep -q -F '# Clients connect to port $port at '"
    check "... and give the SHA-256 form" "[ \"\$(shown '$log' '# The server key as clients show it: ')\" = '$sha256' ]"
    at=$(shown "$log" "# Clients connect to port $port at ")
    check "... the port and this machine's IPv4 addresses, loopback last: $at" \
        "[[ '$at' =~ ^([0-9.]+,\ )*127\.0\.0\.1$ ]]"
    check "... each of which belongs to this machine" "$python - '$at' <<'PY'
import socket, sys
for address in sys.argv[1].split(', '):
    s = socket.socket()
    s.bind((address, 0))  # fails for an address of another machine
    s.close()
PY"

    check "ssh -v prints the same SHA-256 form on connecting" "[ \"\$(ssh_host_key $port sha256)\" = '$sha256' ]"
    check "ssh -v with the MD5 hash prints the MD5 form" "[ \"\$(ssh_host_key $port md5)\" = '$md5' ]"
    shown_sha256=$sha256
}

echo "---- first start: the key is made"
start_pellbox fingerprint "$work/root" "finger print 7"
fingerprints_shown "# Key generated and saved: "
first=$shown_sha256
stop_pellbox "$srv_pid" "$srv_log" "the first start"

echo "---- second start: the stored key"
rm -f "$srv_log" "$srv_raw"  # the same settings folder, a fresh log
start_pellbox fingerprint "$work/root" "finger print 7"
fingerprints_shown "# Using server key: "
check "the second start shows the first one's key" "[ '$shown_sha256' = '$first' ]"
stop_pellbox "$srv_pid" "$srv_log" "the second start"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
