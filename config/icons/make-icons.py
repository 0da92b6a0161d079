#!/usr/bin/env python3
"""Draws the default window icon (32x32.png): a rounded violet square with a white "V".

Run it from anywhere; it writes beside itself. Only the standard library is used, so the
icon can be redrawn on any machine with python3.
"""
import math
import os
import struct
import zlib

SIZE = 32
BACKGROUND = (108, 76, 230)
FOREGROUND = (255, 255, 255)


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel (x, y) that the shape covers, by supersampling."""
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def in_rounded_square(px, py, radius=7.0, margin=1.0):
    lo, hi = margin, SIZE - margin
    if not (lo <= px <= hi and lo <= py <= hi):
        return False
    cx = min(max(px, lo + radius), hi - radius)
    cy = min(max(py, lo + radius), hi - radius)
    return math.hypot(px - cx, py - cy) <= radius


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_v(px, py, half_width=2.2):
    left = distance_to_segment(px, py, 9.5, 9.0, 16.0, 23.0)
    right = distance_to_segment(px, py, 22.5, 9.0, 16.0, 23.0)
    return min(left, right) <= half_width


def pixels():
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            alpha = coverage(in_rounded_square, x, y)
            mark = coverage(in_v, x, y)
            rgb = [round(b + (f - b) * mark) for b, f in zip(BACKGROUND, FOREGROUND)]
            row += bytes(rgb + [round(255 * alpha)])
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "32x32.png"), "wb") as out:
        out.write(png(pixels()))
