#!/usr/bin/env bash
# Runs a Windows program under wine on a virtual X server (Xvfb), so that its
# window opens without a screen. Usage: under_x.sh <wine> <program.exe> [args...]
set -u
for tool in xvfb-run xauth; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed (scripts/deps windows installs it)"; exit 1; }
done
export WINEDEBUG=${WINEDEBUG:--all}
exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
