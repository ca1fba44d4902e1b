#!/usr/bin/env bash
# Runs pellbox.exe under wine the way the end-to-end scripts run the Linux
# program, so that they serve the Windows build unchanged: a root folder given
# as a Linux path is passed in its Windows form (winepath), the settings go to
# $XDG_CONFIG_HOME (as %APPDATA%, which Windows' own settings place is taken
# from) when that is set, and SIGTERM or SIGINT become the console's Ctrl+C, so
# the program stops as it stops on Windows.
# Usage: windows_pellbox.sh PELLBOX.EXE ARGS...
set -u
exe="$1"
shift
export WINEDEBUG=${WINEDEBUG:--all}
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --root) args+=("$1" "$(winepath -w "$2")"); shift 2 ;;
        --root=*) args+=("--root=$(winepath -w "${1#--root=}")"); shift ;;
        *) args+=("$1"); shift ;;
    esac
done
if [ -n "${XDG_CONFIG_HOME:-}" ]; then
    APPDATA=$(winepath -w "$XDG_CONFIG_HOME")
    export APPDATA
fi
wine "$exe" "${args[@]}" &
child=$!
trap 'kill -INT "$child" 2>/dev/null' TERM INT
while :; do
    wait "$child"
    rc=$?
    kill -0 "$child" 2>/dev/null || break
done
exit "$rc"
