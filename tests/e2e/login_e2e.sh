#!/usr/bin/env bash
# Logins and channel requests of real clients against the console program, with
# the log lines (text, order and colour) each one leaves: OpenSSH and PuTTY's
# plink log in and get the "sftp" subsystem (an SFTP INIT is answered with
# VERSION); a wrong password, a command, a shell, a local and a remote port
# forwarding are refused; six wrong passwords on one connection end it; a stock
# OpenSSH sftp with its default algorithms verifies the host key and logs in.
# Usage: login_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need ssh openssh-client
need ssh-keygen openssh-client
need sshpass sshpass
need plink putty-tools

password='open sesame 42'
mkdir -p "$work/root"
echo "served" >"$work/root/file.txt"
start_pellbox login "$work/root" "$password"
pid=$srv_pid port=$srv_port log=$srv_log raw=$srv_raw
fingerprint=$(host_key_sha256 "$srv_cfg")

# An askpass program that answers every prompt with the text of $work/answer.
printf '#!/bin/sh\ncat "%s/answer"\n' "$work" >"$work/askpass"
chmod +x "$work/askpass"
askpass() {  # askpass PASSWORD COMMAND...
    printf '%s\n' "$1" >"$work/answer"
    shift
    SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY= "$@"
}
# sftp_init: the client's SSH_FXP_INIT for version 3.
sftp_init() { printf '\000\000\000\005\001\000\000\000\003'; }
# is_version3 FILE: FILE begins with an SSH_FXP_VERSION packet for version 3.
is_version3() { [ "$(head -c 9 "$1" | od -An -tx1 | tr -d ' \n' | cut -c 9-)" = 0200000003 ]; }

# ---- OpenSSH: the right password, the "sftp" subsystem -------------------------------
mark=$(log_mark "$log")
sftp_init | askpass "$password" timeout 60 ssh "${ssh_opts[@]}" -o LogLevel=VERBOSE -p "$port" u@127.0.0.1 -s sftp \
    >"$work/subsystem.out" 2>"$work/subsystem.err"
rc=$?
# (The server reports no exit status for the subsystem, so ssh itself ends with 255.)
check "OpenSSH logs in with the password from SSH_ASKPASS and ends by itself ($rc)" \
    "[ $rc -ne 124 ] && ! grep -q -i 'denied' '$work/subsystem.err'"
check "the client shows the banner" "grep -q 'Quorvex.me Pellbox!' '$work/subsystem.err'"
check "the banner ends its own line (the client prints it as it comes)" \
    "tr -d '\\r' <'$work/subsystem.err' | grep -q -x 'Quorvex.me Pellbox!' &&
     grep -q '^Authenticated to 127.0.0.1' '$work/subsystem.err'"
check "the subsystem answers the client's SFTP INIT with VERSION 3" "is_version3 '$work/subsystem.out'"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 1
check "the log shows the attempt, the login, the banner and the subsystem in order" \
    "in_order '$log' $mark '# Incoming connection from: 127.0.0.1' '# Key exchange initiated:' \
        '> Authentication request: u [Password]' '< u can proceed and try to authenticate' \
        '> Password authentication for user: u' '< u has successfully logged in' \
        '> Client/server mutual identification' '< Sending banner \"Quorvex.me Pellbox!\"' \
        '> Subsystem requested: sftp' '< Client request to open SFTP will be granted' \
        '# Connection from 127.0.0.1 closed [0 connections still active]'"
check "the client's software is named" "sed -n '$((mark + 1)),\$p' '$log' | grep -q '^# Client software declares to be: OpenSSH_'"
for row in "> Authentication request: u [Password]|request blue" \
           "< u can proceed and try to authenticate|success green" \
           "> Password authentication for user: u|request blue" \
           "< u has successfully logged in|success green" \
           "> Client/server mutual identification|request blue" \
           "< Sending banner \"Quorvex.me Pellbox!\"|success green" \
           "> Subsystem requested: sftp|request blue" \
           "< Client request to open SFTP will be granted|success green" \
           "# Incoming connection from: 127.0.0.1|black"; do
    line=${row%|*} colour=${row##*|}
    check "'$line' is $colour" "colour_is '$raw' \"\$line\" '$colour'"
done
check "the password appears nowhere in the log" "! grep -q -F '$password' '$raw'"

# ---- a wrong password -----------------------------------------------------------------
mark=$(log_mark "$log")
SSHPASS='wrong password' timeout 60 sshpass -e ssh "${ssh_opts[@]}" -o NumberOfPasswordPrompts=1 -p "$port" \
    u@127.0.0.1 -s sftp </dev/null >/dev/null 2>"$work/wrong.err"
rc=$?
check "a wrong password is refused ($rc)" "[ $rc -eq 255 ] && grep -q 'Permission denied' '$work/wrong.err'"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 2
check "and logged as rejected, without a login" \
    "in_order '$log' $mark '> Authentication request: u [Password]' '> Password authentication for user: u' \
        '< u login rejected, wrong password' '# Connection from 127.0.0.1 closed [0 connections still active]' &&
     ! sed -n '$((mark + 1)),\$p' '$log' | grep -q 'has successfully logged in'"
check "the rejection is refusal orange" "colour_is '$raw' '< u login rejected, wrong password' 'refusal orange'"

# ---- a command and a shell --------------------------------------------------------------
export SSHPASS="$password"
mark=$(log_mark "$log")
timeout 60 sshpass -e ssh "${ssh_opts[@]}" -p "$port" u@127.0.0.1 ls </dev/null >"$work/exec.out" 2>"$work/exec.err"
rc=$?
check "a command (exec) is refused ($rc)" \
    "[ $rc -ne 0 ] && [ $rc -ne 124 ] && grep -q 'exec request failed' '$work/exec.err' && [ ! -s '$work/exec.out' ]"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 3
check "and logged with the command text" \
    "in_order '$log' $mark '< u has successfully logged in' '> Command requested: ls' \
        '< Quorvex.me Pellbox! does not support running commands'"
check "the refusal is refusal orange" \
    "colour_is '$raw' '< Quorvex.me Pellbox! does not support running commands' 'refusal orange'"

mark=$(log_mark "$log")
timeout 60 sshpass -e ssh "${ssh_opts[@]}" -tt -p "$port" u@127.0.0.1 </dev/null >"$work/shell.out" 2>"$work/shell.err"
rc=$?
check "a shell (-tt) is refused ($rc)" \
    "[ $rc -ne 0 ] && [ $rc -ne 124 ] && grep -q 'shell request failed' '$work/shell.err'"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 4
check "and logged" \
    "in_order '$log' $mark '< u has successfully logged in' '> Shell access requested' \
        '< Quorvex.me Pellbox! does not support opening a shell'"
check "the refusal is refusal orange" \
    "colour_is '$raw' '< Quorvex.me Pellbox! does not support opening a shell' 'refusal orange'"

# ---- a local forwarding (direct-tcpip) ------------------------------------------------------
lport=$(free_port)
mark=$(log_mark "$log")
sshpass -e ssh "${ssh_opts[@]}" -o LogLevel=INFO -N -L "127.0.0.1:$lport:127.0.0.1:22" -p "$port" u@127.0.0.1 \
    </dev/null >/dev/null 2>"$work/local.err" &
fwd=$!
# Connect to the forwarded port once the client listens; the server refuses the
# channel and the client closes the connection without a byte.
"$python" - "$lport" >"$work/local.conn" 2>&1 <<'PY'
import socket, sys, time
end = time.time() + 60
while True:
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        if time.time() > end:
            raise
        time.sleep(0.1)
s.settimeout(60)
print("received %d bytes, then closed" % len(s.recv(100)))
PY
check "a connection through the local forwarding is closed without data" \
    "grep -q 'received 0 bytes, then closed' '$work/local.conn'"
wait_for "$work/local.err" "administratively prohibited"
check "the client reports the channel as administratively prohibited" \
    "grep -q 'open failed: administratively prohibited' '$work/local.err'"
kill -TERM "$fwd"
wait "$fwd" 2>/dev/null
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 5
check "and the log names the destination and refuses it" \
    "in_order '$log' $mark '< u has successfully logged in' '> Client forwarding requested: 127.0.0.1:22' \
        '< Quorvex.me Pellbox! does not support client forwarding'"
check "the refusal is refusal orange" \
    "colour_is '$raw' '< Quorvex.me Pellbox! does not support client forwarding' 'refusal orange'"

# ---- a remote forwarding (tcpip-forward) -------------------------------------------------
rport=$(free_port)
mark=$(log_mark "$log")
timeout 60 sshpass -e ssh "${ssh_opts[@]}" -N -o ExitOnForwardFailure=yes -R "127.0.0.1:$rport:127.0.0.1:22" \
    -p "$port" u@127.0.0.1 </dev/null >/dev/null 2>"$work/remote.err"
rc=$?
check "ssh -R with ExitOnForwardFailure ends by itself ($rc, 124 would be the time-out)" \
    "[ $rc -eq 255 ] && grep -q 'remote port forwarding failed for listen port $rport' '$work/remote.err'"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 6
check "and the log names the address and port and refuses them" \
    "in_order '$log' $mark '< u has successfully logged in' '> Server forwarding requested: 127.0.0.1:$rport' \
        '< Quorvex.me Pellbox! does not support server forwarding'"
check "the refusal is refusal orange" \
    "colour_is '$raw' '< Quorvex.me Pellbox! does not support server forwarding' 'refusal orange'"
check "no one listens on the port that was asked for" \
    "! $python -c 'import socket,sys; socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), 2)' $rport 2>/dev/null"

# ---- PuTTY plink -------------------------------------------------------------------------
mark=$(log_mark "$log")
sftp_init | timeout 60 plink -v -batch -noagent -hostkey "$fingerprint" -P "$port" -l u -pw "$password" \
    -s 127.0.0.1 sftp >"$work/plink.out" 2>"$work/plink.err"
rc=$?
check "plink logs in with -pw and the pinned host key ($rc)" "[ $rc -eq 0 ]"
check "plink receives the banner before the login" \
    "grep -A1 'Pre-authentication banner message from server' '$work/plink.err' | grep -q -F '| Quorvex.me Pellbox!'"
check "the subsystem answers plink's SFTP INIT with VERSION 3 (the reply outlives the client's end of file)" \
    "is_version3 '$work/plink.out'"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 7
check "the log shows PuTTY's login and the granted subsystem" \
    "in_order '$log' $mark '> Authentication request: u [Password]' '< u has successfully logged in' \
        '< Sending banner \"Quorvex.me Pellbox!\"' '> Subsystem requested: sftp' \
        '< Client request to open SFTP will be granted' &&
     sed -n '$((mark + 1)),\$p' '$log' | grep -q '^# Client software declares to be: PuTTY_'"

# ---- six wrong passwords on one connection ----------------------------------------------------
mark=$(log_mark "$log")
askpass 'not the password' timeout 120 ssh "${ssh_opts[@]}" -o LogLevel=INFO -o NumberOfPasswordPrompts=6 \
    -p "$port" u@127.0.0.1 -s sftp </dev/null >/dev/null 2>"$work/six.err"
rc=$?
check "the sixth wrong password ends the connection with reason 14 ($rc)" \
    "[ $rc -eq 255 ] && grep -q 'Received disconnect from 127.0.0.1 port $port:14: Too many authentication failures' '$work/six.err'"
check "after five refusals the client was allowed to retry" \
    "[ \$(grep -c 'Permission denied, please try again' '$work/six.err') -eq 5 ]"
wait_for "$log" "# Connection from 127.0.0.1 closed [0 connections still active]" 8
check "the log shows six rejected passwords, then the limit, then the close" \
    "[ \$(sed -n '$((mark + 1)),\$p' '$log' | grep -c -x -F '< u login rejected, wrong password') -eq 6 ] &&
     in_order '$log' $mark '< u login rejected, wrong password' '< u login rejected, wrong password' \
        '< u login rejected, wrong password' '< u login rejected, wrong password' \
        '< u login rejected, wrong password' '< u login rejected, wrong password' \
        '# Too many authentication failures from 127.0.0.1, disconnecting' \
        '# Connection from 127.0.0.1 closed [0 connections still active]'"
check "the limit's line is refusal orange" \
    "colour_is '$raw' '# Too many authentication failures from 127.0.0.1, disconnecting' 'refusal orange'"

# ---- the end ------------------------------------------------------------------------------
check "every connection was closed and uncounted" \
    "[ \$(grep -c -x -F '# Connection from 127.0.0.1 closed [0 connections still active]' '$log') -eq 8 ]"

# ---- a stock OpenSSH client: default algorithms, the host key verified ------------------
# No algorithm options at all; known_hosts holds the stored key, so the client
# really checks it (StrictHostKeyChecking=yes). sftp -b implies BatchMode, which
# the earlier BatchMode=no overrides so that sshpass can give the password.
printf '[127.0.0.1]:%s %s\n' "$port" "$(ssh-keygen -y -f "$work/hostkey.pem")" >"$work/known_hosts"
printf 'pwd\nls\n' >"$work/stock.batch"
mark=$(log_mark "$log")
SSHPASS="$password" timeout 60 sshpass -e sftp -v -F /dev/null -o BatchMode=no \
    -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes \
    -o PubkeyAuthentication=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 \
    -P "$port" -b "$work/stock.batch" u@127.0.0.1 >"$work/stock.out" 2>"$work/stock.err"
rc=$?
check "a stock sftp with default algorithms logs in and runs its batch ($rc)" \
    "[ $rc -eq 0 ] && grep -q 'Remote working directory: /' '$work/stock.out' && grep -q 'file.txt' '$work/stock.out'" ||
    tail -20 "$work/stock.err"
check "it chooses curve25519-sha256" "grep -q -E 'kex: algorithm: curve25519-sha256\s*\$' '$work/stock.err'"
check "and the host key signature rsa-sha2-512" "grep -q -E 'kex: host key algorithm: rsa-sha2-512\s*\$' '$work/stock.err'"
check "the host key it shows has the stored key's fingerprint" \
    "grep -q -F 'Server host key: ssh-rsa $fingerprint' '$work/stock.err'"
check "and matches its known_hosts entry" "grep -q -F 'is known and matches the RSA host key' '$work/stock.err'"
check "the log shows the login" \
    "sed -n '$((mark + 1)),\$p' '$log' | grep -q -x -F '< u has successfully logged in'"
stop_pellbox "$pid" "$log" "the server"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
