#!/usr/bin/env bash
# Runs a Windows program under wine on a virtual X server (Xvfb), so that its
# window opens without a screen. Usage: under_x.sh <wine> <program.exe> [args...]
set -u
export WINEDEBUG=${WINEDEBUG:--all}
# scripts/test --windows starts one virtual X server for the whole run and gives
# its display to every wine process: wine's desktop process, started by
# whichever process needs it first, keeps the display it was started with.
if [ -n "${PELLBOX_WINE_DISPLAY:-}" ]; then
    DISPLAY=$PELLBOX_WINE_DISPLAY exec "$@"
fi
for tool in xvfb-run xauth; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed (scripts/deps windows installs it)"; exit 1; }
done
exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
