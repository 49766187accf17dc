"""The 1000 x 800 panel background and the 635 x 358 about artwork."""

import math

import cairo
import numpy as np

import artlib as A
import layout as L

MICHROMA = "Michroma-Regular.ttf"
DISPLAY = "1492_Quadrata_lim.TTF"
ROBOTO = "Roboto-Regular.ttf"

# Panels, in panel units.
HEAD = (100, 14, 800, 352)           # the amp head faceplate
TONE_PLATE = (343, 44, 308, 110)     # recessed plate of the three small knobs
METER_BAYS = {"IN": (10, 124, 80, 652), "OUT": (910, 124, 80, 652)}
PEDALS = {"A": (104, 384, 320, 378), "B": (576, 384, 320, 378)}
# Name windows: the editor prints the profile name and its drop-down mark here.
NAME_WINDOWS = {"A": (176, 536, 168, 72), "B": (650, 536, 168, 72)}


def _shadowed_panel(ctx, rect, radius, sigma=7.0, dy=5.0, alpha=0.75):
    x, y, w, h = rect
    A.soft_shadow(ctx, L.PANEL_W, L.PANEL_H,
                  lambda k: A.rounded_rect(k, x, y, w, h, radius),
                  sigma=sigma, dy=dy, alpha=alpha)


def _bevel(ctx, rect, radius, top_alpha=0.22, bottom_alpha=0.5):
    """A one-unit light edge at the top and a dark edge at the bottom."""
    x, y, w, h = rect
    A.rounded_rect(ctx, x + 0.5, y + 0.5, w - 1, h - 1, radius)
    ctx.set_line_width(1.0)
    ctx.set_source(A.linear(0, y, 0, y + h,
                            [(0, 0xFFFFFF, top_alpha), (0.12, 0xFFFFFF, top_alpha * 0.3),
                             (0.85, 0x000000, 0.0), (1, 0x000000, bottom_alpha)]))
    ctx.stroke()
    A.rounded_rect(ctx, x - 0.5, y - 0.5, w + 1, h + 1, radius + 0.5)
    ctx.set_source_rgba(0, 0, 0, 0.8)
    ctx.stroke()


def _recess(ctx, rect, radius, fill_top, fill_bottom, depth=0.75):
    """A pocket milled into the surface: dark fill, inner shadow, lit lip."""
    x, y, w, h = rect
    A.rounded_rect(ctx, x, y, w, h, radius)
    ctx.set_source(A.linear(0, y, 0, y + h, [(0, fill_top, 1), (1, fill_bottom, 1)]))
    ctx.fill()
    A.inner_shadow(ctx, L.PANEL_W, L.PANEL_H,
                   lambda k: A.rounded_rect(k, x, y, w, h, radius),
                   sigma=3.0, dx=0, dy=3, alpha=depth)
    # Lower lip catches the light.
    A.rounded_rect(ctx, x - 0.5, y - 0.5, w + 1, h + 1, radius + 0.5)
    ctx.set_line_width(1.0)
    ctx.set_source(A.linear(0, y, 0, y + h,
                            [(0, 0x000000, 0.55), (0.5, 0x000000, 0.1),
                             (1, 0xFFFFFF, 0.16)]))
    ctx.stroke()


def _engraved_line(ctx, x0, y0, x1, y1):
    ctx.move_to(x0, y0 + 0.5)
    ctx.line_to(x1, y1 + 0.5)
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(0, 0, 0, 0.6)
    ctx.stroke()
    ctx.move_to(x0, y0 + 1.5)
    ctx.line_to(x1, y1 + 1.5)
    ctx.set_source_rgba(1, 1, 1, 0.07)
    ctx.stroke()


def _emblem(ctx, cx, cy, r, alpha=1.0):
    """The maker's mark: a ring cut by a single cycle of a wave."""
    ctx.save()
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    A.circle(ctx, cx, cy, r)
    ctx.set_line_width(max(1.2, r * 0.12))
    ctx.set_source_rgba(*A.rgb(A.ACCENT, alpha))
    ctx.stroke()
    ctx.new_path()
    steps = 48
    for i in range(steps + 1):
        t = i / steps
        x = cx - r * 0.62 + 1.24 * r * t
        y = cy - r * 0.38 * math.sin(2 * math.pi * t)
        ctx.line_to(x, y)
    ctx.set_line_width(max(1.0, r * 0.1))
    ctx.stroke()
    ctx.restore()


# --------------------------------------------------------------------------

def background():
    surface, ctx = A.new_surface(L.PANEL_W, L.PANEL_H)
    mic = A.font(MICHROMA)
    disp = A.font(DISPLAY)
    rob = A.font(ROBOTO)

    # The room: deep blue-black with a soft vignette and grain.
    ctx.set_source(A.radial(500, 360, 80, 500, 420, 720,
                            [(0, 0x1A2029, 1), (0.6, 0x10141A, 1), (1, 0x07090B, 1)]))
    ctx.paint()
    A.noise_texture(ctx, L.PANEL_W, L.PANEL_H, seed=1, amount=0.035)

    # ---- Amp head faceplate: brushed dark steel.
    hx, hy, hw, hh = HEAD
    _shadowed_panel(ctx, HEAD, 14)
    A.rounded_rect(ctx, hx, hy, hw, hh, 14)
    ctx.set_source(A.linear(0, hy, 0, hy + hh,
                            [(0, 0x2C343F, 1), (0.4, 0x1E242C, 1), (1, 0x161A20, 1)]))
    ctx.fill()
    A.noise_texture(ctx, L.PANEL_W, L.PANEL_H, seed=2, amount=0.05,
                    clip=lambda k: A.rounded_rect(k, hx, hy, hw, hh, 14),
                    stretch_x=40.0, fine=0.25)
    # A broad sheen across the upper third.
    A.rounded_rect(ctx, hx, hy, hw, hh, 14)
    ctx.set_source(A.linear(hx, hy, hx + hw * 0.3, hy + hh,
                            [(0, 0xFFFFFF, 0.05), (0.5, 0xFFFFFF, 0.0), (1, 0xFFFFFF, 0.0)]))
    ctx.fill()
    _bevel(ctx, HEAD, 14)
    for sx, sy in ((hx + 16, hy + 16), (hx + hw - 16, hy + 16),
                   (hx + 16, hy + hh - 16), (hx + hw - 16, hy + hh - 16)):
        A.screw(ctx, sx, sy, 4.6, angle=0.3 + 0.37 * sx / 100.0)

    # Brand at the left of the header.
    ctx.save()
    glow = A.shape_mask(L.PANEL_W, L.PANEL_H,
                        lambda k: disp.path(k, "HALVORN", 226, 94, 37, 2.5, "center"))
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.35))
    ctx.mask_surface(A.a8_from_array(A.gaussian_blur(glow, 5.0)), 0, 0)
    ctx.restore()
    A.label(ctx, disp, "HALVORN", 226, 94, 37, 0xD8E8FF, tracking=2.5, shadow=0.7)
    A.label(ctx, mic, "NEURAL AMP - TWIN PEDAL", 226, 116, 6.6, A.ACCENT,
            alpha=0.8, tracking=2.0, shadow=0.6)

    # Maker at the right of the header.
    _emblem(ctx, 700, 84, 13.0, alpha=0.9)
    A.label(ctx, mic, "QUENMAR", 722, 82, 13.0, SILK_BRIGHT, tracking=3.5,
            align="left", shadow=0.7)
    A.label(ctx, mic, "SOUND", 723, 98, 7.5, A.ACCENT, alpha=0.8, tracking=7.5,
            align="left", shadow=0.6)

    # Tone plate for the three small knobs.
    _recess(ctx, TONE_PLATE, 10, 0x0E1115, 0x151A20, depth=0.8)
    for name, rect in L.TOP_KNOBS.items():
        cx, cy = L.centre(rect)
        # A faint ring of dots outside the knob's arc.
        for i in range(11):
            a = L.KNOB_START + (L.KNOB_END - L.KNOB_START) * i / 10.0
            A.circle(ctx, *A.polar(cx, cy, 31.5, a), 0.9 if i % 5 else 1.3)
            ctx.set_source_rgba(*A.rgb(A.SILK_DIM, 0.8))
            ctx.fill()
        A.label(ctx, mic, name, cx, 146, 7.4, A.SILK, tracking=1.6)

    # The header rule, starting at the info button.
    _engraved_line(ctx, 186, 166, 884, 166)
    _engraved_line(ctx, 116, 166, 136, 166)

    # Labels under the four big knobs, and a divider between the pairs.
    for name in ("INPUT", "GATE", "TIGHT", "OUTPUT"):
        cx, cy = L.centre(L.STRIP_KNOBS[name])
        A.label(ctx, mic, name, cx, 338, 9.0, A.SILK, tracking=2.4)
        ctx.move_to(cx - 14, 346.5)
        ctx.line_to(cx + 14, 346.5)
        ctx.set_line_width(1.0)
        ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.45))
        ctx.stroke()
    _engraved_line(ctx, 503, 194, 503, 336)
    # Small range legends at the ends of each big knob's scale.
    for name in ("INPUT", "GATE", "TIGHT", "OUTPUT"):
        cx, cy = L.centre(L.STRIP_KNOBS[name])
        lo, hi = {"INPUT": ("\u2212", "+"), "GATE": ("OFF", "MAX"),
                  "TIGHT": ("\u2212", "+"), "OUTPUT": ("\u2212", "+")}[name]
        x0, y0 = A.polar(cx, cy, 66, L.KNOB_START)
        x1, y1 = A.polar(cx, cy, 66, L.KNOB_END)
        A.label(ctx, rob, lo, x0 - 2, y0 + 9, 10.0 if len(lo) == 1 else 8.5, A.SILK_DIM,
                align="center", shadow=0.5)
        A.label(ctx, rob, hi, x1 + 2, y1 + 9, 10.0 if len(hi) == 1 else 8.5, A.SILK_DIM,
                align="center", shadow=0.5)

    # ---- Meter bays.
    for key, rect in METER_BAYS.items():
        bx, by, bw, bh = rect
        _shadowed_panel(ctx, rect, 10, sigma=5, dy=4, alpha=0.7)
        A.rounded_rect(ctx, bx, by, bw, bh, 10)
        ctx.set_source(A.linear(0, by, 0, by + bh,
                                [(0, 0x242B34, 1), (1, 0x14181D, 1)]))
        ctx.fill()
        A.noise_texture(ctx, L.PANEL_W, L.PANEL_H, seed=3 if key == "IN" else 4,
                        amount=0.045, clip=lambda k: A.rounded_rect(k, bx, by, bw, bh, 10),
                        stretch_y=30.0, fine=0.3)
        _bevel(ctx, rect, 10)
        A.label(ctx, mic, key, bx + bw / 2.0, by + 22, 9.5, A.ACCENT, tracking=2.5)
        left = key == "IN"
        m0 = L.METERS[0] if left else L.METERS[2]
        m1 = L.METERS[1] if left else L.METERS[3]
        # Slot behind the two meters (the editor darkens its own wells).
        slot = (m0[0] - 5, m0[1] - 5, m1[0] + m1[2] - m0[0] + 10, m0[3] + 10)
        _recess(ctx, slot, 4, 0x050608, 0x0B0D10, depth=0.9)
        A.label(ctx, rob, "L", m0[0] + m0[2] / 2.0, by + 36, 8.0, A.SILK_DIM, shadow=0.5)
        A.label(ctx, rob, "R", m1[0] + m1[2] / 2.0, by + 36, 8.0, A.SILK_DIM, shadow=0.5)
        # Decibel scale beside the meters, on the side facing the panel.
        top, height = m0[1], m0[3]
        for db in (0, -3, -6, -9, -12, -18, -24, -36, -48, -60):
            y = top + height - L.meter_position(db) * height
            if left:
                tx0, tx1, txt_x, align = slot[0] + slot[2] + 2, slot[0] + slot[2] + 6, 88.0, "right"
            else:
                tx0, tx1, txt_x, align = slot[0] - 6, slot[0] - 2, 912.0, "left"
            ctx.move_to(tx0, y)
            ctx.line_to(tx1, y)
            ctx.set_line_width(1.0)
            ctx.set_source_rgba(*A.rgb(A.SILK_DIM, 0.8))
            ctx.stroke()
            if db in (0, -6, -12, -24, -36, -60):
                A.label(ctx, rob, str(-db), txt_x, y + 3.0, 7.5, A.SILK_DIM,
                        align=align, shadow=0.5)
        # Seat of the decibel readout.
        rx, ry, rw, rh = L.READOUTS[key]
        _recess(ctx, (rx + 2, ry + 2, rw - 4, rh - 4), 6, 0x07080A, 0x0E1014, depth=0.8)

    # ---- Pedal enclosures.
    for key, rect in PEDALS.items():
        _pedal(ctx, key, rect, mic, disp)

    # ---- Between the pedals: the chain A -> B and a cooling grille.
    _chain_marker(ctx, mic)

    return surface


SILK_BRIGHT = 0xE6EEF7


def _pedal(ctx, key, rect, mic, disp):
    x, y, w, h = rect
    radius = 18
    _shadowed_panel(ctx, rect, radius, sigma=8, dy=7, alpha=0.85)
    A.rounded_rect(ctx, x, y, w, h, radius)
    ctx.set_source(A.linear(0, y, 0, y + h,
                            [(0, 0x27354A, 1), (0.5, 0x1B2636, 1), (1, 0x121A26, 1)]))
    ctx.fill()
    # Powder-coat speckle.
    A.noise_texture(ctx, L.PANEL_W, L.PANEL_H, seed=10 if key == "A" else 11,
                    amount=0.06, clip=lambda k: A.rounded_rect(k, x, y, w, h, radius))
    # Light falling from the top left.
    A.rounded_rect(ctx, x, y, w, h, radius)
    ctx.set_source(A.radial(x + w * 0.3, y - 40, 20, x + w * 0.3, y, w * 1.1,
                            [(0, 0xFFFFFF, 0.10), (1, 0xFFFFFF, 0.0)]))
    ctx.fill()
    _bevel(ctx, rect, radius, top_alpha=0.28)
    # An inset border line, like a pressed edge of the enclosure.
    A.rounded_rect(ctx, x + 7.5, y + 7.5, w - 15, h - 15, radius - 6)
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(0, 0, 0, 0.35)
    ctx.stroke()
    A.rounded_rect(ctx, x + 8.5, y + 8.5, w - 17, h - 17, radius - 6)
    ctx.set_source_rgba(1, 1, 1, 0.05)
    ctx.stroke()
    for sx, sy in ((x + 20, y + 20), (x + w - 20, y + 20),
                   (x + 20, y + h - 20), (x + w - 20, y + h - 20)):
        A.screw(ctx, sx, sy, 4.2, angle=1.1 + 0.23 * sx / 100.0)

    knob = L.STRIP_KNOBS["MIX " + key]
    kcx, kcy = L.centre(knob)
    light = L.LIGHTS[key]
    lcx, lcy = L.centre(light)
    outer_left = key == "A"

    # Title in the corner the knob leaves free.
    tx = x + 34 if outer_left else x + w - 34
    A.label(ctx, mic, "PEDAL", tx, y + 46, 8.0, A.SILK, tracking=2.2,
            align="left" if outer_left else "right")
    A.label(ctx, disp, key, tx, y + 84, 34.0, A.ACCENT, tracking=0,
            align="left" if outer_left else "right", shadow=0.7)

    # MIX legend on the outer side of the knob, level with the arc's end.
    mx = kcx - 82 if outer_left else kcx + 82
    A.label(ctx, mic, "MIX", mx, kcy + 40, 8.0, A.SILK, tracking=2.0)

    # Seat of the lamp.
    A.circle(ctx, lcx, lcy, 25.0)
    ctx.set_source(A.linear(0, lcy - 25, 0, lcy + 25,
                            [(0, 0x000000, 0.45), (1, 0xFFFFFF, 0.06)]))
    ctx.fill()
    A.label(ctx, mic, "ON", lcx, lcy + 44, 7.0, A.SILK_DIM, tracking=1.6)

    # Name window: dark glass behind the editor's profile name.
    nx, ny, nw, nh = NAME_WINDOWS[key]
    _recess(ctx, NAME_WINDOWS[key], 9, 0x06080B, 0x0D1218, depth=0.9)
    A.rounded_rect(ctx, nx + 3, ny + 3, nw - 6, nh * 0.45, 7)
    ctx.set_source(A.linear(0, ny, 0, ny + nh * 0.5,
                            [(0, 0xAAD0FF, 0.06), (1, 0xAAD0FF, 0.0)]))
    ctx.fill()

    # Footswitch: a ring printed around its seat and its legend.
    scx, scy = L.centre(L.SWITCHES[key])
    scy -= 1.5
    A.circle(ctx, scx, scy, 36.0)
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.25))
    ctx.stroke()
    A.circle(ctx, scx, scy, 33.0)
    ctx.set_source(A.radial(scx, scy, 20, scx, scy, 34,
                            [(0, 0x000000, 0.0), (0.7, 0x000000, 0.25), (1, 0x000000, 0.0)]))
    ctx.fill()
    A.label(ctx, mic, "BYPASS", scx, scy + 52, 7.0, A.SILK_DIM, tracking=1.8)


def _chain_marker(ctx, mic):
    """Signal-flow mark between the pedals and a row of vent slots."""
    cx = 500
    y = 470
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.move_to(446, y)
    ctx.line_to(553, y)
    ctx.set_line_width(1.4)
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.55))
    ctx.stroke()
    ctx.move_to(548, y - 4.5)
    ctx.line_to(554, y)
    ctx.line_to(548, y + 4.5)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.stroke()
    A.label(ctx, mic, "A", 434, y + 4.5, 10.0, A.ACCENT)
    A.label(ctx, mic, "B", 567, y + 4.5, 10.0, A.ACCENT)
    A.label(ctx, mic, "SERIES", cx, y - 10, 6.5, A.SILK_DIM, tracking=2.2)
    for i in range(8):
        vy = 580 + i * 19
        A.rounded_rect(ctx, 468, vy, 64, 6, 3)
        ctx.set_source(A.linear(0, vy, 0, vy + 6, [(0, 0x000000, 0.95), (1, 0x0B0E12, 1)]))
        ctx.fill()
        A.rounded_rect(ctx, 467.5, vy - 0.5, 65, 7, 3.5)
        ctx.set_line_width(1.0)
        ctx.set_source(A.linear(0, vy, 0, vy + 8, [(0, 0x000000, 0.5), (1, 0xFFFFFF, 0.1)]))
        ctx.stroke()


# --------------------------------------------------------------------------

def about():
    """About artwork. The overlay prints its credits over the upper left
    (from x 30, y 35 to about y 200 here), the version near (570, 333) and
    a close mark in (595, 10, 30, 30); those areas stay quiet."""
    W, H = 635, 358
    surface, ctx = A.new_surface(W, H)
    disp = A.font(DISPLAY)
    mic = A.font(MICHROMA)

    A.rounded_rect(ctx, 0, 0, W, H, 16)
    ctx.set_source(A.linear(0, 0, 0, H, [(0, 0x1C2430, 1), (1, 0x0B0F15, 1)]))
    ctx.fill()
    A.noise_texture(ctx, W, H, seed=20, amount=0.04,
                    clip=lambda k: A.rounded_rect(k, 0, 0, W, H, 16))

    # A large faint emblem on the right and a field of level contours.
    ctx.save()
    A.rounded_rect(ctx, 0, 0, W, H, 16)
    ctx.clip()
    ctx.set_source(A.radial(520, 150, 10, 520, 150, 260,
                            [(0, A.ACCENT, 0.14), (1, A.ACCENT, 0.0)]))
    ctx.paint()
    for k in range(7):
        A.circle(ctx, 520, 150, 40 + k * 22)
        ctx.set_line_width(1.0)
        ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.10 - k * 0.012))
        ctx.stroke()
    _emblem(ctx, 520, 150, 34, alpha=0.55)

    # Waveform across the bottom: a decaying plucked string, three voices.
    for voice, (alpha, phase, amp) in enumerate(((0.55, 0.0, 1.0), (0.25, 0.9, 0.7),
                                                  (0.12, 2.1, 0.45))):
        ctx.new_path()
        for i in range(0, W + 1, 2):
            t = i / W
            env = math.exp(-2.6 * t) * (1 - math.exp(-40 * t))
            yv = 286 - 28 * amp * env * math.sin(2 * math.pi * 9.5 * t + phase) * \
                (1 + 0.25 * math.sin(2 * math.pi * 2 * t))
            ctx.line_to(i, yv)
        ctx.set_line_width(1.6 if voice == 0 else 1.0)
        ctx.set_source_rgba(*A.rgb(A.ACCENT, alpha))
        ctx.stroke()
    ctx.restore()

    # Product name, large and low, with its glow.
    glow = A.shape_mask(W, H, lambda k: disp.path(k, "HALVORN", 30, 246, 50, 4.0, "left"))
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.3))
    ctx.mask_surface(A.a8_from_array(A.gaussian_blur(glow, 6.0)), 0, 0)
    A.label(ctx, disp, "HALVORN", 30, 246, 50, 0xDCEBFF, tracking=4.0, align="left",
            shadow=0.6)
    A.label(ctx, mic, "QUENMAR SOUND", 32, 336, 8.0, A.ACCENT_DIM, tracking=3.0,
            align="left", shadow=0.5)

    # Frame.
    A.rounded_rect(ctx, 0.5, 0.5, W - 1, H - 1, 15.5)
    ctx.set_line_width(1.0)
    ctx.set_source_rgba(*A.rgb(A.ACCENT, 0.45))
    ctx.stroke()
    A.rounded_rect(ctx, 4.5, 4.5, W - 9, H - 9, 12)
    ctx.set_source_rgba(1, 1, 1, 0.05)
    ctx.stroke()
    return surface
