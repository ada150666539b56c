#!/usr/bin/env python3
"""Draws the icons and bitmaps of Corvane.exe into res/icons/.

Run once after changing a picture; the generated files are kept in the repository so
that the build needs nothing but the resource compiler. Pure Python, no imaging
library: shapes are described as coverage functions in unit coordinates (0..1 across,
0..1 down) and rendered with 4x4 supersampling.

    python3 res/make_icons.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "icons")

# --------------------------------------------------------------------------- shapes


def shield_half_width(v, inset=0.0):
    """Half width of the shield at height v, or a negative value outside it."""
    top, bottom, shoulder = 0.08 + inset, 0.95 - inset * 1.6, 0.52
    if v < top or v > bottom:
        return -1.0
    w = 0.40 - inset
    if v <= shoulder:
        # slightly curved top edge
        return w
    t = (v - shoulder) / (bottom - shoulder)
    return w * math.sqrt(max(0.0, 1.0 - t * t))


def in_shield(u, v, inset=0.0):
    hw = shield_half_width(v, inset)
    return hw >= 0 and abs(u - 0.5) <= hw


def seg_dist(u, v, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(u - px, v - py)


def polyline(points, width):
    def f(u, v):
        return any(seg_dist(u, v, points[i], points[i + 1]) <= width / 2
                   for i in range(len(points) - 1))
    return f


def circle(cx, cy, r):
    return lambda u, v: (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def rect(u0, v0, u1, v1):
    return lambda u, v: u0 <= u <= u1 and v0 <= v <= v1


def triangle(p0, p1, p2):
    def side(a, b, u, v):
        return (b[0] - a[0]) * (v - a[1]) - (b[1] - a[1]) * (u - a[0])

    def f(u, v):
        s0, s1, s2 = side(p0, p1, u, v), side(p1, p2, u, v), side(p2, p0, u, v)
        return (s0 >= 0 and s1 >= 0 and s2 >= 0) or (s0 <= 0 and s1 <= 0 and s2 <= 0)
    return f


def union(*fs):
    return lambda u, v: any(f(u, v) for f in fs)


GLYPHS = {
    "keyhole": union(circle(0.5, 0.40, 0.11),
                     triangle((0.5, 0.36), (0.41, 0.72), (0.59, 0.72))),
    "cross": union(polyline([(0.33, 0.30), (0.67, 0.66)], 0.11),
                   polyline([(0.67, 0.30), (0.33, 0.66)], 0.11)),
    "dots": union(circle(0.31, 0.47, 0.065), circle(0.5, 0.47, 0.065),
                  circle(0.69, 0.47, 0.065)),
    "check": polyline([(0.29, 0.47), (0.44, 0.63), (0.71, 0.31)], 0.11),
    "arrows": union(polyline([(0.37, 0.70), (0.37, 0.30)], 0.09),
                    triangle((0.37, 0.22), (0.26, 0.38), (0.48, 0.38)),
                    polyline([(0.63, 0.26), (0.63, 0.66)], 0.09),
                    triangle((0.63, 0.74), (0.52, 0.58), (0.74, 0.58))),
    "minus": rect(0.29, 0.42, 0.71, 0.53),
}

# (fill, border) per picture
STATES = {
    "main":               ((0x1E, 0x5A, 0xA8), (0x0E, 0x2E, 0x5C), "keyhole"),
    "disconnected":       ((0x8C, 0x8C, 0x8C), (0x4A, 0x4A, 0x4A), "cross"),
    "connecting":         ((0xE8, 0xA3, 0x17), (0x8A, 0x5C, 0x00), "dots"),
    "connected":          ((0x2E, 0x9B, 0x3E), (0x14, 0x55, 0x1E), "check"),
    "connected_traffic":  ((0x3C, 0xC8, 0x50), (0x14, 0x6E, 0x22), "arrows"),
    "disconnecting":      ((0xD2, 0x55, 0x2A), (0x7A, 0x26, 0x0C), "minus"),
}

WHITE = (0xFF, 0xFF, 0xFF)


def shield_sample(u, v, state):
    """RGBA of one sample of a state's shield picture (alpha 0 or 255)."""
    fill, border, glyph = STATES[state]
    if not in_shield(u, v):
        return None
    if not in_shield(u, v, 0.06):
        return border
    if GLYPHS[glyph](u, v):
        return WHITE
    # soft vertical shading of the fill
    k = 1.12 - 0.25 * v
    return tuple(min(255, int(c * k)) for c in fill)


def render(width, height, sample, ss=4):
    """Rows of (r, g, b, a) top-down; sample(u, v) gives a colour or None."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(ss):
                for sx in range(ss):
                    c = sample((x + (sx + 0.5) / ss) / width, (y + (sy + 0.5) / ss) / height)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row.append((acc[0] // hits, acc[1] // hits, acc[2] // hits,
                            hits * 255 // (ss * ss)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows

# ----------------------------------------------------------------------------- .ico


def ico_image(rows):
    """One icon image: BITMAPINFOHEADER, 32-bit BGRA bottom-up, then the AND mask."""
    h = len(rows)
    w = len(rows[0])
    xor = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(xor) + bytes(mask)


def write_ico(path, images):
    data = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, blob in images:
        data += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32,
                            len(blob), offset)
        offset += len(blob)
        blobs.append(blob)
    for blob in blobs:
        data += blob
    with open(path, "wb") as f:
        f.write(data)

# ----------------------------------------------------------------------------- .bmp

# 6x6x6 colour cube plus a ramp of 40 greys; pictures are dithered onto it.
PALETTE = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
PALETTE += [(int(i * 255 / 39),) * 3 for i in range(40)]
BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def quantize(x, y, rgb):
    r, g, b = rgb
    if abs(r - g) < 6 and abs(g - b) < 6:
        level = (r + g + b) / 3 * 39 / 255
        t = (BAYER[y % 4][x % 4] + 0.5) / 16
        return 216 + min(39, int(level + t))
    out = 0
    for c in (r, g, b):
        t = (BAYER[y % 4][x % 4] + 0.5) / 16
        out = out * 6 + min(5, int(c * 5 / 255 + t))
    return out


def write_bmp8(path, rows):
    h = len(rows)
    w = len(rows[0])
    stride = (w + 3) & ~3
    pixels = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray(quantize(x, y, rows[y][x][:3]) for x in range(w))
        line += bytes(stride - w)
        pixels += line
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(pixels), 2835, 2835,
                       len(PALETTE), 0)
    offset = 14 + len(info) + len(pal)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(head + info + pal + bytes(pixels))


def lerp(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def banner(width, height, left, right):
    """A horizontal gradient with the main shield near the left edge and a few thin
    lines suggesting a network path."""
    side = height * 0.86
    x0 = height * 0.25

    def sample(u, v):
        px, py = u * width, v * height
        su = (px - x0) / side
        sv = (py - (height - side) / 2) / side
        if 0 <= su <= 1 and 0 <= sv <= 1:
            c = shield_sample(su, sv, "main")
            if c is not None:
                return c
        base = lerp(left, right, u)
        # three faint horizontal "links" with nodes
        for k, ly in enumerate((0.30, 0.52, 0.74)):
            if abs(v - ly) < 0.012 and px > x0 + side * 1.2:
                return lerp(base, WHITE, 0.35)
            nx = x0 + side * 1.6 + (k * 0.23 + 0.11) * (width - x0 - side * 1.6)
            if math.hypot(px - nx, (v - ly) * height) < height * 0.045:
                return lerp(base, WHITE, 0.6)
        return base

    return render(width, height, sample, ss=2)


def logo(size, background):
    def sample(u, v):
        c = shield_sample((u - 0.5) * 1.1 + 0.5, (v - 0.5) * 1.1 + 0.5, "main")
        return c if c is not None else background
    return render(size, size, sample)


def main():
    os.makedirs(OUT, exist_ok=True)
    for state in STATES:
        images = [(s, ico_image(render(s, s, lambda u, v: shield_sample(u, v, state))))
                  for s in (16, 32, 48)]
        write_ico(os.path.join(OUT, state + ".ico"), images)
    dark, light = (0x0E, 0x2E, 0x5C), (0x5A, 0x9A, 0xD8)
    write_bmp8(os.path.join(OUT, "about_logo.bmp"), logo(64, (0xFF, 0xFF, 0xFF)))
    write_bmp8(os.path.join(OUT, "about_banner.bmp"), banner(300, 60, dark, light))
    write_bmp8(os.path.join(OUT, "netinfo_banner.bmp"), banner(597, 75, dark, light))
    write_bmp8(os.path.join(OUT, "login_banner.bmp"), banner(375, 60, dark, light))


if __name__ == "__main__":
    main()
