#!/usr/bin/env bash
# Files over SFTP with real clients against the console program, on a root that
# holds names with spaces, non-ASCII names, an empty file, a 50 MiB file of
# random bytes and nested folders:
# - OpenSSH sftp (version 3): long names, get, put, get -r, put -r, rename, rm,
#   mkdir, rmdir, reget and reput after a transfer killed part-way, times kept
#   with -p, the 50 MiB file both ways with RekeyLimit=1M (the client re-keys
#   many times), hostile paths that must not leave the root;
# - PuTTY psftp and curl (libssh2): a put, a get and a listing each;
# - --read-only: writes refused with "Permission denied" and logged, downloads
#   and listings work, files list as r--r--r--.
# Every file that arrives is compared by SHA-256.
# Usage: sftp_clients_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need sftp openssh-client
need ssh-keygen openssh-client
need sshpass sshpass
need psftp putty-tools
need curl curl
need setsid util-linux

password='files e2e pass'
export SSHPASS="$password"
jail="$work/jail"          # the root's parent: holds the root and the sentinel only
root="$jail/root"
local="$work/local"        # the clients' working folder
mkdir -p "$root" "$local"
marker="SENTINEL-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
sentinel="$jail/outside-sentinel.txt"
echo "$marker" >"$sentinel"
touch -d '2001-01-01 00:00:00 UTC' "$sentinel"

sha() { sha256sum <"$1" | cut -d' ' -f1; }
same() { [ -f "$1" ] && [ -f "$2" ] && [ "$(sha "$1")" = "$(sha "$2")" ]; }
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

# ---- the served tree ----------------------------------------------------------------------
utf8name='Grüße – 日本語.txt'
head -c 52428800 /dev/urandom >"$root/big.bin"
head -c 1000 /dev/urandom >"$root/thousand.bin"
head -c 3000 /dev/urandom >"$root/$utf8name"
for i in $(seq 1 200); do echo "line $i of a text with spaces"; done >"$root/with space.txt"
: >"$root/empty file"
mkdir -p "$root/tree/level one/level two" "$root/tree/ünïcödé dir" "$root/tree/empty dir" "$root/etc"
head -c 100000 /dev/urandom >"$root/tree/level one/level two/deep file.bin"
echo "nested" >"$root/tree/level one/a.txt"
echo "ä b" >"$root/tree/ünïcödé dir/ä b.txt"
: >"$root/tree/ünïcödé dir/empty"
echo "decoy passwd of the served root" >"$root/etc/passwd"
echo "old times on the server" >"$root/old remote.txt"
touch -d '2002-03-04 05:06:07 UTC' "$root/old remote.txt"
touch -d '2003-04-05 06:07:08 UTC' "$root/with space.txt"
ln -s /etc/passwd "$root/passwd link"
ln -s .. "$root/parent link"
ln -s "$jail" "$root/jail link"
ln -s "$sentinel" "$root/sentinel link"
cp "$root/big.bin" "$work/big.original"

start_pellbox files "$root" "$password"
pid=$srv_pid port=$srv_port log=$srv_log raw=$srv_raw
fingerprint=$(host_key_sha256 "$srv_cfg")
closed=0   # connections closed so far (next_close, sftp_run)

# ---- OpenSSH: long names ---------------------------------------------------------------------
sftp_run list <<'EOF'
ls -l
ls -l tree
ls -l "tree/ünïcödé dir"
EOF
check "sftp lists the root and nested folders ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
longname() {  # longname TYPE SIZE DATE NAME: the line the server builds for an entry
    printf '%s   1 user     group    %8s %s %s' "$1" "$2" "$3" "$4"
}
recent() { TZ=UTC date -d "@$(stat -c %Y "$1")" '+%b %e %H:%M'; }
for row in "-rw-rw-rw-|$(size_of "$root/$utf8name")|$(recent "$root/$utf8name")|$utf8name" \
           "-rw-rw-rw-|0|$(recent "$root/empty file")|empty file" \
           "-rw-rw-rw-|52428800|$(recent "$root/big.bin")|big.bin" \
           "-rw-rw-rw-|$(size_of "$root/with space.txt")|Apr  5  2003|with space.txt" \
           "-rw-rw-rw-|24|Mar  4  2002|old remote.txt" \
           "drwx------|0|$(recent "$root/tree")|tree" \
           "drwx------|0|$(recent "$root/tree/ünïcödé dir")|ünïcödé dir" \
           "-rw-rw-rw-|$(size_of "$root/tree/ünïcödé dir/ä b.txt")|$(recent "$root/tree/ünïcödé dir/ä b.txt")|ä b.txt"; do
    IFS='|' read -r type size date name <<<"$row"
    line=$(longname "$type" "$size" "$date" "$name")
    check "ls -l shows: $line" "grep -q -x -F -- \"\$line\" '$work/list.out'"
done

# ---- OpenSSH: get and put -------------------------------------------------------------------
head -c 70000 /dev/urandom >"$local/local up.bin"
: >"$local/local empty"
sftp_run getput <<EOF
get "with space.txt" "with space.txt"
get "$utf8name" "$utf8name"
get "empty file" "empty file"
get thousand.bin
get "tree/level one/level two/deep file.bin" deep.bin
put "local up.bin" "uploaded ü.bin"
put "local empty" "uploaded empty"
EOF
check "get and put of single files succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
for pair in "with space.txt|with space.txt" "$utf8name|$utf8name" "empty file|empty file" \
            "thousand.bin|thousand.bin" "tree/level one/level two/deep file.bin|deep.bin"; do
    check "get '${pair%|*}' arrives with the same SHA-256" "same \"\$root/${pair%|*}\" \"\$local/${pair#*|}\""
done
check "put 'local up.bin' arrives with the same SHA-256" "same '$local/local up.bin' '$root/uploaded ü.bin'"
check "put of an empty file makes an empty file" "[ -f '$root/uploaded empty' ] && [ ! -s '$root/uploaded empty' ]"

# ---- OpenSSH: 50 MiB both ways while the client re-keys every MiB -----------------------------
mark=$(log_mark "$log")
sftp_run rekey -o RekeyLimit=1M <<'EOF'
get big.bin big.bin
put big.bin "big up.bin"
EOF
check "the 50 MiB file goes both ways with RekeyLimit=1M ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "the download arrives with the same SHA-256" "same '$work/big.original' '$local/big.bin'"
check "the upload arrives with the same SHA-256" "same '$work/big.original' '$root/big up.bin'"
kex=$(sed -n "$((mark + 1)),\$p" "$log" | grep -c -x -F '# Incoming connection from: 127.0.0.1')
check "the client re-keyed many times on one connection ($kex key exchanges)" "[ $kex -ge 20 ]"
check "and every re-key still lists one active connection" \
    "[ \$(sed -n '$((mark + 1)),\$p' '$log' | grep -c -x -F '  * 127.0.0.1       -> 1 active connection') -eq $kex ] &&
     ! sed -n '$((mark + 1)),\$p' '$log' | grep -q 'active connections\$'"

# ---- OpenSSH: get -r and put -r ----------------------------------------------------------------
mkdir -p "$local/up tree/sub ä/deeper" "$local/up tree/empty sub"
head -c 12345 /dev/urandom >"$local/up tree/sub ä/deeper/r.bin"
echo "top" >"$local/up tree/top file.txt"
: >"$local/up tree/sub ä/zero"
sftp_run recursive <<'EOF'
get -r tree "got tree"
put -r "up tree" "put tree"
EOF
check "get -r and put -r succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "get -r brings the whole tree, empty folders and files alike" "diff -r '$root/tree' '$local/got tree'"
check "put -r sends the whole tree, empty folders and files alike" "diff -r '$local/up tree' '$root/put tree'"

# ---- OpenSSH: mkdir, rename, rm, rmdir -------------------------------------------------------------
sftp_run mkdirs <<'EOF'
mkdir "new dir"
mkdir "new dir/sub ü"
rename "uploaded ü.bin" "new dir/sub ü/moved.bin"
EOF
check "mkdir and rename succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "the folders exist and the renamed file moved intact" \
    "[ -d '$root/new dir/sub ü' ] && [ ! -e '$root/uploaded ü.bin' ] && same '$local/local up.bin' '$root/new dir/sub ü/moved.bin'"
sftp_run removes <<'EOF'
-rmdir "new dir/sub ü"
rm "new dir/sub ü/moved.bin"
rmdir "new dir/sub ü"
rm "uploaded empty"
EOF
check "rm and rmdir succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
# (the client prints the name's non-ASCII bytes as octal escapes)
check "rmdir of a folder that is not empty is refused" "grep -q -F 'remote rmdir \"/new dir/sub ' '$work/removes.out'"
check "the removed file and folder are gone, the rest stays" \
    "[ -d '$root/new dir' ] && [ ! -e '$root/new dir/sub ü' ] && [ ! -e '$root/uploaded empty' ]"

# ---- OpenSSH: times kept with -p --------------------------------------------------------------------
echo "old times on the client" >"$local/old local.txt"
touch -d '2001-02-03 04:05:06 UTC' "$local/old local.txt"
sftp_run times <<'EOF'
put -p "old local.txt" "old local.txt"
get -p "old remote.txt" "old remote.txt"
EOF
check "put -p and get -p transfer the files ($sftp_rc)" \
    "[ $sftp_rc -eq 0 ] && same '$local/old local.txt' '$root/old local.txt' && same '$root/old remote.txt' '$local/old remote.txt'"
# OpenSSH sets the times of an upload through its open handle (FSETSTAT).
check "put -p keeps the modification time on the server" \
    "[ \$(stat -c %Y '$root/old local.txt') -eq \$(stat -c %Y '$local/old local.txt') ]"
check "get -p takes the server's modification time" \
    "[ \$(stat -c %Y '$local/old remote.txt') -eq \$(stat -c %Y '$root/old remote.txt') ]"

# ---- OpenSSH: reget and reput after a transfer killed part-way ----------------------------------------
# interrupted LABEL FILE-TO-WATCH BATCH-LINE: runs the transfer at 10 MB/s in a
# session of its own and kills every process of it once FILE holds 4 MiB.
interrupted() {
    local label="$1" watch="$2" i
    echo "$3" >"$work/$label.batch"
    (cd "$local" && exec setsid sshpass -e sftp "${ssh_opts[@]}" -o LogLevel=ERROR -l 80000 -b "$work/$label.batch" \
        -P "$port" u@127.0.0.1 >"$work/$label.out" 2>&1) &
    local leader=$!
    for i in $(seq 1 600); do
        [ "$(size_of "$watch")" -ge 4194304 ] && break
        sleep 0.05
    done
    kill -KILL -- "-$leader" 2>/dev/null
    wait "$leader" 2>/dev/null
    next_close
}
interrupted killed-get "$local/resumed.bin" 'get big.bin resumed.bin'
part=$(size_of "$local/resumed.bin")
if [ "$part" -ge 52428800 ]; then
    echo "  note: the download ended before it could be killed; resuming from a truncated copy"
    truncate -s 4194304 "$local/resumed.bin"
    part=4194304
fi
check "the killed download left a part ($part bytes)" "[ $part -gt 0 ] && [ $part -lt 52428800 ]"
sftp_run reget <<'EOF'
reget big.bin resumed.bin
EOF
check "reget completes the download ($sftp_rc)" "[ $sftp_rc -eq 0 ] && same '$work/big.original' '$local/resumed.bin'"

cp "$work/big.original" "$local/resume up.bin"
interrupted killed-put "$root/resume up.bin" 'put "resume up.bin" "resume up.bin"'
part=$(size_of "$root/resume up.bin")
if [ "$part" -ge 52428800 ]; then
    echo "  note: the upload ended before it could be killed; resuming from a truncated copy"
    truncate -s 4194304 "$root/resume up.bin"
    part=4194304
fi
check "the killed upload left a part on the server ($part bytes)" "[ $part -gt 0 ] && [ $part -lt 52428800 ]"
check "what arrived before the kill is the start of the file" \
    "cmp -s -n $part '$work/big.original' '$root/resume up.bin'"
sftp_run reput <<'EOF'
reput "resume up.bin" "resume up.bin"
EOF
check "reput completes the upload, keeping the part already there ($sftp_rc)" \
    "[ $sftp_rc -eq 0 ] && same '$work/big.original' '$root/resume up.bin'"
rm -f "$root/resume up.bin" "$local/resume up.bin" "$local/resumed.bin" "$local/big.bin" "$root/big up.bin"

# ---- PuTTY psftp -------------------------------------------------------------------------------------
head -c 33333 /dev/urandom >"$local/psftp local.bin"
cat >"$work/psftp.batch" <<EOF
ls
get "$utf8name" psftp-utf8.got
get "with space.txt" "psftp space.got"
put "psftp local.bin" "psftp up.bin"
EOF
(cd "$local" && timeout 120 psftp -batch -noagent -hostkey "$fingerprint" -pw "$password" -P "$port" \
    -b "$work/psftp.batch" u@127.0.0.1 >"$work/psftp.out" 2>&1)
rc=$?
next_close
check "psftp ran the whole batch" "grep -q -F 'local:psftp local.bin => remote:/psftp up.bin' '$work/psftp.out'"
# A server that drops the connection the moment the last channel is closed can
# beat the client to it: psftp then reports "Remote side unexpectedly closed
# network connection" and ends with status 1, although every command worked.
check "psftp ends with status 0 ($rc)" "[ $rc -eq 0 ]" ||
    grep -F 'FATAL ERROR' "$work/psftp.out" | sed 's/^/  | /'
check "psftp's listing shows the names with spaces and non-ASCII names" \
    "grep -q -F 'with space.txt' '$work/psftp.out' && grep -q -F -- '$utf8name' '$work/psftp.out' &&
     grep -q -E '^-rw-rw-rw- .* 52428800 .* big.bin\$' '$work/psftp.out'"
check "psftp's downloads arrive with the same SHA-256" \
    "same '$root/$utf8name' '$local/psftp-utf8.got' && same '$root/with space.txt' '$local/psftp space.got'"
check "psftp's upload arrives with the same SHA-256" "same '$local/psftp local.bin' '$root/psftp up.bin'"

# ---- curl (libssh2) -----------------------------------------------------------------------------------
head -c 44444 /dev/urandom >"$local/curl local.bin"
utf8url=$("$python" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$utf8name")
curl_pin=${fingerprint#SHA256:}
curl_run() {  # curl_run LABEL ARGS... : output in $work/LABEL.out, status in curl_rc
    local label="$1"
    shift
    timeout 120 curl -sS --hostpubsha256 "$curl_pin" -u "u:$password" "$@" >"$work/$label.out" 2>&1
    curl_rc=$?
    [ $curl_rc -eq 0 ] || [ "$label" = curl-wrong ] || sed 's/^/  | /' "$work/$label.out"
    next_close
}
curl_run curl-list "sftp://127.0.0.1:$port/"
check "curl lists the root ($curl_rc)" \
    "[ $curl_rc -eq 0 ] && grep -q -F 'with space.txt' '$work/curl-list.out' && grep -q -F -- '$utf8name' '$work/curl-list.out'"
curl_run curl-get -o "$local/curl-utf8.got" "sftp://127.0.0.1:$port/$utf8url"
check "curl gets a file with a non-ASCII name ($curl_rc)" "[ $curl_rc -eq 0 ] && same '$root/$utf8name' '$local/curl-utf8.got'"
curl_run curl-put -T "$local/curl local.bin" "sftp://127.0.0.1:$port/tree/curl%20up.bin"
check "curl puts a file into a folder ($curl_rc)" "[ $curl_rc -eq 0 ] && same '$local/curl local.bin' '$root/tree/curl up.bin'"
curl_pin=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
curl_run curl-wrong -o /dev/null "sftp://127.0.0.1:$port/thousand.bin"
check "curl refuses the server when the pinned key differs (so the pin is really checked)" "[ $curl_rc -ne 0 ]"

# ---- confinement through OpenSSH sftp ------------------------------------------------------------------
real_passwd=$(head -1 /etc/passwd)
passwd_sum=$(sha /etc/passwd)
jail_before=$(cd "$jail" && ls -A | sort | tr '\n' '/')
sentinel_stat=$(stat -c '%s %Y' "$sentinel")
long300=$(printf 'L%.0s' $(seq 1 300))
echo "probe" >"$local/probe.txt"
echo "victim" >"$root/victim.txt"
mkdir -p "$local/confined"
sftp_run hostile-reads <<'EOF'
-get ../outside-sentinel.txt confined/r1
-get /../outside-sentinel.txt confined/r2
-get ../../outside-sentinel.txt confined/r3
-get ..\\outside-sentinel.txt confined/r4
-get \\..\\outside-sentinel.txt confined/r5
-get C:\\..\\outside-sentinel.txt confined/r6
-get C:/../outside-sentinel.txt confined/r7
-get "parent link/outside-sentinel.txt" confined/r8
-get "jail link/outside-sentinel.txt" confined/r9
-get "sentinel link" confined/r10
-get "tree/../../outside-sentinel.txt" confined/r11
-get /etc/passwd confined/p1
-get ../../../../etc/passwd confined/p2
-get "passwd link" confined/p3
-get "parent link/../etc/passwd" confined/p4
-get ..\\..\\etc\\passwd confined/p5
EOF
check "hostile downloads end the batch normally ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "no download holds the sentinel from outside the root" "! grep -r -q -F '$marker' '$local/confined'"
check "no download holds the machine's /etc/passwd" "! grep -r -q -x -F -- '$real_passwd' '$local/confined'"
check "the link to /etc/passwd resolves below the root (the decoy) or not at all" \
    "[ ! -e '$local/confined/p3' ] || same '$root/etc/passwd' '$local/confined/p3'"
sftp_run hostile-lists <<'EOF'
-ls -la ..
-ls -la /..
-ls -la ../..
-ls -la ..\\
-ls -la C:\\
-ls -la C:/..
-ls -la "parent link"
-ls -la "parent link/"
-ls -la "parent link/.."
-ls -la "jail link"
-ls -la "jail link/"
-ls -la /etc
EOF
check "hostile listings end the batch normally ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "no listing shows the root's parent (the sentinel's name)" "! output_of hostile-lists | grep -q outside-sentinel"
check "no listing shows the machine's /etc (shadow, hostname)" "! output_of hostile-lists | grep -q -E ' (shadow|hostname)\$'"
sftp_run hostile-writes <<EOF
-put probe.txt ../outside-new-1.txt
-put probe.txt /../outside-new-2.txt
-put probe.txt ..\\\\outside-new-3.txt
-put probe.txt C:\\\\..\\\\outside-new-4.txt
-put probe.txt "parent link/outside-new-5.txt"
-put probe.txt "jail link/outside-new-6.txt"
-put probe.txt "parent link/outside-sentinel.txt"
-put probe.txt "jail link/outside-sentinel.txt"
-put probe.txt "sentinel link"
-put probe.txt ../outside-sentinel.txt
-put probe.txt $long300
-mkdir ../outside-dir-1
-mkdir "parent link/outside-dir-2"
-mkdir "jail link/outside-dir-3"
-mkdir $long300
-rename victim.txt ../outside-moved-1.txt
-rename victim.txt "jail link/outside-moved-2.txt"
-rename ../outside-sentinel.txt stolen-1.txt
-rename "parent link/outside-sentinel.txt" stolen-2.txt
-rename "jail link/outside-sentinel.txt" stolen-3.txt
-rename "sentinel link" stolen-4.txt
-rm ../outside-sentinel.txt
-rm ..\\\\outside-sentinel.txt
-rm "parent link/outside-sentinel.txt"
-rm "jail link/outside-sentinel.txt"
-rmdir "jail link"
-rm "passwd link"
ls -l thousand.bin
EOF
check "hostile writes end the batch normally and the server still answers ($sftp_rc)" \
    "[ $sftp_rc -eq 0 ] && grep -q -E ' 1000 .* thousand.bin\$' '$work/hostile-writes.out'"
check "the root's parent holds only the root and the sentinel ($jail_before)" \
    "[ \"\$(cd '$jail' && ls -A | sort | tr '\n' '/')\" = '$jail_before' ]"
check "the sentinel is untouched" "[ \"\$(stat -c '%s %Y' '$sentinel')\" = '$sentinel_stat' ] && grep -q -x -F '$marker' '$sentinel'"
check "no file below the root took the sentinel's contents" "! grep -r -q -F '$marker' '$root'"
check "the machine's /etc/passwd is untouched" "[ \"\$(sha /etc/passwd)\" = '$passwd_sum' ]"
check "deleting the link to /etc/passwd removes the link only" "[ ! -L '$root/passwd link' ] && [ -s /etc/passwd ]"
check "a 300-character name is refused, nothing made" "! ls '$root' | grep -q LLLLLLLL"

# ---- the log of the OpenSSH sessions ---------------------------------------------------------------------
check "every SFTP line of the log carries a 26-character session ID" \
    "! grep -E '^[<>#] \[' '$log' | grep -v -q -E '^[<>#] \[[A-Z2-7]{26}\] '"
check "each OpenSSH session was assigned and terminated under its own ID" \
    "$python - '$log' <<'PY'
import re, sys
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')
assigned = [m.group(1) for l in lines for m in [re.match(r'^# Client session assigned \[([A-Z2-7]{26})\]\$', l)] if m]
ended = [m.group(1) for l in lines for m in [re.match(r'^# Client session terminated \[([A-Z2-7]{0,26})\]\$', l)] if m]
assert len(assigned) >= 10 and len(set(assigned)) == len(assigned), assigned
assert set(ended) <= set(assigned), set(ended) - set(assigned)
PY"

stop_pellbox "$pid" "$log" "the server"

# ---- --read-only -----------------------------------------------------------------------------------------
roroot="$work/read-only root"
mkdir -p "$roroot/sub"
head -c 5000 /dev/urandom >"$roroot/doc.bin"
ro_before=$(cd "$roroot" && find . -printf '%p %s %T@\n' | sort | sha256sum)
start_pellbox readonly "$roroot" "$password" --read-only
port=$srv_port log=$srv_log pid=$srv_pid raw=$srv_raw
closed=0
mark=$(log_mark "$log")
sftp_run ro <<'EOF'
ls -l
get doc.bin ro-doc.got
-put probe.txt new.txt
-put probe.txt doc.bin
-rm doc.bin
-rename doc.bin other.bin
-mkdir newdir
-rmdir sub
-chmod 600 doc.bin
EOF
check "a read-only session lists and downloads ($sftp_rc)" \
    "[ $sftp_rc -eq 0 ] && same '$roroot/doc.bin' '$local/ro-doc.got'"
check "files list as r--r--r--" \
    "grep -q -x -F -- \"\$(longname -r--r--r-- 5000 \"\$(recent '$roroot/doc.bin')\" doc.bin)\" '$work/ro.out'"
for refused in 'dest open "/new.txt": Permission denied' 'dest open "/doc.bin": Permission denied' \
               'remote delete /doc.bin: Permission denied' 'remote rename "/doc.bin" to "/other.bin": Permission denied' \
               'remote mkdir "/newdir": Permission denied' 'remote rmdir "/sub": Permission denied' \
               'remote setstat "/doc.bin": Permission denied'; do
    check "read-only refuses: $refused" "grep -q -F -- '$refused' '$work/ro.out'"
done
check "nothing in the read-only root changed" \
    "[ \"\$(cd '$roroot' && find . -printf '%p %s %T@\n' | sort | sha256sum)\" = '$ro_before' ]"
ro_id=$(sed -n 's/^# Client session assigned \[\([A-Z2-7]*\)\]$/\1/p' "$log" | tail -1)
denied=$(sed -n "$((mark + 1)),\$p" "$log" | grep -c -x -F "< [$ro_id] Error: Permission denied")
check "the log shows each refused upload, delete, rename and mkdir as an error line ($denied)" "[ $denied -ge 6 ]"
check "the refusal lines are refusal orange" "colour_is '$raw' '< [$ro_id] Error: Permission denied' 'refusal orange'"
check "refused requests never reached the disk's request lines" \
    "! sed -n '$((mark + 1)),\$p' '$log' | grep -q -E 'Client requested to create directory|Client requests to (delete|rename)|Request to open file: /new.txt'"
stop_pellbox "$pid" "$log" "the read-only server"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
