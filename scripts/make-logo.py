#!/usr/bin/env python3
"""Draws Varnel's logo (res/logo.png): a small waterfall of keyed CW traces
under an antenna, on a night-blue tile. Standard library only, so the image
can be rebuilt anywhere: python3 scripts/make-logo.py [output.png]

The drawing is rendered at 4x and box-filtered down, which gives smooth edges
without any imaging library. The output is byte-for-byte reproducible.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 96  # pixels; large enough for a hi-dpi header, small as a file
SS = 4  # supersampling factor per axis
N = SIZE * SS

BG_TOP = (10, 22, 44)
BG_BOTTOM = (4, 10, 22)
TRACE_COLOURS = [(60, 200, 255), (255, 205, 60), (60, 200, 255), (120, 240, 170)]
MAST = (235, 240, 250)
WAVE = (255, 150, 60)


def new_canvas():
    rows = []
    for y in range(N):
        k = y / (N - 1)
        c = tuple(round(a + (b - a) * k) for a, b in zip(BG_TOP, BG_BOTTOM))
        rows.append([c + (255,)] * N)
    return rows


def inside_rounded_square(x, y, r):
    # pixel centre coordinates; corner radius r, all in supersampled units
    cx = min(max(x, r), N - r)
    cy = min(max(y, r), N - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def blend(px, colour, alpha):
    r, g, b, a = px
    return (
        round(r + (colour[0] - r) * alpha),
        round(g + (colour[1] - g) * alpha),
        round(b + (colour[2] - b) * alpha),
        a,
    )


def draw(canvas):
    # Keyed traces: Morse patterns running down like a waterfall, the DX's
    # trace (yellow) left of the pile-up, as an operator sees it in split.
    patterns = ["-.-. --.-", "...- .-. -.", "-.. -..-", ".-. ..-."]
    unit = 3 * SS
    for i, (pattern, colour) in enumerate(zip(patterns, TRACE_COLOURS)):
        x0 = round((0.16 + i * 0.2) * N)
        width = 4 * SS
        y = round(0.42 * N)
        for ch in pattern:
            if ch == " ":
                y += 2 * unit
                continue
            length = unit if ch == "." else 3 * unit
            for yy in range(y, min(y + length, N)):
                fade = 1.0 - 0.6 * (yy - 0.42 * N) / (0.58 * N)
                for xx in range(x0, x0 + width):
                    canvas[yy][xx] = blend(canvas[yy][xx], colour, 0.9 * fade)
            y += length + unit

    # The antenna: a mast with two radiators and three arcs of radio waves.
    cx = N / 2
    top = 0.10 * N
    foot = 0.40 * N

    def segment(x1, y1, x2, y2, half_width, colour):
        for yy in range(int(min(y1, y2) - half_width), int(max(y1, y2) + half_width) + 1):
            for xx in range(int(min(x1, x2) - half_width), int(max(x1, x2) + half_width) + 1):
                dx, dy = x2 - x1, y2 - y1
                t = ((xx - x1) * dx + (yy - y1) * dy) / (dx * dx + dy * dy)
                t = min(1.0, max(0.0, t))
                px, py = x1 + t * dx, y1 + t * dy
                if (xx - px) ** 2 + (yy - py) ** 2 <= half_width**2 and 0 <= xx < N and 0 <= yy < N:
                    canvas[yy][xx] = blend(canvas[yy][xx], colour, 1.0)

    segment(cx, top, cx, foot, 1.6 * SS, MAST)
    segment(cx, top + 0.05 * N, cx - 0.13 * N, foot, 1.2 * SS, MAST)
    segment(cx, top + 0.05 * N, cx + 0.13 * N, foot, 1.2 * SS, MAST)
    for k, radius in enumerate((0.10, 0.17, 0.24)):
        r = radius * N
        for side in (-1, 1):
            for step in range(80):
                a = math.radians(-40 + 80 * step / 79)
                x = cx + side * r * math.cos(a)
                y = top + r * math.sin(a)
                for yy in range(int(y - 2 * SS), int(y + 2 * SS) + 1):
                    for xx in range(int(x - 2 * SS), int(x + 2 * SS) + 1):
                        if (xx - x) ** 2 + (yy - y) ** 2 <= (1.1 * SS) ** 2 and 0 <= yy < N:
                            canvas[yy][xx] = blend(canvas[yy][xx], WAVE, 0.95 - 0.2 * k)

    # Rounded tile: everything outside the corners becomes transparent.
    radius = 0.18 * N
    for y in range(N):
        for x in range(N):
            if not inside_rounded_square(x + 0.5, y + 0.5, radius):
                canvas[y][x] = (0, 0, 0, 0)


def downsample(canvas):
    out = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            acc = [0, 0, 0, 0]
            for yy in range(y * SS, (y + 1) * SS):
                for xx in range(x * SS, (x + 1) * SS):
                    r, g, b, a = canvas[yy][xx]
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (SS * SS)
            if acc[3]:
                row += bytes(round(acc[i] / acc[3]) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(alpha))
        out.append(bytes(row))
    return out


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "res", "logo.png")
    canvas = new_canvas()
    draw(canvas)
    data = png(downsample(canvas))
    with open(target, "wb") as f:
        f.write(data)
    print(f"{target}: {len(data)} bytes")


if __name__ == "__main__":
    main()
