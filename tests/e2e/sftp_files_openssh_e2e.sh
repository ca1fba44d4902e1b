#!/usr/bin/env bash
# Removing, changing and renaming files with OpenSSH's clients against the
# console program:
# - sftp: rename onto an existing name (the client uses
#   posix-rename@openssh.com, which the server announces: the target is
#   replaced); put -p keeping the times and the read-only state (FSETSTAT);
#   chmod (SETSTAT); rm of a folder and rmdir of a file refused with nothing
#   deleted; folders listed with their search bit;
# - scp -p (the SFTP protocol, OpenSSH's default) both ways, keeping times.
# Usage: sftp_files_openssh_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need sftp openssh-client
need scp openssh-client
need sshpass sshpass

password='openssh files e2e pass'
export SSHPASS="$password"
root="$work/root"
local="$work/local"
mkdir -p "$root/a folder" "$local"
echo "old" >"$root/target.txt"
echo "new" >"$root/source.txt"
echo "keep" >"$root/kept.txt"
echo "inside" >"$root/a folder/inside.txt"
echo "served" >"$root/served.txt"
touch -d '2004-05-06 07:08:09 UTC' "$root/served.txt"

start_pellbox files "$root" "$password"
pid=$srv_pid port=$srv_port log=$srv_log
closed=0   # connections closed so far (next_close, sftp_run)
# scp_run LABEL FROM TO: OpenSSH scp -p (over SFTP, its default); status in scp_rc.
scp_run() {
    timeout 120 sshpass -e scp "${ssh_opts[@]}" -o LogLevel=ERROR -p -P "$port" "$2" "$3" >"$work/$1.out" 2>&1
    scp_rc=$?
    next_close
}

# ---- rename onto an existing name ------------------------------------------------------------
sftp_run rename <<'EOF'
rename source.txt target.txt
EOF
check "sftp rename onto an existing name succeeds ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "the target holds the renamed file and the old name is gone" \
    "[ \"\$(cat '$root/target.txt')\" = new ] && [ ! -e '$root/source.txt' ]"

# ---- put -p, chmod ------------------------------------------------------------------------------------
echo "read-only upload" >"$local/ro up.txt"
chmod 444 "$local/ro up.txt"
touch -d '2001-02-03 04:05:06 UTC' "$local/ro up.txt"
echo "plain upload" >"$local/rw up.txt"
chmod 644 "$local/rw up.txt"
touch -d '2002-03-04 05:06:07 UTC' "$local/rw up.txt"
sftp_run putp <<'EOF'
put -p "ro up.txt"
put -p "rw up.txt"
chmod 444 kept.txt
EOF
check "put -p and chmod succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ] && ! grep -q -i unsupported '$work/putp.out'"
for f in "ro up.txt" "rw up.txt"; do
    check "put -p keeps the modification time of '$f'" \
        "[ \$(stat -c %Y '$root/$f') -eq \$(stat -c %Y '$local/$f') ]"
done
check "put -p of a read-only file makes it read-only on the server" \
    "[ \$(( 0\$(stat -c %a '$root/ro up.txt') & 0222 )) -eq 0 ]"
check "put -p of a writable file leaves it writable" "[ -w '$root/rw up.txt' ] && [ \$(( 0\$(stat -c %a '$root/rw up.txt') & 0200 )) -ne 0 ]"
check "chmod 444 makes the file read-only" "[ \$(( 0\$(stat -c %a '$root/kept.txt') & 0222 )) -eq 0 ]"

# ---- rm of a folder, rmdir of a file, long names -------------------------------------------------------
sftp_run removes <<'EOF'
ls -l
-rm "a folder"
-rmdir kept.txt
EOF
check "rm of a folder leaves the folder and what it holds" "[ \"\$(cat '$root/a folder/inside.txt')\" = inside ]"
check "rmdir of a file leaves the file" "[ \"\$(cat '$root/kept.txt')\" = keep ]"
check "both refusals reach the client" \
    "[ \$(grep -c -i -E 'Couldn.t delete|remote (delete|rmdir)|Failure' '$work/removes.out') -ge 2 ]"
check "ls -l shows the folder with its search bit" "grep -q -E '^drwx------ .* a folder\$' '$work/removes.out'"

# ---- scp -p both ways -------------------------------------------------------------------------------------
echo "scp upload" >"$local/scp up.txt"
touch -d '2003-04-05 06:07:08 UTC' "$local/scp up.txt"
scp_run scp-up "$local/scp up.txt" "u@127.0.0.1:/scp up.txt"
check "scp -p uploads ($scp_rc)" "[ $scp_rc -eq 0 ] && cmp -s '$local/scp up.txt' '$root/scp up.txt'"
check "scp -p keeps the modification time of the upload" \
    "[ \$(stat -c %Y '$root/scp up.txt') -eq \$(stat -c %Y '$local/scp up.txt') ]"
scp_run scp-down "u@127.0.0.1:/served.txt" "$local/served.txt"
check "scp -p downloads ($scp_rc)" "[ $scp_rc -eq 0 ] && cmp -s '$root/served.txt' '$local/served.txt'"
check "scp -p keeps the server's modification time" \
    "[ \$(stat -c %Y '$local/served.txt') -eq \$(stat -c %Y '$root/served.txt') ]"

stop_pellbox "$pid" "$log" "the server"
echo "$failures failure(s)"
[ "$failures" -eq 0 ]
