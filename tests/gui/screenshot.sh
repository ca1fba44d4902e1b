#!/usr/bin/env bash
# Draws the window under a virtual X server (Xvfb) and keeps the picture.
# Usage: screenshot.sh <pellbox_gui_tests> <output.png> [--screenshot | --sessions-screenshot]
set -u
tests="$1"
out="$2"
mode="${3:---screenshot}"
for tool in xvfb-run xauth python3; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed (scripts/deps installs it)"; exit 1; }
done
rm -f "$out"
# Sanitizer builds: faults of the system libraries the window loads are not ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# libxkbcommon (loaded by Qt's X11 platform) hands strndup buffers without a
# terminating zero, which strict string checks take for an overflow.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tests" "$mode" "$out" || {
    echo "FAIL the screenshot run failed"
    exit 1
}
# A PNG of the window's size (880 x 660), not a blank picture.
python3 "$(dirname "$0")/../tools/check_png.py" "$out" 880 660 || { echo "FAIL $out is not the expected picture"; exit 1; }
