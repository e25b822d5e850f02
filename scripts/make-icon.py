#!/usr/bin/env python3
"""Draws the program's icon pixel by pixel and writes it twice:

  res/windows/zelvar-gps-bridge.ico  the Windows program's icon: images of 16,
                                     24, 32, 48 and 64 pixels as uncompressed
                                     32-bit bitmaps, which every part of
                                     Windows reads, and one of 256 pixels as
                                     PNG (Explorer's large icons; Windows
                                     reads PNG only at that size)
  web/favicon.ico                    the settings page's icon: the five small
                                     images as PNG inside the icon file, which
                                     browsers read, about 2 KB

The picture: a blue rounded square (the page's primary colour) holding a white
position mark, a ring with a dot in its centre and four ticks pointing out of
it, as on a chart plotter. Each pixel is sampled 8 x 8 times for smooth edges.

  scripts/make-icon.py [--preview DIR]   (--preview also writes icon-N.png)
Python 3, standard library only."""

import argparse
import math
import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 64)
LARGE = 256  # only in the Windows icon, as PNG
BLUE = (0x3A, 0x4A, 0xDE)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 8


def rounded_square(x, y, r):
    """Inside the unit square with corners of radius r (coordinates 0..1)."""
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def mark(x, y, size):
    """Inside the white position mark (coordinates 0..1, centre 0.5, 0.5).
    Small sizes get thicker strokes so that the mark stays readable."""
    stroke = max(0.085, 1.6 / size)
    d = math.hypot(x - 0.5, y - 0.5)
    ring_r = 0.235
    if abs(d - ring_r) <= stroke / 2:
        return True
    if d <= max(0.075, 1.4 / size):
        return True
    # Ticks from the ring outwards, on the four compass points.
    inner, outer = ring_r, 0.40
    half = stroke / 2
    if abs(x - 0.5) <= half and (inner <= abs(y - 0.5) <= outer):
        return True
    if abs(y - 0.5) <= half and (inner <= abs(x - 0.5) <= outer):
        return True
    return False


def draw(size):
    """Rows of (r, g, b, a) from the top, straight (not premultiplied) alpha."""
    radius = 0.22
    margin = 0.5 / size if size <= 24 else 1.0 / size  # keep the tile off the edge
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            tile = white = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    u = (x - margin) / (1 - 2 * margin)
                    v = (y - margin) / (1 - 2 * margin)
                    if 0 <= u <= 1 and 0 <= v <= 1 and rounded_square(u, v, radius):
                        tile += 1
                        if mark(u, v, size):
                            white += 1
            n = SAMPLES * SAMPLES
            a = tile / n
            if tile == 0:
                row.append((0, 0, 0, 0))
                continue
            w = white / tile
            rgb = tuple(round(BLUE[i] * (1 - w) + WHITE[i] * w) for i in range(3))
            row.append((*rgb, round(a * 255)))
        rows.append(row)
    return rows


def dib(rows):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # transparent for programs that ignore the alpha channel
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + pixels + mask


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        # A width and height of 0 stand for 256.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--preview", help="also write icon-<size>.png into this folder")
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    drawn = [(s, draw(s)) for s in SIZES]
    large = draw(LARGE)
    outputs = (
        (("res", "windows", "zelvar-gps-bridge.ico"),
         [(s, dib(rows)) for s, rows in drawn] + [(LARGE, png(large))]),
        (("web", "favicon.ico"), [(s, png(rows)) for s, rows in drawn]),
    )
    for parts, images in outputs:
        data = ico(images)
        path = os.path.join(root, *parts)
        with open(path, "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (path, len(data)))
    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        for s, rows in drawn + [(LARGE, large)]:
            with open(os.path.join(args.preview, "icon-%d.png" % s), "wb") as f:
                f.write(png(rows))


if __name__ == "__main__":
    main()
