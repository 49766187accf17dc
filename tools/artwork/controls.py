"""The control images: knob strip, footswitch, pedal light, arrows, info."""

import math

import cairo
import numpy as np

import artlib as A
import layout as L

KNOB_SIZE = 128
SWITCH_W, SWITCH_H = 66, 71
LIGHT_W, LIGHT_H = 83, 85


# --------------------------------------------------------------------------
# Knob: a knurled black skirt with a spun-aluminium cap, a blue value arc
# around it and a tick scale. The lighting stays put while the cap turns.

def _knob_static(size):
    """Everything that does not turn: scale, track, shadow, lit body."""
    surface, ctx = A.new_surface(size, size)
    c = size / 2.0

    # Scale: eleven ticks along the travel, the ends and the centre longer.
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    for i in range(11):
        a = L.KNOB_START + (L.KNOB_END - L.KNOB_START) * i / 10.0
        major = i in (0, 5, 10)
        r0, r1 = (57.0, 62.0) if major else (58.5, 61.5)
        ctx.move_to(*A.polar(c, c, r0, a))
        ctx.line_to(*A.polar(c, c, r1, a))
        ctx.set_line_width(1.6 if major else 1.2)
        ctx.set_source_rgba(*A.rgb(A.SILK_DIM if major else 0x5F6B79, 0.95))
        ctx.stroke()

    # Value track: a dark groove.
    ctx.new_path()
    A.arc_cw(ctx, c, c, 51.5, L.KNOB_START, L.KNOB_END)
    ctx.set_line_width(5.0)
    ctx.set_source_rgba(*A.rgb(0x050608, 0.9))
    ctx.stroke()
    ctx.new_path()
    A.arc_cw(ctx, c, c, 51.5, L.KNOB_START, L.KNOB_END)
    ctx.set_line_width(3.0)
    ctx.set_source_rgba(*A.rgb(0x1C232C, 1.0))
    ctx.stroke()

    # Drop shadow of the knob on the panel.
    A.soft_shadow(ctx, size, size, lambda k: A.circle(k, c, c + 3.5, 40.0),
                  sigma=3.2, alpha=0.85)

    # Skirt: near-black with a light rim at the top.
    A.circle(ctx, c, c, 42.0)
    ctx.set_source(A.linear(0, c - 42, 0, c + 42,
                            [(0, 0x3A424D, 1), (0.45, 0x1A1F25, 1), (1, 0x0B0D10, 1)]))
    ctx.fill()
    return surface


def _knob_cap_light(size):
    """Fixed anisotropic highlight of the spun cap (two bright lobes)."""
    surface, ctx = A.new_surface(size, size)
    c = size / 2.0

    def colour_at(angle):
        lobe = max(0.0, math.cos(2 * (angle + 0.45)))
        lobe = lobe ** 3
        base = 0.16 + 0.05 * math.cos(angle)  # brighter at the top
        v = base + 0.36 * lobe
        return (v * 0.93, v * 0.97, v * 1.04, 1.0)

    A.circle(ctx, c, c, 31.0)
    ctx.set_source(A.conic(c, c, 31.0, colour_at))
    ctx.fill()
    # Concentric machining rings.
    rng = np.random.default_rng(128)
    r = 3.0
    while r < 31.0:
        A.circle(ctx, c, c, r)
        ctx.set_line_width(0.6)
        shade = rng.uniform(-1, 1)
        ctx.set_source_rgba(1, 1, 1, 0.05) if shade > 0 else ctx.set_source_rgba(0, 0, 0, 0.09)
        ctx.stroke()
        r += 0.9
    # Soft dome shading, darker towards the bottom edge.
    A.circle(ctx, c, c, 31.0)
    ctx.set_source(A.radial(c, c - 10, 4, c, c, 33,
                            [(0, 0xFFFFFF, 0.06), (0.7, 0x000000, 0.0), (1, 0x000000, 0.35)]))
    ctx.fill()
    return surface


def knob_frame(ctx, static, cap, index, frames=L.KNOB_FRAMES, size=KNOB_SIZE):
    c = size / 2.0
    t = index / float(frames - 1)
    a = L.KNOB_START + (L.KNOB_END - L.KNOB_START) * t

    ctx.set_source_surface(static, 0, 0)
    ctx.paint()

    # Value arc with a soft glow.
    if index > 0:
        for width, alpha in ((9.0, 0.10), (6.0, 0.18)):
            ctx.new_path()
            A.arc_cw(ctx, c, c, 51.5, L.KNOB_START, a)
            ctx.set_line_width(width)
            ctx.set_line_cap(cairo.LINE_CAP_ROUND)
            ctx.set_source_rgba(*A.rgb(A.ACCENT, alpha))
            ctx.stroke()
        ctx.new_path()
        A.arc_cw(ctx, c, c, 51.5, L.KNOB_START, a)
        ctx.set_line_width(3.0)
        ctx.set_line_cap(cairo.LINE_CAP_ROUND)
        ctx.set_source_rgba(*A.rgb(A.ACCENT, 1.0))
        ctx.stroke()
    # The arc's start is always marked, so the knob at zero still reads.
    A.circle(ctx, *A.polar(c, c, 51.5, L.KNOB_START), 1.6)
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.9))
    ctx.fill()

    # Knurled grip: ridges that turn with the knob.
    ctx.save()
    A.circle(ctx, c, c, 41.0)
    ctx.clip()
    ridges = 48
    for i in range(ridges):
        ra = a + 2 * math.pi * (i + 0.5) / ridges
        x0, y0 = A.polar(c, c, 34.0, ra)
        x1, y1 = A.polar(c, c, 41.5, ra)
        lit = 0.5 + 0.5 * math.cos(ra)  # ridges facing up catch the light
        ctx.move_to(x0, y0)
        ctx.line_to(x1, y1)
        ctx.set_line_width(1.3)
        ctx.set_source_rgba(1, 1, 1, 0.05 + 0.12 * lit)
        ctx.stroke()
        rb = ra + math.pi / ridges
        x0, y0 = A.polar(c, c, 34.0, rb)
        x1, y1 = A.polar(c, c, 41.5, rb)
        ctx.move_to(x0, y0)
        ctx.line_to(x1, y1)
        ctx.set_source_rgba(0, 0, 0, 0.45)
        ctx.stroke()
    ctx.restore()
    # Rim light on the skirt's edge.
    A.circle(ctx, c, c, 41.4)
    ctx.set_line_width(1.2)
    ctx.set_source(A.linear(0, c - 42, 0, c + 42,
                            [(0, 0xFFFFFF, 0.35), (0.5, 0xFFFFFF, 0.04), (1, 0xFFFFFF, 0.0)]))
    ctx.stroke()

    # Step between skirt and cap.
    A.circle(ctx, c, c, 33.0)
    ctx.set_source(A.linear(0, c - 33, 0, c + 33,
                            [(0, 0x050607, 1), (1, 0x2C333C, 1)]))
    ctx.fill()

    # Cap (fixed lighting), then a pointer engraved into it.
    ctx.set_source_surface(cap, 0, 0)
    ctx.paint()
    A.circle(ctx, c, c, 31.0)
    ctx.set_line_width(1.0)
    ctx.set_source(A.linear(0, c - 31, 0, c + 31,
                            [(0, 0xFFFFFF, 0.45), (0.5, 0xFFFFFF, 0.08), (1, 0xFFFFFF, 0.25)]))
    ctx.stroke()

    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    p0 = A.polar(c, c, 13.0, a)
    p1 = A.polar(c, c, 28.0, a)
    ctx.move_to(*p0)
    ctx.line_to(*p1)
    ctx.set_line_width(5.0)
    ctx.set_source_rgba(0, 0, 0, 0.55)
    ctx.stroke()
    ctx.move_to(*p0)
    ctx.line_to(*p1)
    ctx.set_line_width(3.0)
    ctx.set_source_rgba(*A.rgb(0xE8F2FF, 1.0))
    ctx.stroke()
    # Pointer notch on the skirt, in the accent colour.
    ctx.move_to(*A.polar(c, c, 35.5, a))
    ctx.line_to(*A.polar(c, c, 40.0, a))
    ctx.set_line_width(2.4)
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 1.0))
    ctx.stroke()


def knob_strip():
    frames = L.KNOB_FRAMES
    strip, ctx = A.new_surface(KNOB_SIZE, KNOB_SIZE * frames)
    static = _knob_static(KNOB_SIZE)
    cap = _knob_cap_light(KNOB_SIZE)
    for i in range(frames):
        ctx.save()
        ctx.rectangle(0, i * KNOB_SIZE, KNOB_SIZE, KNOB_SIZE)
        ctx.clip()
        ctx.translate(0, i * KNOB_SIZE)
        knob_frame(ctx, static, cap, i, frames)
        ctx.restore()
    return strip


# --------------------------------------------------------------------------
# Footswitch: a chrome stomp button in a hex nut, seen from above.

def _hexagon(ctx, cx, cy, r, rotation=0.0):
    ctx.new_sub_path()
    for i in range(6):
        a = rotation + i * math.pi / 3
        ctx.line_to(cx + r * math.cos(a), cy + r * math.sin(a))
    ctx.close_path()


def switch_frame(ctx, pressed):
    cx, cy = SWITCH_W / 2.0, 34.0
    # Washer and hex nut.
    A.soft_shadow(ctx, SWITCH_W, SWITCH_H, lambda k: A.circle(k, cx, cy + 3, 29),
                  sigma=2.5, alpha=0.8)
    A.circle(ctx, cx, cy, 30.0)
    ctx.set_source(A.linear(0, cy - 30, 0, cy + 30,
                            [(0, 0x8E98A5, 1), (0.5, 0x4A525C, 1), (1, 0x22272D, 1)]))
    ctx.fill()
    A.circle(ctx, cx, cy, 29.3)
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(0, 0, 0, 0.5)
    ctx.stroke()
    _hexagon(ctx, cx, cy + 1.2, 25.0, math.pi / 6)
    ctx.set_source_rgba(0, 0, 0, 0.45)
    ctx.fill()
    _hexagon(ctx, cx, cy, 25.0, math.pi / 6)
    ctx.set_source(A.linear(cx - 20, cy - 25, cx + 14, cy + 25,
                            [(0, 0xC9D1DB, 1), (0.35, 0x7D8793, 1), (0.7, 0x3C434C, 1),
                             (1, 0x6B7480, 1)]))
    ctx.fill()
    # Facets of the nut: each face gets its own light.
    for i in range(6):
        a0 = math.pi / 6 + i * math.pi / 3
        a1 = a0 + math.pi / 3
        mid = (a0 + a1) / 2
        facing = -math.sin(mid)  # faces towards the top are lit
        ctx.move_to(cx + 25 * math.cos(a0), cy + 25 * math.sin(a0))
        ctx.line_to(cx + 25 * math.cos(a1), cy + 25 * math.sin(a1))
        ctx.line_to(cx + 19.5 * math.cos(a1), cy + 19.5 * math.sin(a1))
        ctx.line_to(cx + 19.5 * math.cos(a0), cy + 19.5 * math.sin(a0))
        ctx.close_path()
        if facing > 0:
            ctx.set_source_rgba(1, 1, 1, 0.22 * facing)
        else:
            ctx.set_source_rgba(0, 0, 0, 0.35 * -facing)
        ctx.fill()
    _hexagon(ctx, cx, cy, 25.0, math.pi / 6)
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(0, 0, 0, 0.55)
    ctx.stroke()

    # Threaded collar.
    A.circle(ctx, cx, cy, 19.0)
    ctx.set_source(A.linear(0, cy - 19, 0, cy + 19,
                            [(0, 0x15181C, 1), (1, 0x59626D, 1)]))
    ctx.fill()

    # The button: domed chrome; pressed sits lower, smaller and darker.
    r = 14.5 if pressed else 15.5
    lift = 0.6 if pressed else 2.2
    by = cy + (0.8 if pressed else 0.0)
    A.circle(ctx, cx, by + lift, r + 0.6)
    ctx.set_source_rgba(0, 0, 0, 0.7)
    ctx.fill()
    A.circle(ctx, cx, by, r)
    hi = 0xF2F6FB if not pressed else 0xC8D0DA
    ctx.set_source(A.radial(cx - r * 0.3, by - r * 0.45, 1.0, cx, by, r,
                            [(0, hi, 1), (0.35, 0x9AA4B0, 1), (0.8, 0x3E4650, 1),
                             (1, 0x1E2329, 1)]))
    ctx.fill()
    # Reflected band of the room across the dome.
    ctx.save()
    A.circle(ctx, cx, by, r)
    ctx.clip()
    ctx.set_source(A.linear(0, by - r, 0, by + r,
                            [(0, 0xFFFFFF, 0.0), (0.42, 0xFFFFFF, 0.0),
                             (0.6, 0x0A0C0F, 0.28 if not pressed else 0.4),
                             (0.85, 0x000000, 0.05), (1, 0x000000, 0.0)]))
    ctx.paint()
    ctx.restore()
    A.circle(ctx, cx, by, r - 0.4)
    ctx.set_line_width(0.8)
    ctx.set_source_rgba(1, 1, 1, 0.35 if not pressed else 0.2)
    ctx.stroke()
    if pressed:
        A.circle(ctx, cx, by, r)
        ctx.set_source_rgba(0.0, 0.02, 0.06, 0.18)
        ctx.fill()


def switch_strip():
    strip, ctx = A.new_surface(2 * SWITCH_W, SWITCH_H)
    for frame, pressed in ((0, False), (1, True)):
        ctx.save()
        ctx.rectangle(frame * SWITCH_W, 0, SWITCH_W, SWITCH_H)
        ctx.clip()
        ctx.translate(frame * SWITCH_W, 0)
        switch_frame(ctx, pressed)
        ctx.restore()
    return strip


# --------------------------------------------------------------------------
# Pedal light: a jewel lamp in a chrome bezel. The editor stretches each
# 83 x 85 frame to 96.9 x 93.1, so the lamp is drawn narrower by that
# ratio and appears round on the panel.

LIGHT_ASPECT = (96.9 / LIGHT_W) / (93.1 / LIGHT_H)


def light_frame(ctx, lit):
    cx, cy = LIGHT_W / 2.0, LIGHT_H / 2.0
    ctx.save()
    ctx.translate(cx, cy)
    ctx.scale(1.0 / LIGHT_ASPECT, 1.0)
    ctx.translate(-cx, -cy)

    if lit:
        # Halo on the panel around the lamp.
        A.circle(ctx, cx, cy, 40.0)
        ctx.set_source(A.radial(cx, cy, 10, cx, cy, 40,
                                [(0, A.ACCENT, 0.55), (0.35, A.ACCENT, 0.22),
                                 (0.7, A.ACCENT_DEEP, 0.06), (1, A.ACCENT_DEEP, 0.0)]))
        ctx.fill()

    # Bezel.
    A.circle(ctx, cx, cy + 2.0, 20.5)
    ctx.set_source_rgba(0, 0, 0, 0.6)
    ctx.fill()
    A.circle(ctx, cx, cy, 19.5)
    ctx.set_source(A.linear(0, cy - 19.5, 0, cy + 19.5,
                            [(0, 0xD5DCE5, 1), (0.45, 0x5D6671, 1), (1, 0x1B1F24, 1)]))
    ctx.fill()
    A.circle(ctx, cx, cy, 15.8)
    ctx.set_source(A.linear(0, cy - 16, 0, cy + 16,
                            [(0, 0x16191D, 1), (1, 0x9AA3AE, 1)]))
    ctx.fill()

    # Jewel.
    r = 14.2
    A.circle(ctx, cx, cy, r)
    if lit:
        ctx.set_source(A.radial(cx, cy + 2, 1, cx, cy, r,
                                [(0, 0xFFFFFF, 1), (0.3, 0xDCEBFF, 1), (0.65, A.ACCENT, 1),
                                 (1, 0x3F6FA8, 1)]))
    else:
        ctx.set_source(A.radial(cx, cy + 3, 1, cx, cy, r,
                                [(0, 0x2B3A4E, 1), (0.6, 0x18212D, 1), (1, 0x0A0E13, 1)]))
    ctx.fill()
    # Cut facets: a ring of faint radial lines.
    ctx.save()
    A.circle(ctx, cx, cy, r)
    ctx.clip()
    for i in range(16):
        a = i * math.pi / 8
        ctx.move_to(*A.polar(cx, cy, 4.0, a))
        ctx.line_to(*A.polar(cx, cy, r, a))
    ctx.set_line_width(0.7)
    ctx.set_source_rgba(1, 1, 1, 0.16 if lit else 0.06)
    ctx.stroke()
    A.circle(ctx, cx, cy, 6.5)
    ctx.set_line_width(0.7)
    ctx.set_source_rgba(1, 1, 1, 0.22 if lit else 0.07)
    ctx.stroke()
    ctx.restore()
    # Specular highlight on the glass.
    ctx.save()
    ctx.translate(cx - 4.5, cy - 6.5)
    ctx.scale(1.0, 0.55)
    A.circle(ctx, 0, 0, 5.5)
    ctx.restore()
    ctx.set_source_rgba(1, 1, 1, 0.75 if lit else 0.35)
    ctx.fill()
    ctx.restore()


def light_strip():
    strip, ctx = A.new_surface(2 * LIGHT_W, LIGHT_H)
    for frame, lit in ((0, True), (1, False)):
        ctx.save()
        ctx.rectangle(frame * LIGHT_W, 0, LIGHT_W, LIGHT_H)
        ctx.clip()
        ctx.translate(frame * LIGHT_W, 0)
        light_frame(ctx, lit)
        ctx.restore()
    return strip


# --------------------------------------------------------------------------
# Profile arrows: a small round button with a chevron. state is "normal",
# "hover" or "pressed"; direction -1 points left, +1 right.

def arrow(width, height, direction, state):
    surface, ctx = A.new_surface(width, height)
    cx, cy = width / 2.0, height / 2.0
    r = 12.0
    pressed = state == "pressed"
    hover = state == "hover"
    if hover:
        A.circle(ctx, cx, cy, r + 2.5)
        ctx.set_source(A.radial(cx, cy, r - 2, cx, cy, r + 3,
                                [(0, A.ACCENT, 0.35), (1, A.ACCENT, 0.0)]))
        ctx.fill()
    A.circle(ctx, cx, cy + 1.0, r + 0.5)
    ctx.set_source_rgba(0, 0, 0, 0.6)
    ctx.fill()
    A.circle(ctx, cx, cy, r)
    ctx.set_source(A.linear(0, cy - r, 0, cy + r,
                            [(0, 0x5A6470, 1), (1, 0x1A1E24, 1)]))
    ctx.fill()
    A.circle(ctx, cx, cy, r - 1.5)
    if pressed:
        ctx.set_source(A.linear(0, cy - r, 0, cy + r,
                                [(0, 0x0B0D10, 1), (1, 0x1E242B, 1)]))
    else:
        ctx.set_source(A.linear(0, cy - r, 0, cy + r,
                                [(0, 0x2E3640, 1), (1, 0x12161B, 1)]))
    ctx.fill()
    if hover:
        A.circle(ctx, cx, cy, r - 0.5)
        ctx.set_line_width(1.0)
        ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.8))
        ctx.stroke()

    shift = 0.6 if pressed else 0.0
    tip = cx + direction * 3.6
    back = cx - direction * 2.6
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    for dy, colour, alpha, width_px in ((1.0, 0x000000, 0.6, 2.6),
                                        (0.0, A.ACCENT, 1.0, 2.4)):
        ctx.move_to(back + shift, cy - 5.5 + dy + shift)
        ctx.line_to(tip + shift, cy + dy + shift)
        ctx.line_to(back + shift, cy + 5.5 + dy + shift)
        ctx.set_line_width(width_px)
        c = colour
        if colour == A.ACCENT and hover:
            c = 0xE2EFFF
        if colour == A.ACCENT and pressed:
            c = A.mix(A.ACCENT, 0xFFFFFF, 0.4)
        ctx.set_source_rgba(*A.rgb(c, alpha))
        ctx.stroke()
    return surface


# --------------------------------------------------------------------------
# Info button: a round "i" badge; pressed is lit in the accent colour.

def info(pressed):
    size = 23
    surface, ctx = A.new_surface(size, size)
    c = size / 2.0
    A.circle(ctx, c, c + 0.6, 10.6)
    ctx.set_source_rgba(0, 0, 0, 0.55)
    ctx.fill()
    A.circle(ctx, c, c, 10.3)
    ctx.set_source(A.linear(0, 1, 0, 22, [(0, 0x6E7986, 1), (1, 0x1C2127, 1)]))
    ctx.fill()
    A.circle(ctx, c, c, 9.0)
    if pressed:
        ctx.set_source(A.radial(c, c - 2, 1, c, c, 9, [(0, 0xDCEBFF, 1), (1, A.ACCENT_DEEP, 1)]))
    else:
        ctx.set_source(A.linear(0, 2, 0, 21, [(0, 0x2C343E, 1), (1, 0x14181D, 1)]))
    ctx.fill()
    glyph = 0x0E1217 if pressed else A.ACCENT
    # The "i": a dot and a stem with a small foot.
    A.circle(ctx, c, 6.6, 1.45)
    ctx.set_source_rgba(*A.rgb(glyph, 1))
    ctx.fill()
    ctx.rectangle(c - 1.15, 9.4, 2.3, 7.2)
    ctx.fill()
    ctx.rectangle(c - 2.6, 15.5, 5.2, 1.3)
    ctx.fill()
    ctx.rectangle(c - 2.4, 9.4, 1.6, 1.2)
    ctx.fill()
    return surface
