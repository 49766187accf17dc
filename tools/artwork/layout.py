"""Where the editor puts things on the 1000 x 800 panel.

All rectangles are (x, y, width, height) in panel units, which are the
background image's pixels. The plug-in's editor places its controls and
draws its meters, readouts and profile names at exactly these rectangles;
the background leaves room for them and the preview draws them there.
"""

import math

PANEL_W, PANEL_H = 1000, 800

# Knobs drawn by the editor itself as outline knobs (value arc + pointer).
TOP_KNOBS = {
    "TONE": (369, 67, 56, 56),
    "MID": (472, 67, 56, 56),
    "SHAPE": (568, 67, 56, 56),
}

# Knobs drawn from the 101-frame strip.
STRIP_KNOBS = {
    "INPUT": (166, 186, 128, 128),
    "GATE": (344, 186, 128, 128),
    "TIGHT": (534, 186, 128, 128),
    "OUTPUT": (708, 186, 128, 128),
    "MIX A": (198, 411, 128, 128),
    "MIX B": (672, 411, 128, 128),
}

SWITCHES = {"A": (230, 643, 66, 71), "B": (703, 643, 66, 71)}
LIGHTS = {"A": (313.05, 420.45, 96.9, 93.1), "B": (585.05, 420.45, 96.9, 93.1)}

# Previous / next profile arrows; their images keep their proportions and
# are centred in these rectangles.
ARROWS_PREV = {"A": (119, 545, 72, 41), "B": (595, 545, 72, 41)}
ARROWS_NEXT = {"A": (330, 546, 70, 40), "B": (810, 546, 70, 40)}

INFO_BUTTON = (144, 150, 32, 32)

# Invisible click targets over the profile names.
SELECTORS = {"A": (192, 534, 136, 70), "B": (666, 534, 136, 70)}
# Where the editor paints the selected profile name and its drop-down mark.
PROFILE_NAMES = {"A": (182, 526, 156, 78), "B": (656, 526, 156, 78)}

# Level meters (input L, input R, output L, output R); the editor draws a
# dark well 3 units around each and the segments inside.
METERS = [(32, 165, 14, 550), (52, 165, 14, 550),
          (932, 165, 14, 550), (952, 165, 14, 550)]
READOUTS = {"IN": (16, 730, 66, 34), "OUT": (918, 730, 66, 34)}

# The about panel is drawn into this rectangle; the overlay prints its
# credits from (206, 317) in 18-unit lines, the version at (746, 610) and a
# close mark in (771, 292, 30, 30).
ABOUT_PANEL = (176, 282, 635, 358)
ABOUT_TEXT_ORIGIN = (206, 317)
ABOUT_LINE_HEIGHT = 18
ABOUT_VERSION = (746, 610, 35, 10)
ABOUT_CLOSE = (771, 292, 30, 30)

# Rotary travel of every knob: 225 degrees (seven-thirty) to 495 degrees
# (four-thirty), clockwise from twelve o'clock; frame 0 is the start.
KNOB_START = 5 * math.pi / 4
KNOB_END = 11 * math.pi / 4
KNOB_FRAMES = 101


def centre(rect):
    x, y, w, h = rect
    return x + w / 2.0, y + h / 2.0


def meter_position(level_db):
    """Fraction of the meter's height lit for a level: the lower half spans
    -60..-12 dB, the upper half -12..0 dB."""
    if level_db <= -12.0:
        return min(max((level_db + 60.0) / 48.0, 0.0), 1.0) * 0.5
    return min(max((level_db + 12.0) / 12.0, 0.0), 1.0) * 0.5 + 0.5
