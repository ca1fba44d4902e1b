#!/usr/bin/env bash
# Runs PuTTY's plink against the SSH engine (through the stdio driver as its
# local proxy command) for the ciphers OpenSSH no longer speaks: blowfish,
# arcfour, 3des-ctr, des, and once with plink's default settings. A run passes when plink has exchanged keys and read
# the encrypted refusal of its first authentication request.
# Usage: putty_transport_test.sh <path to ssh_stdio_driver>
set -u
driver="$1"
command -v plink >/dev/null ||
    { echo "FAIL plink is not installed (Debian package putty-tools, which scripts/deps installs)"; exit 1; }
command -v ssh-keygen >/dev/null ||
    { echo "FAIL ssh-keygen is not installed (Debian package openssh-client, which scripts/deps installs)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/.putty/sessions"
ssh-keygen -q -t rsa -b 2048 -m PEM -N "" -f "$work/hostkey" >/dev/null
fp=$(ssh-keygen -l -E sha256 -f "$work/hostkey.pub" | awk '{print $2}')

failures=0
runs=0
# run LABEL PUTTY-CIPHER-LIST EXPECTED-TEXT [DRIVER-ARGS]
# An empty cipher list leaves the session file empty: plink's own defaults.
run() {
    local label="$1" ciphers="$2" expect="$3" dargs="${4:-}"
    runs=$((runs + 1))
    if [ -n "$ciphers" ]; then
        printf 'Cipher=%s,WARN\nHostKey=rsa,WARN\nKEX=dh-gex-sha1,dh-group14-sha1,dh-group1-sha1,WARN\nSSH2DES=1\n' \
            "$ciphers" >"$work/.putty/sessions/run$runs"
    else
        : >"$work/.putty/sessions/run$runs"
    fi
    local log="$work/run$runs.log"
    HOME="$work" timeout 60 plink -v -batch -noagent -noshare -load "run$runs" \
        -proxycmd "$driver --key $work/hostkey --log $work/driver$runs.log $dargs" \
        -hostkey "$fp" -l tester transport-test true </dev/null >"$log" 2>&1
    # The engine's refusal of the first authentication request proves an encrypted answer was read.
    if grep -q -- "$expect" "$log" &&
       grep -qE "No supported authentication methods available|Server refused keyboard-interactive authentication|Access denied" "$log"; then
        echo "ok   $label"
    else
        echo "FAIL $label"
        tail -20 "$log"
        [ -f "$work/driver$runs.log" ] && grep -v kexinit "$work/driver$runs.log"
        failures=$((failures + 1))
    fi
}

run "blowfish-ctr" blowfish "Blowfish-256 SDCTR"
run "blowfish-cbc" blowfish "Blowfish-128 CBC" "--disable-cipher blowfish-ctr"
run "arcfour256" arcfour "Arcfour-256"
run "arcfour128" arcfour "Arcfour-128" "--disable-cipher arcfour256"
run "3des-ctr" 3des "triple-DES SDCTR"
run "3des-cbc" 3des "triple-DES CBC" "--disable-cipher 3des-ctr"
run "des-cbc" des "single-DES CBC"
run "aes256-ctr" aes "AES-256 SDCTR"
run "aes128-gcm@openssh.com" aesgcm "AES-128 GCM"
run "aes256-gcm@openssh.com" aesgcm "AES-256 GCM" "--disable-cipher aes128-gcm@openssh.com"
run "chacha20-poly1305@openssh.com" chacha20 "ChaCha20"
# plink's defaults: Curve25519 and the RSA key's SHA-512 signature (plink names
# the two it did not pick), host key checked against its fingerprint.
run "defaults: curve25519" "" "Doing ECDH key exchange with curve Curve25519"
run "defaults: rsa-sha2-512 host key" "" "Server also has rsa-sha2-256/ssh-rsa host keys"

echo "$runs runs, $failures failures"
[ "$failures" -eq 0 ]
