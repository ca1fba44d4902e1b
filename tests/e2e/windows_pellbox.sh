#!/usr/bin/env bash
# Runs pellbox.exe under wine the way the end-to-end scripts run the Linux
# program: a root folder given as a Linux path is passed in its Windows form
# (winepath), and SIGTERM or SIGINT become the console's Ctrl+C, so the
# program stops as it stops on Windows. The settings are Windows' own, in the
# wine prefix's %APPDATA%.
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
# The program's output goes through a pipe: on a terminal, wine's console would
# redraw every character with cursor sequences.
wine "$exe" "${args[@]}" > >(cat) 2>&1 &
child=$!
trap 'kill -INT "$child" 2>/dev/null' TERM INT
while :; do
    wait "$child"
    rc=$?
    kill -0 "$child" 2>/dev/null || break
done
exit "$rc"
