#!/usr/bin/env bash
# Large reads and writes with OpenSSH sftp against the console program:
# - with no options the client takes the server's limits@openssh.com
#   (255 KiB reads and writes) and uses them;
# - sftp -B 262144 -R 64 (reads cut to 255 KiB by the server; the client's
#   own writes of that size exceed its 256 KiB message limit, so the put runs
#   with -B 261120) and sftp -B 200000 (writes the server once refused by
#   ending the connection) get and put a 40 MiB file;
# every file that arrives is compared by SHA-256, and the log shows no
# framing error.
# Usage: sftp_large_buffers_e2e.sh <path to pellbox>
set -u
pellbox="$1"
work=$(mktemp -d)
. "$(dirname "$0")/e2e_lib.sh"
trap e2e_cleanup EXIT

need "$python" python3
need sftp openssh-client
need sshpass sshpass

password='large buffers e2e'
export SSHPASS="$password"
root="$work/root"
local="$work/local"
mkdir -p "$root" "$local"
sha() { sha256sum <"$1" | cut -d' ' -f1; }
same() { [ -f "$1" ] && [ -f "$2" ] && [ "$(sha "$1")" = "$(sha "$2")" ]; }

head -c $((40 << 20)) /dev/urandom >"$root/big.bin"
cp "$root/big.bin" "$local/up.bin"

start_pellbox large "$root" "$password"
pid=$srv_pid port=$srv_port log=$srv_log
closed=0

sftp_run limits -vvv <<'EOF2'
get big.bin plain.bin
put up.bin plain-up.bin
EOF2
check "get and put with the client's defaults succeed ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
check "the client reads the limits and uses 255 KiB reads and writes" \
    "grep -q -F 'server upload/download buffer sizes 261120 / 261120; using 261120 / 261120' '$work/limits.out'"
check "the default get arrives whole" "same '$root/big.bin' '$local/plain.bin'"
check "the default put arrives whole" "same '$local/up.bin' '$root/plain-up.bin'"

for opts in "-B 262144 -R 64|-B 261120 -R 64" "-B 200000|-B 200000"; do
    get_opts=${opts%|*} put_opts=${opts#*|}
    name=$(echo "$get_opts" | tr -c 'a-zA-Z0-9' '_')
    # shellcheck disable=SC2086  # the options are words
    sftp_run "get$name" $get_opts <<EOF2
get big.bin got$name.bin
EOF2
    check "sftp $get_opts get succeeds ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
    check "sftp $get_opts get arrives with the same SHA-256" "same '$root/big.bin' '$local/got$name.bin'"
    # shellcheck disable=SC2086
    sftp_run "put$name" $put_opts <<EOF2
put up.bin put$name.bin
EOF2
    check "sftp $put_opts put succeeds ($sftp_rc)" "[ $sftp_rc -eq 0 ]"
    check "sftp $put_opts put arrives with the same SHA-256" "same '$local/up.bin' '$root/put$name.bin'"
done
check "no request was too long or badly framed" "! grep -q -E 'Request too long|Invalid packet size' '$log'"
stop_pellbox "$pid" "$log" "the server"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
