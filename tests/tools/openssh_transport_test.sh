#!/usr/bin/env bash
# Runs the OpenSSH client against the SSH engine (through the stdio driver as
# ProxyCommand) once per key exchange, host-key algorithm, cipher, MAC and with
# compression, and checks that each run reaches the service-accept step; then
# once with the client's default algorithms and the host key verified.
# Usage: openssh_transport_test.sh <path to ssh_stdio_driver>
set -u
driver="$1"
for tool in ssh ssh-keygen; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL $tool is not installed (Debian package openssh-client, which scripts/deps installs)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
runs=0
# run LABEL [--driver-args "ARGS"] [--expect TEXT] SSH-OPTIONS...
run() {
    local label="$1"; shift
    local dargs="" expect="SSH2_MSG_SERVICE_ACCEPT received"
    while [ $# -gt 0 ]; do
        case "$1" in
            --driver-args) dargs="$2"; shift 2 ;;
            --expect) expect="$2"; shift 2 ;;
            *) break ;;
        esac
    done
    runs=$((runs + 1))
    local log="$work/run$runs.log"
    # ssh keeps the first value given for an option: the run's own options go first.
    timeout 60 ssh -vvv -F /dev/null "$@" -o BatchMode=yes -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null \
        -o HostKeyAlgorithms=+ssh-rsa -o PubkeyAcceptedAlgorithms=+ssh-rsa \
        -o PreferredAuthentications=none -o ConnectTimeout=30 \
        -o "ProxyCommand=$driver --log $work/driver$runs.log $dargs" tester@transport-test true >"$log" 2>&1
    if grep -q "SSH2_MSG_SERVICE_ACCEPT received" "$log" && grep -q -- "$expect" "$log" &&
       ! grep -q "^error 10[56]" "$work/driver$runs.log" 2>/dev/null; then
        echo "ok   $label"
    else
        echo "FAIL $label"
        tail -25 "$log"
        [ -f "$work/driver$runs.log" ] && cat "$work/driver$runs.log"
        failures=$((failures + 1))
    fi
}

for kex in diffie-hellman-group-exchange-sha256 diffie-hellman-group-exchange-sha1 \
           diffie-hellman-group14-sha1 diffie-hellman-group1-sha1 \
           curve25519-sha256 curve25519-sha256@libssh.org ecdh-sha2-nistp256 ecdh-sha2-nistp384 \
           ecdh-sha2-nistp521 diffie-hellman-group16-sha512 diffie-hellman-group18-sha512 \
           diffie-hellman-group14-sha256; do
    run "kex $kex" --expect "kex: algorithm: $kex" -o "KexAlgorithms=$kex"
done
# The RSA host key signs with SHA-2 (RFC 8332) and, on request, with SHA-1.
for hk in rsa-sha2-512 rsa-sha2-256 ssh-rsa; do
    run "host key algorithm $hk" --expect "kex: host key algorithm: $hk" -o "HostKeyAlgorithms=$hk"
done
for cipher in chacha20-poly1305@openssh.com aes128-ctr aes192-ctr aes256-ctr \
              aes128-gcm@openssh.com aes256-gcm@openssh.com aes128-cbc aes192-cbc aes256-cbc 3des-cbc; do
    run "cipher $cipher" -o "Ciphers=$cipher"
done
for mac in hmac-sha1 hmac-sha1-96 hmac-md5 hmac-md5-96 hmac-sha2-256 hmac-sha2-512 \
           umac-64@openssh.com umac-128@openssh.com; do
    run "mac $mac" -o "Ciphers=aes128-ctr" -o "MACs=$mac"
done
run "compression zlib@openssh.com" -C
# Plain "zlib": compressed from the first packet after NEWKEYS in both directions.
run "compression zlib" --driver-args "--no-delayed-compression" --expect "Enabling compression at level" -C
# Delayed "zlib@openssh.com" after a (test-only) successful authentication: the
# client's next packets arrive compressed and are read (the channel request is then
# refused, as no connection layer runs in the driver).
run "compression zlib@openssh.com after authentication" --driver-args "--accept-none-auth" \
    --expect "Enabling compression at level" -C -o PreferredAuthentications=none
run "compression with gex-sha1 and cbc" -C -o KexAlgorithms=diffie-hellman-group-exchange-sha1 -o Ciphers=aes256-cbc

# Host keys of the other kinds the key storage serves.
run "host key ssh-dss" --driver-args "--key-type dsa" -o HostKeyAlgorithms=ssh-dss
for bits in 256 384 521; do
    run "host key ecdsa-sha2-nistp$bits" --driver-args "--key-type ecdsa$bits" -o "HostKeyAlgorithms=ecdsa-sha2-nistp$bits"
done
# A host key loaded from a PEM file made by ssh-keygen.
ssh-keygen -q -t rsa -b 2048 -m PEM -N "" -f "$work/hostkey" >/dev/null
run "host key from PEM file" --driver-args "--key $work/hostkey"
fp=$(ssh-keygen -l -E sha256 -f "$work/hostkey.pub" | awk '{print $2}')
grep -q "$fp" "$work/run$runs.log" && echo "ok   PEM host key fingerprint seen by the client" ||
    { echo "FAIL PEM host key fingerprint $fp not in the client log"; failures=$((failures + 1)); }

# A stock client with its default algorithms and a known_hosts file that holds
# the server's key: the key is verified (StrictHostKeyChecking=yes), the best
# methods are chosen, and the fingerprint the client shows is the key file's.
runs=$((runs + 1))
printf 'transport-test %s\n' "$(cut -d' ' -f1-2 "$work/hostkey.pub")" >"$work/known_hosts"
timeout 60 ssh -vvv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null \
    -o PreferredAuthentications=none -o ConnectTimeout=30 \
    -o "ProxyCommand=$driver --log $work/driver$runs.log --key $work/hostkey" tester@transport-test true \
    >"$work/run$runs.log" 2>&1
for want in "kex: algorithm: curve25519-sha256" "kex: host key algorithm: rsa-sha2-512" \
            "Server host key: ssh-rsa $fp" "Host 'transport-test' is known and matches the RSA host key" \
            "SSH2_MSG_EXT_INFO received" "SSH2_MSG_SERVICE_ACCEPT received"; do
    if grep -qF -- "$want" "$work/run$runs.log"; then
        echo "ok   default client: $want"
    else
        echo "FAIL default client: $want"
        tail -25 "$work/run$runs.log"
        failures=$((failures + 1))
    fi
done
# A known_hosts entry with another key makes the client refuse: the key really is checked.
ssh-keygen -q -t rsa -b 2048 -N "" -f "$work/otherkey" >/dev/null
printf 'transport-test %s\n' "$(cut -d' ' -f1-2 "$work/otherkey.pub")" >"$work/known_hosts"
runs=$((runs + 1))
timeout 60 ssh -v -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null \
    -o PreferredAuthentications=none -o ConnectTimeout=30 \
    -o "ProxyCommand=$driver --key $work/hostkey" tester@transport-test true >"$work/run$runs.log" 2>&1
if grep -q "REMOTE HOST IDENTIFICATION HAS CHANGED" "$work/run$runs.log" &&
   ! grep -q "SSH2_MSG_SERVICE_ACCEPT received" "$work/run$runs.log"; then
    echo "ok   default client refuses a different stored key"
else
    echo "FAIL default client did not refuse a different stored key"
    tail -15 "$work/run$runs.log"
    failures=$((failures + 1))
fi

echo "$runs runs, $failures failures"
[ "$failures" -eq 0 ]
