#!/usr/bin/env bash
# Public-key login against the console program with real clients: OpenSSH sftp
# -i with ed25519, ecdsa-nistp256 and RSA keys from ssh-keygen (RSA signed as
# rsa-sha2-512, rsa-sha2-256 and ssh-rsa), PuTTY psftp -i with puttygen keys,
# paramiko with an Ed25519 key; a key not in the list is refused; the lines of
# the --authorized-keys file that cannot be used are reported and skipped; the
# log lines with the key's fingerprint and comment in the password lines'
# colours; the methods offered with keys ("publickey,password") and without
# them ("password", as before keys existed).
# Usage: pubkey_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need ssh openssh-client
need sftp openssh-client
need ssh-keygen openssh-client
need psftp putty-tools
need puttygen putty-tools

password='a password nobody types here 7'
mkdir -p "$work/root" "$work/keys" "$work/local"
echo "served by key" >"$work/root/file.txt"

# ---- keys and the authorized keys file -------------------------------------------------------
keys="$work/keys"
ssh-keygen -q -t ed25519 -N '' -C 'anna@laptop' -f "$keys/ed25519" &&
    ssh-keygen -q -t ecdsa -b 256 -N '' -C 'ecdsa key' -f "$keys/ecdsa" &&
    ssh-keygen -q -t rsa -b 2048 -N '' -C 'rsa key' -f "$keys/rsa" &&
    ssh-keygen -q -t ed25519 -N '' -C 'stranger' -f "$keys/stranger" &&
    ssh-keygen -q -t ed25519 -N '' -C 'paramiko key' -f "$keys/paramiko" ||
    { echo "FAIL ssh-keygen could not make the keys"; exit 1; }
: >"$keys/empty"
puttygen -q -t ecdsa -b 384 -C 'putty ecdsa' --new-passphrase "$keys/empty" -o "$keys/putty-ecdsa.ppk" &&
    puttygen -q -t rsa -b 2048 -C 'putty rsa' --new-passphrase "$keys/empty" -o "$keys/putty-rsa.ppk" &&
    puttygen "$keys/putty-ecdsa.ppk" -O public-openssh -o "$keys/putty-ecdsa.pub" &&
    puttygen "$keys/putty-rsa.ppk" -O public-openssh -o "$keys/putty-rsa.pub" ||
    { echo "FAIL puttygen could not make the keys"; exit 1; }
fp() { ssh-keygen -l -E sha256 -f "$1" | awk '{print $2}'; }

data_of() { awk '{print $2}' "$1"; }
{
    echo "# keys that may log in as u"
    echo
    cat "$keys/ed25519.pub"
    echo "no-pty,from=\"127.0.0.1\" $(cat "$keys/stranger.pub")"   # line 4: options
    cat "$keys/ecdsa.pub"
    echo "ssh-ed25519 $(data_of "$keys/ed25519.pub" | cut -c 1-40)"  # line 6: cut short
    cat "$keys/rsa.pub"
    echo "ssh-dss AAAAB3NzaC1kc3MAAACBAJUq dsa"                       # line 8: type not supported
    cat "$keys/putty-ecdsa.pub" "$keys/putty-rsa.pub" "$keys/paramiko.pub"
} >"$work/authorized_keys"

start_pellbox keys "$work/root" "$password" --authorized-keys "$work/authorized_keys"
pid=$srv_pid port=$srv_port log=$srv_log raw=$srv_raw cfg=$srv_cfg
fingerprint=$(host_key_sha256 "$cfg")
closed=0

check "the line with options is reported and skipped" \
    "grep -q -F '# Authorized keys, line 4: options before the key type (\"no-pty,from=\"127.0.0.1\"\") are not supported; remove them to use this key; the line is skipped' '$log'"
check "the line cut short is reported and skipped" \
    "grep -q -F '# Authorized keys, line 6: the key data is not a valid ssh-ed25519 key; the line is skipped' '$log'"
check "the DSA line is reported and skipped" \
    "grep -q -F '# Authorized keys, line 8: the key type \"ssh-dss\" is not supported; the line is skipped' '$log'"
check "the report is refusal orange" \
    "colour_is '$raw' '# Authorized keys, line 8: the key type \"ssh-dss\" is not supported; the line is skipped' 'refusal orange'"
check "the other six keys are taken" "grep -q -x -F '# Public-key login: 6 authorized keys for u' '$log'"
check "the settings file stores the list as given" \
    "'$python' -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))[\"AuthorizedKeys\"] != open(sys.argv[2]).read())' \
        '$cfg/Quorvex.me/Pellbox/config.json' '$work/authorized_keys'"

# Options of the key logins: no user configuration, no agent, only the key given.
key_opts=(-F /dev/null -o HostKeyAlgorithms=+ssh-rsa -o StrictHostKeyChecking=no
          -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null -o IdentityAgent=none
          -o IdentitiesOnly=yes -o PubkeyAuthentication=yes -o PasswordAuthentication=no
          -o KbdInteractiveAuthentication=no -o BatchMode=yes -o ConnectTimeout=30)

# key_sftp LABEL KEY [OPTIONS...]: OpenSSH sftp logs in with KEY, puts a file and
# gets one; output in $work/LABEL.out, status in key_rc.
key_sftp() {
    local label="$1" key="$2"
    shift 2
    head -c 20000 /dev/urandom >"$work/local/$label.up"
    printf 'put %s.up\nget file.txt %s.got\n' "$label" "$label" >"$work/$label.batch"
    (cd "$work/local" && timeout 120 sftp "${key_opts[@]}" -o LogLevel=ERROR "$@" -i "$key" \
        -b "$work/$label.batch" -P "$port" u@127.0.0.1 >"$work/$label.out" 2>&1)
    key_rc=$?
    [ $key_rc -eq 0 ] || tail -5 "$work/$label.out" | sed 's/^/  | /'
    next_close
}

# logged_in_with LABEL MARK FINGERPRINT COMMENT: the log after MARK shows the
# key's question, its acceptance, the signed request and the login.
logged_in_with() {
    local label="$1" mark="$2" fpr="$3" comment="$4"
    check "$label: the log shows the key's question and its login in order" \
        "in_order '$log' $mark '> Authentication request: u [PublicKey]' '< u can proceed and try to authenticate' \
            '> Public key query for user: u, public key $fpr ($comment)' \
            '< u may use this key; its signature is asked for' \
            '> Public key authentication for user: u, public key $fpr ($comment)' \
            '< u has successfully logged in' '> Subsystem requested: sftp'"
}

# ---- OpenSSH sftp -i ---------------------------------------------------------------------------
for row in "ed25519|ed25519|anna@laptop|" "ecdsa|ecdsa|ecdsa key|" "rsa|rsa|rsa key|" \
           "rsa-sha2-256|rsa|rsa key|-o PubkeyAcceptedAlgorithms=rsa-sha2-256" \
           "ssh-rsa|rsa|rsa key|-o PubkeyAcceptedAlgorithms=+ssh-rsa -o PubkeyAcceptedAlgorithms=ssh-rsa"; do
    IFS='|' read -r label key comment extra <<<"$row"
    mark=$(log_mark "$log")
    # shellcheck disable=SC2086
    key_sftp "openssh-$label" "$keys/$key" $extra
    check "OpenSSH sftp -i logs in with the $label key and transfers ($key_rc)" \
        "[ $key_rc -eq 0 ] && cmp -s '$work/local/openssh-$label.up' '$work/root/openssh-$label.up' &&
         cmp -s '$work/local/openssh-$label.got' '$work/root/file.txt'"
    logged_in_with "OpenSSH $label" "$mark" "$(fp "$keys/$key.pub")" "$comment"
done
ed_fp=$(fp "$keys/ed25519.pub")
for row in "> Public key authentication for user: u, public key $ed_fp (anna@laptop)|request blue" \
           "< u may use this key; its signature is asked for|success green" \
           "< u has successfully logged in|success green"; do
    line=${row%|*} colour=${row##*|}
    check "'$line' is $colour" "colour_is '$raw' \"\$line\" '$colour'"
done

# ---- a key that is not in the list --------------------------------------------------------------
mark=$(log_mark "$log")
timeout 60 ssh "${key_opts[@]}" -v -i "$keys/stranger" -p "$port" u@127.0.0.1 -s sftp </dev/null \
    >/dev/null 2>"$work/stranger.err"
rc=$?
next_close
check "a key not in the list is refused ($rc)" "[ $rc -eq 255 ] && grep -q 'Permission denied (publickey,password)' '$work/stranger.err'"
check "with keys in the list the server offers publickey,password" \
    "grep -q 'Authentications that can continue: publickey,password' '$work/stranger.err'"
stranger_fp=$(fp "$keys/stranger.pub")
check "the refusal is logged with the key's fingerprint" \
    "in_order '$log' $mark '> Public key query for user: u, public key $stranger_fp' '< Not an authorized key for u'"
check "the refusal is refusal orange" "colour_is '$raw' '< Not an authorized key for u' 'refusal orange'"
check "the key's question costs no penalty line" "! sed -n '$((mark + 1)),\$p' '$log' | grep -q 'blocked for'"

# The password still logs in while keys are set.
mark=$(log_mark "$log")
printf 'ls\n' | (cd "$work/local" && SSHPASS="$password" timeout 60 sshpass -e sftp "${ssh_opts[@]}" -o LogLevel=ERROR \
    -b - -P "$port" u@127.0.0.1 >"$work/password.out" 2>&1)
rc=$?
next_close
check "the password still logs in next to the keys ($rc)" \
    "[ $rc -eq 0 ] && in_order '$log' $mark '> Password authentication for user: u' '< u has successfully logged in'"

# ---- PuTTY psftp -i ------------------------------------------------------------------------------
for row in "putty-ecdsa|putty ecdsa" "putty-rsa|putty rsa"; do
    label=${row%|*} comment=${row#*|}
    printf 'get file.txt %s.got\nls\n' "$label" >"$work/$label.batch"
    mark=$(log_mark "$log")
    (cd "$work/local" && timeout 120 psftp -batch -noagent -hostkey "$fingerprint" -i "$keys/$label.ppk" \
        -P "$port" -b "$work/$label.batch" u@127.0.0.1 >"$work/$label.out" 2>&1)
    rc=$?
    next_close
    [ $rc -eq 0 ] || tail -5 "$work/$label.out" | sed 's/^/  | /'
    check "psftp -i logs in with the puttygen key $label ($rc)" \
        "[ $rc -eq 0 ] && cmp -s '$work/local/$label.got' '$work/root/file.txt'"
    logged_in_with "psftp $label" "$mark" "$(fp "$keys/$label.pub")" "$comment"
done

# ---- paramiko with an Ed25519 key -----------------------------------------------------------------
mark=$(log_mark "$log")
"$python" - "$port" "$keys/paramiko" "$keys/stranger" >"$work/paramiko.out" 2>&1 <<'PY'
import sys, paramiko
port, good, bad = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def connect(path):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=30)
    try:
        t.auth_publickey("u", paramiko.Ed25519Key.from_private_key_file(path))
    except paramiko.AuthenticationException:
        t.close()
        return None
    return t
t = connect(good)
assert t is not None, "the Ed25519 key was refused"
sftp = paramiko.SFTPClient.from_transport(t)
assert sftp.open("file.txt").read() == b"served by key\n"
sftp.close()
t.close()
assert connect(bad) is None, "a key not in the list logged in"
print("paramiko ok")
PY
rc=$?
# (Its two connections may close in either order: the last close leaves none.)
next_close
check "paramiko logs in with an Ed25519 key and is refused with another ($rc)" \
    "[ $rc -eq 0 ] && grep -q 'paramiko ok' '$work/paramiko.out'" || sed 's/^/  | /' "$work/paramiko.out"
# paramiko signs at once, without asking first.
check "paramiko's signed request and login are logged" \
    "in_order '$log' $mark '> Public key authentication for user: u, public key $(fp "$keys/paramiko.pub") (paramiko key)' \
        '< u has successfully logged in' \
        '> Public key authentication for user: u, public key $stranger_fp' '< u login rejected, not an authorized key'"
check "the signed refusal is refusal orange" "colour_is '$raw' '< u login rejected, not an authorized key' 'refusal orange'"
check "no key comment or key data leaks into lines it does not belong to" \
    "! grep -q -F \"\$(data_of '$keys/ed25519.pub')\" '$log'"
stop_pellbox "$pid" "$log" "the server with keys"

# ---- without keys: the methods of before --------------------------------------------------------
start_pellbox nokeys "$work/root" "$password"
port=$srv_port log=$srv_log closed=0
timeout 60 ssh "${key_opts[@]}" -v -i "$keys/ed25519" -p "$port" u@127.0.0.1 -s sftp </dev/null \
    >/dev/null 2>"$work/nokeys.err"
rc=$?
next_close
check "without keys the server offers only password, as before ($rc)" \
    "[ $rc -eq 255 ] && tr -d '\\r' <'$work/nokeys.err' | grep -q -x 'debug1: Authentications that can continue: password' &&
     ! grep -q 'publickey' <(grep 'Authentications that can continue' '$work/nokeys.err')"
check "and logs no key lines" "! grep -q -e 'Public key' -e 'Authorized keys' '$log'"
check "and stores no list" "! grep -q AuthorizedKeys '$srv_cfg/Quorvex.me/Pellbox/config.json'"
stop_pellbox "$srv_pid" "$log" "the server without keys"

[ "$failures" -eq 0 ] && echo "all passed" || { echo "$failures failed"; exit 1; }
