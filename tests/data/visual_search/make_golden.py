#!/usr/bin/env python3
"""Writes the small PNG fixtures of the visual feature tests and their expected values.

Plain Python from the written rules of the features (no imaging library), so that the C++ code
is checked against an independent computation. Run it again only when the rules change:
    python3 make_golden.py   (writes *.png and golden.json beside itself)
"""
import json
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(path, width, height, rgb):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(rgb[y][x])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def lcg(seed):
    state = seed
    while True:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        yield state >> 8


def fixture_pixels(kind, width, height):
    rnd = lcg(width * 131 + height)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if kind == "ramp":
                r = (x * 255) // max(1, width - 1)
                g = (y * 255) // max(1, height - 1)
                b = (x * y * 7) % 256
            elif kind == "noise":
                r, g, b = next(rnd) % 256, next(rnd) % 256, next(rnd) % 256
            else:  # blocks: a shape on a background, with some noise
                inside = (x - width * 0.45) ** 2 / (width * 0.3) ** 2 + (y - height * 0.55) ** 2 / (height * 0.25) ** 2 < 1
                base = (180, 40, 60) if inside else (30, 120, 200)
                n = next(rnd) % 21 - 10
                r, g, b = (max(0, min(255, c + n)) for c in base)
            row.append((r, g, b))
        rows.append(row)
    return rows


def luma(rgb):
    # 0.299 R + 0.587 G + 0.114 B to the nearest integer (exact decimal arithmetic).
    return [[(299 * r + 587 * g + 114 * b + 500) // 1000 for (r, g, b) in row] for row in rgb]


def taps(in_size, out_size):
    scale = in_size / out_size
    fscale = max(scale, 1.0)
    support = fscale
    result = []
    for o in range(out_size):
        center = (o + 0.5) * scale
        lo = max(int(center - support + 0.5), 0)
        hi = min(int(center + support + 0.5), in_size)
        ws = [max(0.0, 1.0 - abs((x - center + 0.5) / fscale)) for x in range(lo, hi)]
        total = sum(ws)
        if total:
            ws = [w / total for w in ws]
        result.append((lo, ws))
    return result


def resize_plane(plane, box, out_w, out_h):
    left, top, right, bottom = box
    in_w, in_h = right - left, bottom - top
    if in_w <= 0 or in_h <= 0:
        return [[0] * out_w for _ in range(out_h)]
    ht, vt = taps(in_w, out_w), taps(in_h, out_h)
    # Vertical pass first: each output row is the weighted sum of source rows, in tap order.
    rows = []
    for lo, ws in vt:
        acc = [0.0] * in_w
        for k, w in enumerate(ws):
            src = plane[top + lo + k]
            for x in range(in_w):
                acc[x] += w * src[left + x]
        rows.append(acc)
    # Then the horizontal pass, rounded once.
    out = []
    for acc in rows:
        line = []
        for lo, ws in ht:
            s = 0.0
            for k, w in enumerate(ws):
                s += w * acc[lo + k]
            line.append(int(min(255.0, max(0.0, math.floor(s + 0.5)))))
        out.append(line)
    return out


def resize_rgb(rgb, out_w, out_h):
    h, w = len(rgb), len(rgb[0])
    planes = [resize_plane([[p[c] for p in row] for row in rgb], (0, 0, w, h), out_w, out_h) for c in range(3)]
    return [[(planes[0][y][x], planes[1][y][x], planes[2][y][x]) for x in range(out_w)] for y in range(out_h)]


def hsv(r, g, b):
    mx, mn = max(r, g, b), min(r, g, b)
    if mx == mn:
        return 0, 0, mx
    span = mx - mn
    rc, gc, bc = (mx - r) / span, (mx - g) / span, (mx - b) / span
    if r == mx:
        h = bc - gc
    elif g == mx:
        h = 2.0 + rc - bc
    else:
        h = 4.0 + gc - rc
    h = (h / 6.0) % 1.0
    return int(h * 255.0), 255 * span // mx, mx


def normalized(values):
    n = math.sqrt(sum(v * v for v in values))
    return [0.0] * len(values) if n <= 1e-12 else [v / n for v in values]


def dhash(grey, box):
    small = resize_plane(grey, box, 17, 16)
    value = 0
    for y in range(16):
        for x in range(16):
            value = (value << 1) | (1 if small[y][x] > small[y][x + 1] else 0)
    return "%064x" % value


def crop_hashes(grey):
    h, w = len(grey), len(grey[0])
    boxes = [(0, 0, w, h), (int(0.1 * w), int(0.1 * h), int(0.9 * w), int(0.9 * h)), (0, 0, int(0.85 * w), h),
             (int(0.15 * w), 0, w, h), (0, 0, w, int(0.85 * h)), (0, int(0.15 * h), w, h)]
    return [dhash(grey, b) for b in boxes]


def color_histogram(rgb):
    bins = [0.0] * 108
    for row in resize_rgb(rgb, 48, 48):
        for p in row:
            H, S, V = hsv(*p)
            bins[(min(11, 12 * H // 256) * 3 + min(2, 3 * S // 256)) * 3 + min(2, 3 * V // 256)] += 1
    return normalized(bins)


def contour(p):
    grid, orient, total = [0.0] * 64, [0.0] * 8, 0.0
    for y in range(1, 31):
        for x in range(1, 31):
            gx = p[y][x + 1] - p[y][x - 1]
            gy = p[y + 1][x] - p[y - 1][x]
            m = math.sqrt(gx * gx + gy * gy)
            grid[(y // 4) * 8 + x // 4] += m
            a = (math.atan2(gy, gx) + math.pi) / (2 * math.pi)
            orient[min(7, math.floor(8 * a))] += m
            total += m
    if total:
        grid = [v / total for v in grid]
        orient = [v / total for v in orient]
    return normalized(grid + orient)


def variance(values):
    if not values:
        return 0.0
    mean = sum(values) / len(values)
    return sum((v - mean) ** 2 for v in values) / len(values)


def texture(p):
    counts = [0.0] * 16
    order = [(-1, -1), (0, -1), (1, -1), (1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0)]
    for y in range(1, 31):
        for x in range(1, 31):
            code = 0
            for dx, dy in order:
                code = (code << 1) | (1 if p[y + dy][x + dx] >= p[y][x] else 0)
            counts[code >> 4] += 1
    blocks = []
    for by in range(4):
        for bx in range(4):
            blocks.append(variance([p[y][x] for y in range(by * 8, by * 8 + 8) for x in range(bx * 8, bx * 8 + 8)]))
    return normalized(counts + blocks)


def sharpness(p):
    rs = [4 * p[y][x] - p[y][x - 1] - p[y][x + 1] - p[y - 1][x] - p[y + 1][x] for y in range(1, 63) for x in range(1, 63)]
    return variance(rs)


def main():
    fixtures = [("ramp", 23, 19), ("noise", 70, 50), ("blocks", 41, 36)]
    golden = {}
    for kind, w, h in fixtures:
        name = "features_%s_%dx%d.png" % (kind, w, h)
        rgb = fixture_pixels(kind, w, h)
        write_png(os.path.join(HERE, name), w, h, rgb)
        grey = luma(rgb)
        g32 = resize_plane(grey, (0, 0, w, h), 32, 32)
        g64 = resize_plane(grey, (0, 0, w, h), 64, 64)
        rgb48 = resize_rgb(rgb, 48, 48)
        golden[name] = {
            "luma_row0": grey[0],
            "resize_17x16": [v for row in resize_plane(grey, (0, 0, w, h), 17, 16) for v in row],
            "resize_rgb_48_row7": [c for p in rgb48[7] for c in p],
            "hsv_48_row7": [c for p in rgb48[7] for c in hsv(*p)],
            "crop_hashes": crop_hashes(grey),
            "color_feature": color_histogram(rgb),
            "contour_feature": contour(g32),
            "texture_feature": texture(g32),
            "sharpness": sharpness(g64),
        }
    with open(os.path.join(HERE, "golden.json"), "w") as f:
        json.dump(golden, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
