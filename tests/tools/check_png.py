#!/usr/bin/env python3
"""Checks a window picture: a PNG of the given size that is not blank (more
than 64 distinct byte values or colours) and holds each colour named
(RRGGBB, 8-bit RGB pictures only).

    check_png.py FILE WIDTH HEIGHT [RRGGBB...]
"""
import struct
import sys
import zlib

name, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
wanted = [bytes.fromhex(c) for c in sys.argv[4:]]
data = open(name, 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
w, h = struct.unpack('>II', data[16:24])
assert (w, h) == (width, height), (w, h)
pos, idat = 8, b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    if kind == b'IDAT':
        idat += data[pos + 8:pos + 8 + length]
    pos += 12 + length
pixels = zlib.decompress(idat)
assert len(set(pixels)) > 64 or len(wanted) > 0, 'the picture is nearly blank'
if wanted:
    colour_type = data[25]
    assert colour_type == 2, 'colours are checked in RGB pictures only'
    stride = w * 3 + 1
    colours = {pixels[y * stride + 1 + x * 3:y * stride + 4 + x * 3] for y in range(h) for x in range(w)}
    assert len(colours) > 64, 'the picture is nearly blank'
    for c in wanted:
        assert c in colours, 'colour %s missing' % c.hex()
print('ok   %s: %d x %d' % (name, w, h))
