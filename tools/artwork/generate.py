#!/usr/bin/python3
"""Draws the editor's thirteen images into assets/images/.

Run from anywhere with Debian's interpreter:

    /usr/bin/python3 tools/artwork/generate.py

The output is deterministic: the same sources give byte-identical PNGs.
"""

import struct
import sys

import cairo
import numpy as np

import artlib as A
import controls as C
import panel as P

# (file name, expected width, height, drawing function)
IMAGES = [
    ("about.png", 635, 358, P.about),
    ("background_new.png", 1000, 800, P.background),
    ("info.png", 23, 23, lambda: C.info(False)),
    ("info_clicked.png", 23, 23, lambda: C.info(True)),
    ("lefty.png", 67, 29, lambda: C.arrow(67, 29, -1, "normal")),
    ("lefty_clicked.png", 67, 29, lambda: C.arrow(67, 29, -1, "pressed")),
    ("lefty_hover.png", 68, 29, lambda: C.arrow(68, 29, -1, "hover")),
    ("light.png", 166, 85, C.light_strip),
    ("orangeknob101.png", 128, 12928, C.knob_strip),
    ("pedal_toggle.png", 132, 71, C.switch_strip),
    ("righty.png", 68, 29, lambda: C.arrow(68, 29, 1, "normal")),
    ("righty_clicked.png", 68, 29, lambda: C.arrow(68, 29, 1, "pressed")),
    ("righty_hover.png", 68, 29, lambda: C.arrow(68, 29, 1, "hover")),
]


def verify(path, drawn, width, height):
    """Reads the written file back and fails unless it is an 8-bit RGBA PNG
    of the expected size whose pixels equal what was drawn (premultiplied
    values may differ by rounding, at most 1)."""
    data = path.read_bytes()
    w, h, depth, colour_type = struct.unpack(">IIBB", data[16:26])
    if data[12:16] != b"IHDR" or (w, h, depth, colour_type) != (width, height, 8, 6):
        raise SystemExit(f"{path.name}: header says {w} x {h}, depth {depth}, "
                         f"colour type {colour_type}")
    back = cairo.ImageSurface.create_from_png(str(path))
    a = np.ndarray((height, drawn.get_stride()), np.uint8, drawn.get_data())
    b = np.ndarray((height, back.get_stride()), np.uint8, back.get_data())
    diff = np.abs(a[:, :width * 4].astype(int) - b[:, :width * 4].astype(int)).max()
    if diff > 1:
        raise SystemExit(f"{path.name}: read back differs by {diff}")


def main(argv):
    wanted = set(argv[1:])
    for name, width, height, draw in IMAGES:
        if wanted and name not in wanted:
            continue
        surface = draw()
        if (surface.get_width(), surface.get_height()) != (width, height):
            raise SystemExit(f"{name}: drew {surface.get_width()} x "
                             f"{surface.get_height()}, expected {width} x {height}")
        if surface.get_format() != cairo.FORMAT_ARGB32:
            raise SystemExit(f"{name}: not an RGBA surface")
        path = A.IMAGE_DIR / name
        A.write_png(surface, path)
        verify(path, surface, width, height)
        print(f"{name}: {width} x {height}, {path.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
