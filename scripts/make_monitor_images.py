#!/usr/bin/env python3
"""Draws the tray monitor's images and writes them as 32-bit PNG files on a
transparent ground: three status discs, a play triangle, a stop square, a
gear, a folder (48x48 each) and the logo (380x380), a plain geometric mark.

    python3 scripts/make_monitor_images.py monitor/images

Only the standard library; the output is the same on every run.
"""

import math
import os
import struct
import sys
import zlib

SAMPLES = 4  # per axis, for smooth edges


def disc(colour, rim):
    """A disc with a darker rim and a soft highlight to the upper left."""

    def shape(x, y):
        d = math.hypot(x - 0.5, y - 0.5)
        if d > 0.42:
            return None
        if d > 0.36:
            return rim
        # Lighter towards the upper left, like a lit bead.
        h = max(0.0, 1.0 - math.hypot(x - 0.38, y - 0.36) / 0.30)
        return tuple(round(c + (255 - c) * 0.45 * h) for c in colour)

    return shape


def play(x, y):
    """A triangle pointing right, its centre of mass on the image's centre."""
    left, right, top, bottom = 0.28, 0.80, 0.18, 0.82
    if x < left or x > right:
        return None
    half = (bottom - top) / 2 * (right - x) / (right - left)
    return (0x2E, 0x9E, 0x44) if abs(y - 0.5) <= half else None


def stop(x, y):
    """A square with slightly rounded corners."""
    lo, hi, r = 0.22, 0.78, 0.05
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
        return (0xC6, 0x28, 0x28)
    return None


def gear(x, y):
    """A gear of eight teeth around a hole."""
    dx, dy = x - 0.5, y - 0.5
    d = math.hypot(dx, dy)
    if d < 0.12:
        return None
    angle = math.atan2(dy, dx)
    # A tooth covers a third of each eighth of the turn.
    tooth = math.cos(angle * 8) > 0.35
    outer = 0.44 if tooth else 0.33
    return (0x5F, 0x6B, 0x76) if d <= outer else None


def folder(x, y):
    """A folder: a tab on the upper left above a wide body."""
    if 0.12 <= x <= 0.88 and 0.30 <= y <= 0.80:
        return (0xE8, 0xA3, 0x17) if y > 0.36 else (0xD0, 0x8C, 0x0A)
    if 0.12 <= x <= 0.45 and 0.22 <= y < 0.30:
        return (0xD0, 0x8C, 0x0A)
    return None


def logo(x, y):
    """A navy hexagon holding an amber diamond cut in four facets."""
    dx, dy = x - 0.5, y - 0.5
    # Hexagon with flat top and bottom, circumradius 0.47.
    r = 0.47
    ax, ay = abs(dx), abs(dy)
    if ay > r * math.sqrt(3) / 2 or math.sqrt(3) * ax + ay > r * math.sqrt(3):
        return None
    if abs(dx) / 0.22 + abs(dy) / 0.30 <= 1.0:
        if dy < 0:
            return (0xFF, 0xD5, 0x6B) if dx < 0 else (0xF5, 0xB0, 0x2E)
        return (0xE0, 0x8E, 0x0B) if dx < 0 else (0xB8, 0x6B, 0x00)
    # A thin lighter ring just inside the edge.
    inner = r - 0.035
    if ay > inner * math.sqrt(3) / 2 or math.sqrt(3) * ax + ay > inner * math.sqrt(3):
        return (0x3A, 0x5A, 0x8C)
    return (0x1B, 0x2A, 0x49)


IMAGES = {
    "status-green.png": (48, disc((0x2E, 0xB8, 0x4B), (0x1E, 0x7A, 0x32))),
    "status-yellow.png": (48, disc((0xF2, 0xC0, 0x1E), (0xA8, 0x82, 0x08))),
    "status-red.png": (48, disc((0xE0, 0x3A, 0x3A), (0x96, 0x1E, 0x1E))),
    "action-start.png": (48, play),
    "action-stop.png": (48, stop),
    "config-gear.png": (48, gear),
    "config-folder.png": (48, folder),
    "brivane-logo.png": (380, logo),
}


def render(size, shape):
    """Rows of RGBA bytes from the top, averaged over SAMPLES x SAMPLES."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    colour = shape(x, y)
                    if colour:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        hits += 1
            if hits:
                row += bytes((r // hits, g // hits, b // hits, 255 * hits // SAMPLES**2))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter "none" on each row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_monitor_images.py <folder>")
    folder_path = sys.argv[1]
    os.makedirs(folder_path, exist_ok=True)
    for name, (size, shape) in IMAGES.items():
        with open(os.path.join(folder_path, name), "wb") as out:
            out.write(png(size, render(size, shape)))


if __name__ == "__main__":
    main()
