#!/usr/bin/env python3
"""Draws the shell's pictures as PNG files: the tray icon on and off
(32 x 32) and the window icon (32 x 32), all 8-bit RGBA on a transparent
background. (The page draws its own logo when it is built.)

The mark is a light-blue woven diamond: nested squares turned by 45 degrees
whose strands pass over and under each other. Shapes are sampled 8 x 8
times per pixel, so edges come out smooth without any imaging library.

    scripts/draw-icons.py            write the files into the source tree
    scripts/draw-icons.py --check    fail when a committed file differs
"""
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BLUE = (94, 200, 245)
SHADE = (40, 130, 190)
SAMPLES = 8


def png(width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def render(size, shape, alpha=255):
    """shape(u, v) -> colour or None, with u, v in -1..1 from the centre."""
    out = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    u = ((x + (sx + 0.5) / SAMPLES) / size) * 2 - 1
                    v = ((y + (sy + 0.5) / SAMPLES) / size) * 2 - 1
                    c = shape(u, v)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                o = (y * size + x) * 4
                for i in range(3):
                    out[o + i] = round(acc[i] / hits)
                out[o + 3] = round(alpha * hits / (SAMPLES * SAMPLES))
    return out


def woven_diamond(u, v):
    """Two nested diamond rings and a centre stone; where the rings' strands
    would cross the diagonals, the outer one passes over (a darker seam marks
    the under-strand)."""
    d = abs(u) + abs(v)  # diamond distance: 1 at the tips
    if 0.78 <= d <= 0.96:
        return BLUE
    if 0.44 <= d <= 0.62:
        # Seams where the inner ring dips under the diagonal strands.
        if min(abs(u), abs(v)) < 0.05:
            return SHADE
        return BLUE
    if d <= 0.24:
        return BLUE
    # Diagonal strands joining the rings, woven through the gap.
    if 0.62 < d < 0.78 and min(abs(u), abs(v)) < 0.07:
        return BLUE
    return None


def interlaced_rhombus(u, v):
    """The window icon: a rhombus filled with two sets of strands, one along
    each edge direction, crossing over and under in a checker pattern."""
    a = (u + v) / 2 * 1.02  # along one edge direction
    b = (u - v) / 2 * 1.02  # along the other
    if abs(a) > 0.47 or abs(b) > 0.47:
        return None
    if abs(a) > 0.42 or abs(b) > 0.42:
        return BLUE  # frame
    pitch = 0.84 / 4
    ia = int((a + 0.42) / pitch)
    ib = int((b + 0.42) / pitch)
    fa = ((a + 0.42) % pitch) / pitch
    fb = ((b + 0.42) % pitch) / pitch
    in_a = 0.2 < fb < 0.8  # on a strand running along a
    in_b = 0.2 < fa < 0.8  # on a strand running along b
    if in_a and in_b:
        # A crossing: which strand is on top alternates like a weave.
        top_a = (ia + ib) % 2 == 0
        edge = fa if top_a else fb
        if 0.25 < edge < 0.75:
            return BLUE
        return SHADE
    if in_a or in_b:
        return BLUE
    return None


def pictures():
    yield ROOT / "src/shell/icons/tray-on.png", png(32, 32, render(32, woven_diamond))
    yield ROOT / "src/shell/icons/tray-off.png", png(32, 32, render(32, woven_diamond, alpha=153))
    yield ROOT / "src/shell/icons/window-icon.png", png(32, 32, render(32, interlaced_rhombus))


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for path, data in pictures():
        if check:
            if not path.exists() or path.read_bytes() != data:
                stale.append(str(path))
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    if stale:
        print("out of date (run scripts/draw-icons.py):", *stale, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
