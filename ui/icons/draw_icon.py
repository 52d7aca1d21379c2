#!/usr/bin/env python3
"""Draws the program's 32 x 32 icon: a row of level bars on a dark tile, one bar in a
second colour where a damaged stretch was patched. Writes tolvane-32.png and
tolvane.svg beside this script; both show the same picture."""

import os
import struct
import zlib

SIZE = 32
TILE = (29, 53, 87)
BAR = (241, 250, 238)
PATCH = (244, 162, 97)
# (left column, height) of each 2-pixel bar, centred on the tile's middle row
BARS = [(5, 8), (8, 14), (11, 20), (14, 10), (17, 10), (20, 18), (23, 12), (26, 6)]
PATCHED = {14, 17}
RADIUS = 5


def inside_tile(x, y):
    # A square with rounded corners of RADIUS pixels.
    cx = min(max(x + 0.5, RADIUS), SIZE - RADIUS)
    cy = min(max(y + 0.5, RADIUS), SIZE - RADIUS)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= RADIUS ** 2


def pixels():
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            colour, alpha = TILE, 255 if inside_tile(x, y) else 0
            for left, height in BARS:
                top = 16 - height // 2
                if left <= x < left + 2 and top <= y < top + height:
                    colour = PATCH if left in PATCHED else BAR
            row.append((*colour, alpha))
        rows.append(row)
    return rows


def write_png(path, rows):
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_svg(path):
    hexa = lambda c: "#%02x%02x%02x" % c
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
             f'viewBox="0 0 {SIZE} {SIZE}">',
             f'  <rect width="{SIZE}" height="{SIZE}" rx="{RADIUS}" fill="{hexa(TILE)}"/>']
    for left, height in BARS:
        colour = PATCH if left in PATCHED else BAR
        parts.append(f'  <rect x="{left}" y="{16 - height // 2}" width="2" height="{height}" '
                     f'fill="{hexa(colour)}"/>')
    parts.append("</svg>")
    with open(path, "w") as out:
        out.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write_png(os.path.join(here, "tolvane-32.png"), pixels())
    write_svg(os.path.join(here, "tolvane.svg"))
