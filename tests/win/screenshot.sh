#!/usr/bin/env bash
# Draws the Win32 window under wine and Xvfb (log lines in every colour, the
# bar and the settings panel open, the server started) and keeps the picture.
# Usage: screenshot.sh <wine> <pellbox_win_tests.exe> <output.png>
set -u
wine="$1"
tests="$2"
out="$3"
rm -f "$out"
"$(dirname "$0")/under_x.sh" "$wine" "$tests" --screenshot "$out" || { echo "FAIL the screenshot run failed"; exit 1; }
# A PNG of the window's first size, not blank, with the log's orange refusal
# line and the navigation bar's grey in it.
python3 "$(dirname "$0")/../tools/check_png.py" "$out" 683 450 ff5733 2d2d30 ||
    { echo "FAIL $out is not the expected picture"; exit 1; }
