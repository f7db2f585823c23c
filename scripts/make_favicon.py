#!/usr/bin/env python3
"""Draws the web page's icon and writes it as an ICO file with three 32-bit
images of 48, 32 and 16 pixels: a faceted amber gem on a dark rounded tile.

    python3 scripts/make_favicon.py www/favicon.ico

Only the standard library; the output is the same on every run.
"""

import struct
import sys

SIZES = (48, 32, 16)
SAMPLES = 4  # per axis, for smooth edges

TILE = (0x1F, 0x29, 0x33)
FACETS = {  # light from the upper left
    "top_left": (0xFF, 0xD5, 0x6B),
    "top_right": (0xF5, 0xB0, 0x2E),
    "bottom_left": (0xE0, 0x8E, 0x0B),
    "bottom_right": (0xB8, 0x6B, 0x00),
}


def in_rounded_square(x, y, radius):
    """(x, y) in the unit square with corners rounded by `radius`."""
    if not (0.0 <= x <= 1.0 and 0.0 <= y <= 1.0):
        return False
    cx = min(max(x, radius), 1.0 - radius)
    cy = min(max(y, radius), 1.0 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def gem_facet(x, y):
    """The facet of the gem (a diamond around the centre) at (x, y), or None."""
    dx, dy = x - 0.5, y - 0.5
    if abs(dx) / 0.34 + abs(dy) / 0.40 > 1.0:
        return None
    if dy < 0:
        return "top_left" if dx < 0 else "top_right"
    return "bottom_left" if dx < 0 else "bottom_right"


def sample(x, y):
    """RGBA of one sample point; None outside the tile."""
    if not in_rounded_square(x, y, 0.2):
        return None
    facet = gem_facet(x, y)
    return FACETS[facet] if facet else TILE


def render(size):
    """Rows of (r, g, b, a) from the top, averaged over SAMPLES x SAMPLES."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    color = sample((px + (sx + 0.5) / SAMPLES) / size,
                                   (py + (sy + 0.5) / SAMPLES) / size)
                    if color:
                        r, g, b, hits = r + color[0], g + color[1], b + color[2], hits + 1
            if hits:
                row.append((r // hits, g // hits, b // hits, 255 * hits // (SAMPLES * SAMPLES)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def dib(size):
    """BITMAPINFOHEADER, BGRA pixels bottom-up, then an all-clear AND mask."""
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(render(size)) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + mask


def ico():
    images = [dib(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_favicon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(ico())


if __name__ == "__main__":
    main()
