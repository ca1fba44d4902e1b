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
# A PNG of the window's first size (683 x 450), not a blank picture.
python3 - "$out" <<'PY' || { echo "FAIL $out is not the expected picture"; exit 1; }
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
width, height = struct.unpack('>II', data[16:24])
assert (width, height) == (683, 450), (width, height)
pos, idat = 8, b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if kind == b'IDAT':
        idat += data[pos + 8:pos + 8 + length]
    pos += 12 + length
raw = zlib.decompress(idat)
stride = width * 3 + 1
colours = {raw[y * stride + 1 + x * 3:y * stride + 4 + x * 3] for y in range(height) for x in range(width)}
assert len(colours) > 64, 'the picture is nearly blank'
# The log's orange refusal line and the navigation bar's grey are in it.
assert b'\xff\x57\x33' in colours and b'\x2d\x2d\x30' in colours, 'colours missing'
print('ok   %s: %d x %d, %d colours' % (sys.argv[1], width, height, len(colours)))
PY
