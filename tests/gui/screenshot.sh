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
python3 - "$out" <<'PY' || { echo "FAIL $out is not the expected picture"; exit 1; }
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
width, height = struct.unpack('>II', data[16:24])
assert (width, height) == (880, 660), (width, height)
# Gather the image data and count the distinct bytes: a blank picture has few.
pos, idat = 8, b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if kind == b'IDAT':
        idat += data[pos + 8:pos + 8 + length]
    pos += 12 + length
pixels = zlib.decompress(idat)
assert len(set(pixels)) > 64, 'the picture is nearly blank'
print('ok   %s: %d x %d' % (sys.argv[1], width, height))
PY
