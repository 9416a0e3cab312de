#!/usr/bin/env python3
"""Draw Odrin's artwork: the program icon and the relay picture.

    make_artwork.py <output folder>

writes
  odrin.ico  one 32x32 image, 8 bits per pixel (256-colour palette), a relay
             coil with a switch contact on a blue tile;
  relay.bmp  60x61 pixels, 16 bits per pixel (5-5-5), uncompressed (BI_RGB,
             40-byte header): a black relay for printed-circuit mounting, its
             pins and a little shading, on a light background.

Only the Python standard library is used, and the output depends on nothing
but this file, so the pictures can be remade at any time.
"""
import os
import struct
import sys


def clamp(v):
    return max(0, min(255, int(round(v))))


def mix(a, b, t):
    return tuple(clamp(a[i] + (b[i] - a[i]) * t) for i in range(3))


# ------------------------------------------------------------------ icon

def draw_icon():
    """32x32 RGB pixels and a 32x32 transparency mask (True = transparent)."""
    size = 32
    px = [[(0, 0, 0)] * size for _ in range(size)]
    clear = [[True] * size for _ in range(size)]

    # Blue tile with rounded corners, lighter at the top.
    top, bottom = (90, 150, 230), (20, 50, 130)
    radius = 5
    for y in range(size):
        for x in range(size):
            cx = min(max(x, radius), size - 1 - radius)
            cy = min(max(y, radius), size - 1 - radius)
            if (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius:
                clear[y][x] = False
                px[y][x] = mix(top, bottom, y / (size - 1))
    # A thin light rim along the top and left edges.
    for i in range(radius, size - radius):
        px[0][i] = (150, 195, 250)
        px[i][0] = (120, 175, 240)

    # The coil: a copper winding on a grey core, x 5..15, y 8..25.
    for y in range(8, 26):
        for x in range(6, 15):
            shade = 0.55 + 0.45 * (1 - abs(x - 10) / 5.0)   # round body
            stripe = 1.0 if (y % 2 == 0) else 0.78          # the turns
            base = (205, 120, 50)
            px[y][x] = tuple(clamp(c * shade * stripe) for c in base)
    for x in range(4, 17):                                  # core flanges
        for y in (6, 7, 26, 27):
            px[y][x] = mix((210, 210, 215), (110, 110, 120), abs(x - 10) / 7.0)

    # The armature: a silver lever from the coil top to the contacts.
    for i in range(13):
        x = 16 + i
        y = 8 + i // 3
        for dy in (0, 1):
            px[y + dy][x] = mix((235, 235, 240), (140, 140, 150), i / 12.0 + 0.2 * dy)
    # The pivot.
    for y in range(6, 11):
        for x in range(15, 19):
            px[y][x] = mix((90, 90, 100), (60, 60, 70), (x - 15) / 3.0)

    # Two gold contacts under the lever's end and their leads.
    for (cx, cy) in ((27, 15), (27, 22)):
        for y in range(cy - 1, cy + 2):
            for x in range(cx - 2, cx + 3):
                d = abs(x - cx) + abs(y - cy)
                px[y][x] = mix((255, 230, 120), (190, 140, 20), d / 3.0)
    for y in range(16, 29):
        px[y][29] = (200, 200, 205)
        px[y][30] = (130, 130, 140)

    # Green "switched on" lamp at the top right.
    for y in range(2, 6):
        for x in range(25, 29):
            d = ((x - 26.5) ** 2 + (y - 3.5) ** 2) ** 0.5
            px[y][x] = mix((190, 255, 190), (0, 150, 30), d / 2.2)
    return px, clear


def write_ico(path, px, clear):
    size = len(px)
    palette = []
    index = {}
    for row in px:
        for c in row:
            if c not in index:
                index[c] = len(palette)
                palette.append(c)
    if len(palette) > 256:
        raise SystemExit("icon uses %d colours; 256 at most" % len(palette))
    if len(palette) <= 16:
        raise SystemExit("icon uses only %d colours" % len(palette))
    palette += [(0, 0, 0)] * (256 - len(palette))

    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    xor = b"".join(bytes(index[c] for c in px[y]) for y in reversed(range(size)))
    mask_rows = []
    for y in reversed(range(size)):
        bits = 0
        for x in range(size):
            if clear[y][x]:
                bits |= 1 << (size - 1 - x)
        mask_rows.append(struct.pack(">I", bits))
    image = header + colours + xor + b"".join(mask_rows)

    # ICONDIR, one ICONDIRENTRY (0 colours in the entry means 256), the image.
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(icondir + entry + image)


# ------------------------------------------------------------------ relay picture

def draw_relay():
    w, h = 60, 61
    px = [[(0, 0, 0)] * w for _ in range(h)]
    # Light background, a faint gradient.
    for y in range(h):
        for x in range(w):
            px[y][x] = mix((250, 250, 248), (226, 228, 232), (x + y) / (w + h))

    left, right, top, bottom = 9, 50, 8, 44     # the black case
    # Soft shadow down and to the right of the case.
    for y in range(top + 3, bottom + 4):
        for x in range(left + 3, right + 4):
            if not (left <= x <= right and top <= y <= bottom):
                px[y][x] = mix(px[y][x], (120, 120, 125), 0.45)

    # Pins for printed-circuit mounting: five tinned legs under the case.
    for pin_x in (13, 21, 29, 37, 45):
        for y in range(bottom + 1, bottom + 13):
            for x in range(pin_x, pin_x + 3):
                px[y][x] = mix((235, 235, 238), (120, 122, 130), (x - pin_x) / 2.0)
        for x in range(pin_x, pin_x + 3):                # the cut ends
            px[bottom + 13][x] = (100, 100, 108)

    # The case: black plastic, a lighter top edge and left edge, a darker
    # right side, a glossy streak.
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            t = (x - left) / (right - left)
            c = mix((46, 46, 52), (14, 14, 16), t)
            if y < top + 5:                              # top face in light
                c = mix((92, 92, 100), c, (y - top) / 5.0)
            if x > right - 3:                            # right side in shade
                c = mix(c, (4, 4, 6), 0.6)
            if x < left + 2:                             # left edge highlight
                c = mix(c, (110, 110, 118), 0.5)
            if 13 <= x - left + (y - top) // 3 <= 15 and y > top + 5:
                c = mix(c, (150, 150, 160), 0.35)        # glossy streak
            px[y][x] = c

    # Faint markings printed on the case: a type line and a coil symbol.
    for x in range(left + 8, right - 8):
        if x % 3 != 0:
            px[top + 14][x] = (150, 150, 156)
    for x in range(left + 8, right - 16):
        if x % 4 != 1:
            px[top + 18][x] = (120, 120, 128)
    for y in range(top + 24, top + 31):                   # coil symbol box
        px[y][left + 9] = (140, 140, 148)
        px[y][left + 17] = (140, 140, 148)
    for x in range(left + 9, left + 18):
        px[top + 24][x] = (140, 140, 148)
        px[top + 30][x] = (140, 140, 148)
    for y in range(top + 24, top + 31):                   # its diagonal
        px[y][left + 9 + (y - top - 24) * 8 // 6] = (140, 140, 148)
    return px


def write_bmp555(path, px):
    h = len(px)
    w = len(px[0])
    stride = (w * 2 + 3) & ~3
    rows = []
    for y in reversed(range(h)):
        row = b"".join(
            struct.pack("<H", ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)) for (r, g, b) in px[y])
        rows.append(row + b"\0" * (stride - len(row)))
    bits = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, 0, len(bits), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    head = struct.pack("<2sIHHI", b"BM", offset + len(bits), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(head + info + bits)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    px, clear = draw_icon()
    write_ico(os.path.join(out, "odrin.ico"), px, clear)
    write_bmp555(os.path.join(out, "relay.bmp"), draw_relay())


if __name__ == "__main__":
    main()
