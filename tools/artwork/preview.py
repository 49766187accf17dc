#!/usr/bin/python3
"""Renders the whole editor at 1000 x 800 from the images in assets/images/
and writes docs/preview.png.

    /usr/bin/python3 tools/artwork/preview.py [--about] [--out PATH]

It paints what the plug-in's editor paints, at the editor's rectangles:
the background, the meters, the decibel readouts and the two profile names,
then the controls on top (strip knobs at frame 50, the three outline knobs
drawn in code, switches, lights, arrows, info button). --about also draws
the open about overlay with sample credits.
"""

import argparse
import math
import sys

import cairo

import artlib as A
import layout as L

DISPLAY = "1492_Quadrata_lim.TTF"
ROBOTO = "Roboto-Regular.ttf"

# Sample state shown in the preview.
PROFILE_A = "Brinefall"
PROFILE_B = "Kestrelmoor"
PEDAL_B_BYPASSED = True
TOP_KNOB_POSITIONS = {"TONE": 0.55, "MID": 0.5, "SHAPE": 0.35}
# (peak dB, RMS dB) for input L, input R, output L, output R.
METER_LEVELS = [(-8.4, -17.0), (-10.1, -18.5), (-3.2, -10.5), (-4.0, -11.2)]


def load(name):
    return cairo.ImageSurface.create_from_png(str(A.IMAGE_DIR / name))


def draw_image(ctx, image, src, dst):
    """Draws the source rectangle of an image stretched into dst."""
    sx, sy, sw, sh = src
    dx, dy, dw, dh = dst
    ctx.save()
    ctx.rectangle(dx, dy, dw, dh)
    ctx.clip()
    ctx.translate(dx, dy)
    ctx.scale(dw / sw, dh / sh)
    ctx.set_source_surface(image, -sx, -sy)
    ctx.get_source().set_filter(cairo.FILTER_GOOD)
    ctx.paint()
    ctx.restore()


def draw_image_fitted(ctx, image, dst):
    """Keeps the image's proportions and centres it in dst."""
    iw, ih = image.get_width(), image.get_height()
    dx, dy, dw, dh = dst
    s = min(dw / iw, dh / ih)
    w, h = iw * s, ih * s
    draw_image(ctx, image, (0, 0, iw, ih), (dx + (dw - w) / 2, dy + (dh - h) / 2, w, h))


def argb(value):
    return ((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, \
        (value & 0xFF) / 255.0, ((value >> 24) & 0xFF) / 255.0


def draw_meter(ctx, rect, peak, rms, scale=1.0):
    x, y, w, h = rect
    p = L.meter_position(peak)
    r = L.meter_position(rms)
    A.rounded_rect(ctx, x - 3, y - 3, w + 6, h + 6, 3)
    ctx.set_source_rgba(*argb(0xC7000000))
    ctx.fill()
    A.rounded_rect(ctx, x - 2.5, y - 2.5, w + 5, h + 5, 3)
    ctx.set_line_width(1)
    ctx.set_source_rgba(*argb(0xFF606060))
    ctx.stroke()
    ctx.rectangle(x, y, w, h)
    ctx.set_source(A.linear(x + w // 2, y, x + w // 2, y + h,
                            [(0, 0xB8B8B8, 1), (1, 0x707070, 1)]))
    ctx.fill()
    pitch = h / 30.0
    gap = max(1.0, scale * 1.35)
    seg = max(pitch - gap, 1.0)
    for i in range(1, 31):
        sy = y + h - pitch * i + gap / 2
        if p + 0.0001 >= i / 30.0:
            g = (55 * (i - 1)) // 29
            A.rounded_rect(ctx, x, sy, w, seg, 0.8)
            ctx.set_source_rgba((188 + g) / 255, (185 + g) / 255, (181 + g) / 255, 1)
        else:
            ctx.rectangle(x, sy, w, seg)
            ctx.set_source_rgba(*argb(0x38000000))
        ctx.fill()
    o = max(1, math.floor(2 * scale))
    ctx.move_to(x - o, y + h - r * h)
    ctx.line_to(x + w + o, y + h - r * h)
    ctx.set_line_width(max(scale, 1))
    ctx.set_source_rgba(*argb(0xB8FFFFFF))
    ctx.stroke()
    if p > 0:
        ctx.move_to(x, y + h - p * h)
        ctx.line_to(x + w, y + h - p * h)
        ctx.set_line_width(max(1, scale * 1.4))
        ctx.set_source_rgba(*A.rgb(A.ACCENT))
        ctx.stroke()


def text_centred(ctx, face, text, rect, height, colour):
    """Single line centred in rect, sized by font height like the editor."""
    x, y, w, h = rect
    em = face.em_for_height(height)
    width = face.width(text, em)
    if width > w:  # the editor squeezes horizontally rather than overflow
        em_x = em * w / width
    else:
        em_x = em
    baseline = y + (h - height) / 2.0 + face.ascent * em
    ctx.save()
    ctx.translate(x + w / 2.0, baseline)
    ctx.scale(em_x / em, 1.0)
    ctx.new_path()
    face.path(ctx, text, 0, 0, em, 0.0, "center")
    ctx.restore()
    ctx.set_source_rgba(*colour)
    ctx.fill()


def draw_readout(ctx, rect, left, right, scale=1.0):
    x, y, w, h = rect
    v = max(left, right)
    text = "-60dB" if v <= -59.95 else f"{v:.1f}dB"
    A.rounded_rect(ctx, x + scale, y + 4 * scale, w - 2 * scale, h - 8 * scale, 4 * scale)
    ctx.set_source_rgba(*argb(0xAD000000))
    ctx.fill_preserve()
    ctx.set_line_width(max(scale, 1))
    ctx.set_source_rgba(*argb(0xB8707070))
    ctx.stroke()
    text_centred(ctx, A.font(ROBOTO), text, rect, 15 * scale, argb(0xF0FFFFFF))


def draw_profile_name(ctx, name, rect, scale=1.0):
    x, y, w, h = rect
    face = A.font(DISPLAY)
    size = 50
    while face.width(name, face.em_for_height(size * scale)) > w * 0.95:
        size -= 1
        if size <= 18:
            size = 18
            break
    text_centred(ctx, face, name, rect, size * scale, A.rgb(A.ACCENT))
    cx = x + w // 2
    ty = y + h - max(4 * scale, 2)
    hw = max(6 * scale, 4)
    top = ty - max(5 * scale, 3)
    ctx.move_to(cx - hw, top)
    ctx.line_to(cx, ty)
    ctx.line_to(cx + hw, top)
    ctx.set_line_width(max(1.5 * scale, 1))
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_source_rgba(*A.rgb(A.ACCENT))
    ctx.stroke()
    return size


def draw_outline_knob(ctx, rect, position):
    x, y, w, h = rect
    cx, cy = x + w * 0.5, y + h * 0.5
    R = min(w, h) * 0.43
    A.circle(ctx, cx, cy, 0.73 * R)
    ctx.set_source_rgba(*argb(0x94000000))
    ctx.fill()
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.new_path()
    A.arc_cw(ctx, cx, cy, R, L.KNOB_START, L.KNOB_END)
    ctx.set_line_width(3.2)
    ctx.set_source_rgba(*argb(0xFFA6A6A6))
    ctx.stroke()
    a = L.KNOB_START + position * (L.KNOB_END - L.KNOB_START)
    ctx.new_path()
    A.arc_cw(ctx, cx, cy, R, L.KNOB_START, a)
    ctx.set_source_rgba(*A.rgb(A.ACCENT))
    ctx.stroke()
    A.circle(ctx, cx, cy, 0.64 * R)
    ctx.set_line_width(1.25)
    ctx.set_source_rgba(*argb(0xFFA6A6A6))
    ctx.stroke()
    ctx.move_to(*A.polar(cx, cy, 0.18 * R, a))
    ctx.line_to(*A.polar(cx, cy, 0.65 * R, a))
    ctx.set_line_width(2)
    ctx.set_source_rgba(*A.rgb(A.ACCENT))
    ctx.stroke()


def draw_about(ctx, artwork):
    ctx.set_source_rgba(*argb(0xB2000000))
    ctx.paint()
    px, py, pw, ph = L.ABOUT_PANEL
    ctx.rectangle(px, py, pw, ph)
    ctx.set_source_rgba(*argb(0x73000000))
    ctx.fill()
    draw_image(ctx, artwork, (0, 0, artwork.get_width(), artwork.get_height()), L.ABOUT_PANEL)
    face = A.font(ROBOTO)
    lines = ["HALVORN",
             "Made by Quenmar Sound with a partner studio",
             "Software: the Quenmar Sound team",
             "Artwork: the Quenmar Sound team",
             "www.example.com",
             "www.example.org",
             "",
             "VST is a trademark of Steinberg Media Technologies GmbH",
             ""]
    em = face.em_for_height(18)
    ox, oy = L.ABOUT_TEXT_ORIGIN
    for i, line in enumerate(lines):
        if not line:
            continue
        colour = A.rgb(A.ACCENT) if line.lower().startswith("www.") else argb(0xB4FFF5EC)
        ctx.new_path()
        face.path(ctx, line, ox, oy + i * L.ABOUT_LINE_HEIGHT + face.ascent * em, em)
        ctx.set_source_rgba(*colour)
        ctx.fill()
    vx, vy, vw, vh = L.ABOUT_VERSION
    em20 = face.em_for_height(20)
    ctx.new_path()
    face.path(ctx, "3.2", vx, vy + (vh - 20) / 2 + face.ascent * em20, em20)
    ctx.set_source_rgba(*A.rgb(A.ACCENT))
    ctx.fill()
    text_centred(ctx, face, "X", L.ABOUT_CLOSE, 22, A.rgb(A.ACCENT))


def render(about=False):
    surface, ctx = A.new_surface(L.PANEL_W, L.PANEL_H)
    ctx.set_source_rgb(0, 0, 0)
    ctx.paint()
    bg = load("background_new.png")
    draw_image(ctx, bg, (0, 0, 1000, 800), (0, 0, 1000, 800))

    for rect, (peak, rms) in zip(L.METERS, METER_LEVELS):
        draw_meter(ctx, rect, peak, rms)
    draw_readout(ctx, L.READOUTS["IN"], METER_LEVELS[0][0], METER_LEVELS[1][0])
    draw_readout(ctx, L.READOUTS["OUT"], METER_LEVELS[2][0], METER_LEVELS[3][0])
    sizes = {key: draw_profile_name(ctx, name, L.PROFILE_NAMES[key])
             for key, name in (("A", PROFILE_A), ("B", PROFILE_B))}

    for name, rect in L.TOP_KNOBS.items():
        draw_outline_knob(ctx, rect, TOP_KNOB_POSITIONS[name])
    knobs = load("orangeknob101.png")
    for rect in L.STRIP_KNOBS.values():
        draw_image(ctx, knobs, (0, 50 * 128, 128, 128), rect)
    toggle = load("pedal_toggle.png")
    light = load("light.png")
    for key in ("A", "B"):
        frame = 1 if (key == "B" and PEDAL_B_BYPASSED) else 0
        draw_image(ctx, toggle, (frame * 66, 0, 66, 71), L.SWITCHES[key])
    for key in ("A", "B"):
        frame = 1 if (key == "B" and PEDAL_B_BYPASSED) else 0
        draw_image(ctx, light, (frame * 83, 0, 83, 85), L.LIGHTS[key])
    draw_image_fitted(ctx, load("lefty.png"), L.ARROWS_PREV["A"])
    draw_image_fitted(ctx, load("righty_hover.png"), L.ARROWS_NEXT["A"])
    draw_image_fitted(ctx, load("lefty.png"), L.ARROWS_PREV["B"])
    draw_image_fitted(ctx, load("righty.png"), L.ARROWS_NEXT["B"])
    draw_image_fitted(ctx, load("info.png"), L.INFO_BUTTON)
    if about:
        draw_about(ctx, load("about.png"))
    return surface, sizes


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--about", action="store_true", help="show the about overlay")
    parser.add_argument("--out", default=str(A.REPO / "docs" / "preview.png"))
    args = parser.parse_args(argv[1:])
    surface, sizes = render(args.about)
    A.write_png(surface, args.out)
    print(f"{args.out}: profile name sizes {sizes}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
