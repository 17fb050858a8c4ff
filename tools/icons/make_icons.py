#!/usr/bin/env python3
"""Draws the program's mark and writes its icons.

    python3 tools/icons/make_icons.py [output folder, default app/icons]

The mark: a white ground symbol (a stem over three shrinking bars) on a blue rounded
square. Same input, same bytes: no timestamps, fixed compression level, standard library
only.
"""
import struct
import sys
import zlib
from pathlib import Path

BLUE = (0x0B, 0x6C, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)

# In units of the icon's side.
BACKGROUND = (0.03, 0.03, 0.97, 0.97)
CORNER = 0.2
MARK = [
    (0.46, 0.16, 0.54, 0.47),  # stem
    (0.20, 0.46, 0.80, 0.54),
    (0.30, 0.61, 0.70, 0.69),
    (0.40, 0.76, 0.60, 0.84),
]

ICO_SIDES = [32, 16, 24, 48, 64, 256]


def in_rounded_square(x, y):
    left, top, right, bottom = BACKGROUND
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + CORNER), right - CORNER)
    cy = min(max(y, top + CORNER), bottom - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER**2


def in_mark(x, y):
    return any(l <= x <= r and t <= y <= b for l, t, r, b in MARK)


def render(side):
    """Straight RGBA rows, top to bottom, antialiased by supersampling."""
    samples = 8 if side <= 64 else 4
    step = 1.0 / (side * samples)
    rows = []
    for py in range(side):
        row = bytearray()
        for px in range(side):
            background = mark = 0
            for sy in range(samples):
                y = (py * samples + sy + 0.5) * step
                for sx in range(samples):
                    x = (px * samples + sx + 0.5) * step
                    if in_rounded_square(x, y):
                        background += 1
                        mark += in_mark(x, y)
            if background == 0:
                row += bytes(4)
                continue
            colour = [
                round((mark * w + (background - mark) * b) / background)
                for w, b in zip(WHITE, BLUE)
            ]
            row += bytes(colour + [round(255 * background / samples**2)])
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(side):
    raw = b"".join(b"\x00" + row for row in render(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    """An icon file whose images are stored as PNG, 32 bits per pixel."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    for side, data in images:
        edge = 0 if side == 256 else side
        directory += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + directory + b"".join(data for _, data in images)


def main():
    root = Path(__file__).resolve().parents[2]
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "app" / "icons"
    out.mkdir(parents=True, exist_ok=True)
    images = {side: png(side) for side in sorted(set(ICO_SIDES + [128]))}
    (out / "32x32.png").write_bytes(images[32])
    (out / "128x128.png").write_bytes(images[128])
    (out / "128x128@2x.png").write_bytes(images[256])
    (out / "icon.ico").write_bytes(ico([(side, images[side]) for side in ICO_SIDES]))


if __name__ == "__main__":
    main()
