#!/usr/bin/env python3
"""Writes the placeholder program icon: a white location pin on a blue
disc, at 16, 24, 32, 48 and 256 pixels, as a Windows .ico file.

  placeholder-icon.py OUTPUT.ico

Standard library only; the same input always gives the same bytes."""

import math
import struct
import sys
import zlib

BLUE = (0x1F, 0x5F, 0xBF)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(x, y, n, inside):
    """Share of the pixel (x, y) of an n-pixel image that inside() covers,
    from 4x4 samples (smooth edges)."""
    hits = 0
    for i in range(4):
        for j in range(4):
            u = (x + (i + 0.5) / 4) / n
            v = (y + (j + 0.5) / 4) / n
            hits += inside(u, v)
    return hits / 16


def disc(u, v):
    return (u - 0.5) ** 2 + (v - 0.5) ** 2 <= 0.47 ** 2


def pin(u, v):
    # A round head with a hole and a point below it.
    cx, cy, r = 0.5, 0.40, 0.20
    d = math.hypot(u - cx, v - cy)
    if d <= r:
        return d >= r * 0.42
    if cy <= v <= 0.82:
        half = r * (0.82 - v) / (0.82 - cy)
        return abs(u - cx) <= half
    return False


def pixels(n):
    """Rows top to bottom of (r, g, b, a)."""
    rows = []
    for y in range(n):
        row = []
        for x in range(n):
            a = coverage(x, y, n, disc)
            w = coverage(x, y, n, pin)
            rgb = tuple(round(b * (1 - w) + c * w) for b, c in zip(BLUE, WHITE))
            row.append((*rgb, round(255 * max(a, w))))
        rows.append(row)
    return rows


def bmp_entry(n):
    """A 32-bit image with its AND mask, as the icon format wants for the
    small sizes (bottom row first)."""
    rows = pixels(n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((n + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def png_entry(n):
    rows = pixels(n)
    raw = b"".join(b"\0" + b"".join(bytes(px) for px in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sizes = (16, 24, 32, 48, 256)
    images = [png_entry(n) if n >= 256 else bmp_entry(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
