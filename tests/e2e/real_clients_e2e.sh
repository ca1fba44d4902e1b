#!/usr/bin/env bash
# Clients as a new user would run them against the console program, with
# their defaults:
# - mc: Midnight Commander copies a file to the server and one back through
#   its sftp VFS (libssh2), driven in tmux: the user types `cd sftp://...`,
#   answers the password prompt, marks a file and presses F5;
# - perl: Net::SFTP::Foreign's put and get with their defaults (which copy
#   the permissions and times through the open handle);
# - openssh: OpenSSH's put -p and scp -p keep modification times, rename onto
#   an existing name replaces it, df and df -h show the root folder's file system;
# - node: ssh2-sftp-client's put, get and posixRename onto an existing name.
# Every file that arrives is compared byte for byte. After each client the
# requests the server refused are printed (a note, not a failure), with the
# request that came before each.
#
# Usage: real_clients_e2e.sh <path to pellbox> mc|perl|openssh|node
set -u
pellbox="$1"
client="$2"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
tmux_socket="$work/tmux.sock"
cleanup() {
    [ -S "$tmux_socket" ] && tmux -S "$tmux_socket" kill-server 2>/dev/null
    e2e_cleanup
}
trap cleanup EXIT

need "$python" python3
need ssh-keygen openssh-client

password='real clients pass'
export SSHPASS="$password"
root="$work/root"
local="$work/local"   # the clients' own files
mkdir -p "$root" "$local"

sha() { sha256sum <"$1" | cut -d' ' -f1; }
same() { [ -f "$1" ] && [ -f "$2" ] && [ "$(sha "$1")" = "$(sha "$2")" ]; }
mtime() { stat -c %Y "$1" 2>/dev/null || echo missing; }

# serve NAME: the console server on $root.
serve() {
    start_pellbox "$1" "$root" "$password"
    fingerprint=$(host_key_sha256 "$srv_cfg")
    mark=$(log_mark "$srv_log")
    served_at=$SECONDS
}

# refusals: the requests the server refused since the server started, each
# after the request line it answered (session IDs left out).
refusals() {
    sed -n "$((mark + 1)),\$p" "$srv_log" | sed 's/ \[[A-Z2-7]\{26\}\]//' |
        grep -B1 -E '^< (Function not supported|Error: )' | grep -v '^--$' | sed 's/^/  note: /'
}

# wait_until LABEL COMMAND: polls COMMAND for 60 s at most.
wait_until() {
    local end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
        eval "$2" && return 0
        sleep 0.2
    done
    echo "  (waited 60 s in vain: $1)"
    return 1
}

# ---- Midnight Commander ---------------------------------------------------------------------------
run_mc() {
    need mc mc
    need tmux tmux
    mc --version | grep -q -x 'Built with libssh2.*' ||
        { echo "FAIL this mc has no sftp VFS (it is not built with libssh2)"; exit 1; }
    mkdir -p "$root/mc" "$local/mc" "$work/mc-start" "$work/mc-home/.ssh"
    head -c 300000 /dev/urandom >"$local/mc/from-client.bin"
    head -c 250000 /dev/urandom >"$root/mc/from-server.bin"
    serve mc
    # The host key as mc would have stored it after its first "Yes": a key
    # that differs would stop mc with a warning.
    printf '[127.0.0.1]:%s %s\n' "$srv_port" "$(ssh-keygen -y -f "$work/hostkey.pem")" >"$work/mc-home/.ssh/known_hosts"
    chmod -R go-rwx "$work/mc-home/.ssh"

    tmx() { tmux -S "$tmux_socket" -f /dev/null "$@"; }
    screen() { tmx capture-pane -p -t mc 2>/dev/null; }
    on_screen() { screen | grep -q -F -- "$1"; }
    show_screen() { screen | grep -v -E '^[ |]*$' | sed 's/^/  | /'; }
    # wait_screen TEXT: until the screen shows TEXT; prints the screen when it never does.
    wait_screen() { wait_until "mc shows '$1'" "on_screen '$1'" || { show_screen; return 1; }; }
    keys() { tmx send-keys -t mc "$@"; }
    type_text() { tmx send-keys -t mc -l "$1"; }
    # dismiss: Escape until no dialog is left (after a failed copy).
    dismiss() {
        local i
        for i in $(seq 1 20); do
            on_screen '- Copy -' || on_screen '- Select -' || return 0
            keys Escape
            sleep 0.3
        done
    }
    # mc_copy NAME SOURCE DEST LABEL: in the current panel, marks NAME through
    # "Select group" (+), copies it to the other panel with F5 and waits until
    # DEST holds what SOURCE holds.
    mc_copy() {
        keys +
        wait_screen '- Select -' || { fail "$4 (no Select group dialog)"; dismiss; return 1; }
        type_text "$1"
        keys Enter
        keys F5
        wait_screen "Copy file \"$1\"" || { fail "$4 (no copy dialog for the file)"; dismiss; return 1; }
        keys Enter
        # (an error dialog ends the wait early)
        wait_until "$4 ends" "(same '$2' '$3' && ! on_screen '- Copy -') || on_screen '- Error -'"
        if same "$2" "$3" && ! on_screen '- Error -'; then
            ok "$4"
        else
            fail "$4 ($(stat -c '%s bytes' "$3" 2>/dev/null || echo 'no file') of $(stat -c %s "$2"))"
            show_screen
            dismiss
        fi
    }

    tmx new-session -d -s mc -x 120 -y 40 \
        env -u SSH_AUTH_SOCK HOME="$work/mc-home" LC_ALL=C.UTF-8 mc -u -d -a "$local/mc" "$work/mc-start"
    check "mc starts with the local folder in its left panel" "wait_screen from-client.bin" || return
    keys Tab
    type_text "cd sftp://u@127.0.0.1:$srv_port/mc"
    keys Enter
    check "mc asks for the password" "wait_screen 'Enter password for u'" || return
    type_text "$password"
    keys Enter
    check "mc lists the server's folder in its right panel" \
        "wait_screen 'sftp://u@127.0.0.1:$srv_port/mc' && wait_screen from-server.bin" || return
    keys Tab
    mc_copy from-client.bin "$local/mc/from-client.bin" "$root/mc/from-client.bin" \
        "mc copies a file to the server, identical byte for byte"
    keys Tab
    mc_copy from-server.bin "$root/mc/from-server.bin" "$local/mc/from-server.bin" \
        "mc copies a file from the server, identical byte for byte"
    keys F10
    check "mc quits with F10" "wait_until 'mc ends' '! tmx has-session -t mc 2>/dev/null'"
}

# ---- Perl Net::SFTP::Foreign ----------------------------------------------------------------------
run_perl() {
    need perl perl
    need ssh openssh-client
    perl -MNet::SFTP::Foreign -MIO::Pty -e 1 2>/dev/null ||
        { echo "FAIL Net::SFTP::Foreign or IO::Pty is missing (Debian packages libnet-sftp-foreign-perl and libio-pty-perl, which scripts/deps installs)"; exit 1; }
    mkdir -p "$root/perl"
    head -c 400000 /dev/urandom >"$local/perl up.bin"
    touch -d '2004-05-06 07:08:09 UTC' "$local/perl up.bin"
    head -c 350000 /dev/urandom >"$root/perl/down.bin"
    touch -d '2005-06-07 08:09:10 UTC' "$root/perl/down.bin"
    serve perl
    # The password goes to ssh's prompt through a pseudo-terminal (IO::Pty).
    (cd "$local" && timeout 120 perl - "$srv_port" "${ssh_opts[@]}" >"$work/perl.out" 2>&1) <<'PERL'
use strict;
use warnings;
use Net::SFTP::Foreign;
my ($port, @ssh_options) = @ARGV;
my $sftp = Net::SFTP::Foreign->new('127.0.0.1', port => $port, user => 'u', password => $ENV{SSHPASS},
                                   timeout => 60, more => [@ssh_options, -o => 'LogLevel=ERROR']);
if ($sftp->error) { print "connect: ", $sftp->error, "\n"; exit 1; }
print "connected\n";
$sftp->put('perl up.bin', 'perl/up.bin') ? print "put ok\n" : print "put: ", $sftp->error, "\n";
$sftp->get('perl/up.bin', 'perl back.bin') ? print "get ok\n" : print "get: ", $sftp->error, "\n";
$sftp->get('perl/down.bin', 'perl down.bin') ? print "get down ok\n" : print "get down: ", $sftp->error, "\n";
PERL
    sed 's/^/  | /' "$work/perl.out"
    check "Net::SFTP::Foreign logs in with the password" "grep -q -x connected '$work/perl.out'" || return
    check "put with the defaults succeeds" "grep -q -x 'put ok' '$work/perl.out'"
    check "put with the defaults uploads the file identical byte for byte" \
        "same '$local/perl up.bin' '$root/perl/up.bin'"
    check "put with the defaults keeps the modification time ($(mtime "$root/perl/up.bin"))" \
        "[ \$(mtime '$root/perl/up.bin') = \$(mtime '$local/perl up.bin') ]"
    check "get with the defaults brings the upload back identical" \
        "grep -q -x 'get ok' '$work/perl.out' && same '$local/perl up.bin' '$local/perl back.bin'"
    check "get with the defaults brings a server file identical, with its time" \
        "grep -q -x 'get down ok' '$work/perl.out' && same '$root/perl/down.bin' '$local/perl down.bin' &&
         [ \$(mtime '$local/perl down.bin') = \$(mtime '$root/perl/down.bin') ]"
}

# df_matches OUTPUT FORM FRSIZE BLOCKS BFREE BAVAIL: the figures after the df
# header of FORM (plain: KiB, scaled: -h) against the root folder's statvfs,
# taken right after the run. The size must match to rounding; used and free
# space may move by 1% of the size (other programs write to the same file
# system meanwhile). Prints what differs.
df_matches() {
    "$python" - "$@" <<'PY'
import re, sys
out, form = sys.argv[1], sys.argv[2]
frsize, blocks, bfree, bavail = (int(v) for v in sys.argv[3:7])
want = [frsize * blocks, frsize * (blocks - bfree), frsize * bavail, frsize * bfree]
lines = open(out, encoding="utf-8", errors="replace").read().split("\n")
header = "        Size         Used        Avail       (root)    %Capacity" if form == "plain" else \
         "    Size     Used    Avail   (root)    %Capacity"
if header not in lines:
    sys.exit("  (no %s df header in the output)" % form)
figures = lines[lines.index(header) + 1].split()
if len(figures) != 5:
    sys.exit("  (not five figures: %r)" % figures)
units = {"B": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40, "P": 1 << 50, "E": 1 << 60}
def value(text):
    if form == "plain":
        return int(text) * 1024
    m = re.fullmatch(r"([0-9.]+)([BKMGTPE])B", text)  # "252GB", "1.5MB", "512BB"
    if not m:
        sys.exit("  (not a scaled figure: %r)" % text)
    return float(m.group(1)) * units[m.group(2)]
got = [value(t) for t in figures[:4]]
# KiB figures are cut to whole KiB; scaled ones keep three digits.
rounding = [1024 if form == "plain" else w * 0.05 + 1024 for w in want]
drift = frsize * blocks // 100
names = ["size", "used", "available", "available to root"]
bad = []
for name, g, w, r, d in zip(names, got, want, rounding, [0, drift, drift, drift]):
    if abs(g - w) > r + d:
        bad.append("%s %d bytes, expected about %d" % (name, g, w))
capacity = int(figures[4].rstrip("%"))
if blocks and abs(capacity - 100 * (blocks - bfree) / blocks) > 2:
    bad.append("capacity %d%%" % capacity)
if bad:
    sys.exit("  (" + "; ".join(bad) + ")")
PY
}

# ---- OpenSSH: times, rename onto an existing name, df ---------------------------------------------
run_openssh() {
    need sftp openssh-client
    need scp openssh-client
    need sshpass sshpass
    mkdir -p "$root/openssh"
    echo "put -p keeps this file's time" >"$local/put-p.txt"
    touch -d '2001-02-03 04:05:06 UTC' "$local/put-p.txt"
    head -c 90000 /dev/urandom >"$local/scp-p.bin"
    touch -d '2002-03-04 05:06:07 UTC' "$local/scp-p.bin"
    head -c 80000 /dev/urandom >"$root/openssh/scp-down.bin"
    touch -d '2003-04-05 06:07:08 UTC' "$root/openssh/scp-down.bin"
    echo "the new contents" >"$root/openssh/new.txt"
    echo "the old contents, to be replaced" >"$root/openssh/old.txt"
    cp "$root/openssh/new.txt" "$work/new.expected"
    serve openssh

    # ("-": a command that fails does not end the batch; the files tell.)
    cat >"$work/openssh.batch" <<'EOF'
-put -p put-p.txt openssh/put-p.txt
-rename openssh/new.txt openssh/old.txt
-df
-df -h
EOF
    (cd "$local" && timeout 120 sshpass -e sftp "${ssh_opts[@]}" -o LogLevel=ERROR -b "$work/openssh.batch" \
        -P "$srv_port" u@127.0.0.1 >"$work/openssh.out" 2>&1)
    rc=$?
    df_stat=$("$python" -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail)' "$root")
    sed 's/^/  | /' "$work/openssh.out"
    check "sftp runs the whole batch ($rc)" "[ $rc -eq 0 ] && grep -q -x -F 'sftp> -df -h' '$work/openssh.out'"
    check "put -p keeps the modification time ($(mtime "$root/openssh/put-p.txt"))" \
        "same '$local/put-p.txt' '$root/openssh/put-p.txt' &&
         [ \$(mtime '$root/openssh/put-p.txt') = \$(mtime '$local/put-p.txt') ]"
    check "rename onto an existing name replaces it" \
        "[ ! -e '$root/openssh/new.txt' ] && same '$work/new.expected' '$root/openssh/old.txt'"
    check "df shows the root folder's file system in KiB" "df_matches '$work/openssh.out' plain $df_stat"
    check "df -h shows the root folder's file system in scaled units" "df_matches '$work/openssh.out' scaled $df_stat"

    timeout 120 sshpass -e scp "${ssh_opts[@]}" -o LogLevel=ERROR -p -P "$srv_port" "$local/scp-p.bin" \
        "u@127.0.0.1:openssh/scp-p.bin" >"$work/scp-up.out" 2>&1
    rc=$?
    sed 's/^/  | /' "$work/scp-up.out"
    check "scp -p uploads the file identical ($rc)" "[ $rc -eq 0 ] && same '$local/scp-p.bin' '$root/openssh/scp-p.bin'"
    check "scp -p keeps the modification time of the upload ($(mtime "$root/openssh/scp-p.bin"))" \
        "[ \$(mtime '$root/openssh/scp-p.bin') = \$(mtime '$local/scp-p.bin') ]"
    timeout 120 sshpass -e scp "${ssh_opts[@]}" -o LogLevel=ERROR -p -P "$srv_port" \
        "u@127.0.0.1:openssh/scp-down.bin" "$local/scp-down.bin" >"$work/scp-down.out" 2>&1
    rc=$?
    sed 's/^/  | /' "$work/scp-down.out"
    check "scp -p downloads the file identical, with its modification time ($rc)" \
        "[ $rc -eq 0 ] && same '$root/openssh/scp-down.bin' '$local/scp-down.bin' &&
         [ \$(mtime '$local/scp-down.bin') = \$(mtime '$root/openssh/scp-down.bin') ]"
}

# ---- node ssh2-sftp-client ------------------------------------------------------------------------
run_node() {
    need node nodejs
    node_dir="$e2e_here/node"
    [ -f "$node_dir/node_modules/ssh2-sftp-client/package.json" ] ||
        { echo "FAIL ssh2-sftp-client is not installed in tests/e2e/node (npm, which scripts/deps test runs)"; exit 1; }
    mkdir -p "$root/node"
    head -c 500000 /dev/urandom >"$local/node up.bin"
    echo "the source of posixRename" >"$local/source.txt"
    echo "the target of posixRename, to be replaced" >"$root/node/target.txt"
    serve node
    timeout 120 node "$node_dir/ssh2_sftp_client_e2e.js" "$srv_port" "${fingerprint#SHA256:}" "$local" \
        >"$work/node.out" 2>&1
    rc=$?
    sed 's/^/  | /' "$work/node.out"
    check "ssh2-sftp-client logs in with the password and sees the stored host key" \
        "grep -q -x 'connect ok' '$work/node.out'" || return
    check "put uploads the file identical" \
        "grep -q -x 'put ok' '$work/node.out' && same '$local/node up.bin' '$root/node/up.bin'"
    check "get brings it back identical" \
        "grep -q -x 'get ok' '$work/node.out' && same '$local/node up.bin' '$local/node back.bin'"
    check "posixRename onto an existing name replaces it" \
        "grep -q -x 'posixRename ok' '$work/node.out' && [ ! -e '$root/node/source.txt' ] &&
         same '$local/source.txt' '$root/node/target.txt'"
    check "the client ends cleanly ($rc)" "[ $rc -eq 0 ]"
}

case "$client" in
    mc) run_mc ;;
    perl) run_perl ;;
    openssh) run_openssh ;;
    node) run_node ;;
    *) echo "FAIL unknown client '$client'"; exit 2 ;;
esac
refusals
echo "  (the client's part took $((SECONDS - served_at)) s, the whole test $SECONDS s)"
stop_pellbox "$srv_pid" "$srv_log" "the server"
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
