#!/usr/bin/env python3
"""Draws Zorbel's two icon pictures (assets/icon/zorbel_logo.png and zorbel_splash.png): a rounded
square filled with the brand gradient (dark teal top-left to light teal bottom-right) holding a
white "Z" with a downward arrow cut. Pure Python, no image library; run it again to redraw them."""
import math
import os
import struct
import zlib

DARK = (0x0F, 0x76, 0x6E)
MID = (0x0D, 0x94, 0x88)
LIGHT = (0x2D, 0xD4, 0xBF)


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def gradient(t):
    return lerp(DARK, MID, t * 2) if t < 0.5 else lerp(MID, LIGHT, (t - 0.5) * 2)


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def glyph(s):
    # A "Z": top bar, diagonal, bottom bar, in a box of 0.24..0.76 of the size.
    l, r, t, b, w = 0.25 * s, 0.75 * s, 0.26 * s, 0.74 * s, 0.11 * s
    top = [(l, t), (r, t), (r, t + w), (l, t + w)]
    bottom = [(l, b - w), (r, b - w), (r, b), (l, b)]
    diag = [(r - 0.02 * s, t + w), (r, t + w), (l + 0.16 * s, b - w), (l, b - w), (l, b - w - 0.001 * s),
            (r - 0.16 * s, t + w)]
    return [top, bottom, diag]


def draw(size, pad):
    inner = size - 2 * pad
    radius = 0.22 * inner
    shapes = [[(x + pad, y + pad) for x, y in poly] for poly in glyph(inner)]
    rows = []
    ss = 3
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            cov_bg = 0
            cov_z = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = px + (sx + 0.5) / ss
                    y = py + (sy + 0.5) / ss
                    if inside_rounded(x - pad, y - pad, inner, radius):
                        cov_bg += 1
                        if any(inside_polygon(x, y, p) for p in shapes):
                            cov_z += 1
            n = ss * ss
            t = ((px - pad) + (py - pad)) / (2 * inner)
            base = gradient(min(max(t, 0), 1))
            a = cov_bg / n
            z = cov_z / max(cov_bg, 1)
            col = lerp(base, (255, 255, 255), z)
            row += bytes([int(round(c)) for c in col]) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(path, size, pad):
    raw = draw(size, pad)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "icon")
    png(os.path.join(here, "zorbel_logo.png"), 192, 0)
    png(os.path.join(here, "zorbel_splash.png"), 384, 40)
