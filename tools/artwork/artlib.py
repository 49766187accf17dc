"""Drawing helpers shared by the artwork generator and the layout preview.

Everything here is deterministic: text is drawn from the glyph outlines of
the fonts in assets/fonts/ (read with fontTools, never through the system's
font configuration), and every texture comes from a seeded generator.
"""

import math
import pathlib
import struct
import sys
import zlib

import cairo
import numpy as np
from fontTools.pens.basePen import BasePen
from fontTools.ttLib import TTFont

REPO = pathlib.Path(__file__).resolve().parents[2]
FONT_DIR = REPO / "assets" / "fonts"
IMAGE_DIR = REPO / "assets" / "images"

# The panel's palette. ACCENT is the blue the editor itself draws with.
ACCENT = 0xAAD0FF
ACCENT_DEEP = 0x4E7FB8
ACCENT_DIM = 0x6F8DB0
SILK = 0xD9E2EC        # screen-printed legends on the faceplate
SILK_DIM = 0x8C99A8
STEEL_HI = 0x2A323D
STEEL_LO = 0x13171C
NIGHT = 0x0A0C0F       # the space around the panels


def rgb(hex_colour, alpha=1.0):
    """Returns (r, g, b, a) floats for a 0xRRGGBB integer."""
    return (((hex_colour >> 16) & 0xFF) / 255.0,
            ((hex_colour >> 8) & 0xFF) / 255.0,
            (hex_colour & 0xFF) / 255.0,
            alpha)


def mix(a, b, t):
    """Blends two 0xRRGGBB colours, t = 0 gives a, t = 1 gives b."""
    out = 0
    for shift in (16, 8, 0):
        ca = (a >> shift) & 0xFF
        cb = (b >> shift) & 0xFF
        out |= int(round(ca + (cb - ca) * t)) << shift
    return out


def new_surface(width, height):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, width, height)
    ctx = cairo.Context(surface)
    ctx.set_antialias(cairo.ANTIALIAS_BEST)
    return surface, ctx


def rounded_rect(ctx, x, y, w, h, r):
    r = min(r, w / 2.0, h / 2.0)
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def circle(ctx, cx, cy, r):
    ctx.new_sub_path()
    ctx.arc(cx, cy, r, 0, 2 * math.pi)
    ctx.close_path()


def linear(x0, y0, x1, y1, stops):
    """A linear gradient; stops are (offset, 0xRRGGBB, alpha)."""
    pattern = cairo.LinearGradient(x0, y0, x1, y1)
    for offset, colour, alpha in stops:
        pattern.add_color_stop_rgba(offset, *rgb(colour, alpha))
    return pattern


def radial(cx0, cy0, r0, cx1, cy1, r1, stops):
    pattern = cairo.RadialGradient(cx0, cy0, r0, cx1, cy1, r1)
    for offset, colour, alpha in stops:
        pattern.add_color_stop_rgba(offset, *rgb(colour, alpha))
    return pattern


def conic(cx, cy, r, colour_at, sectors=144):
    """An angular gradient as a mesh pattern: colour_at(angle) -> (r, g, b, a),
    angle in radians clockwise from twelve o'clock."""
    mesh = cairo.MeshPattern()
    for i in range(sectors):
        a0 = 2 * math.pi * i / sectors
        a1 = 2 * math.pi * (i + 1) / sectors
        c0 = colour_at(a0)
        c1 = colour_at(a1)
        mesh.begin_patch()
        mesh.move_to(cx, cy)
        mesh.line_to(cx + r * 1.02 * math.sin(a0), cy - r * 1.02 * math.cos(a0))
        mesh.line_to(cx + r * 1.02 * math.sin(a1), cy - r * 1.02 * math.cos(a1))
        mesh.set_corner_color_rgba(0, *c0)
        mesh.set_corner_color_rgba(1, *c0)
        mesh.set_corner_color_rgba(2, *c1)
        mesh.end_patch()
    return mesh


def polar(cx, cy, r, angle):
    """A point at radius r and angle (radians clockwise from twelve o'clock)."""
    return cx + r * math.sin(angle), cy - r * math.cos(angle)


def arc_cw(ctx, cx, cy, r, a0, a1):
    """Arc between two angles measured clockwise from twelve o'clock."""
    ctx.arc(cx, cy, r, a0 - math.pi / 2, a1 - math.pi / 2)


# --------------------------------------------------------------------------
# Pixel-level helpers (blur, noise) on numpy views of Cairo surfaces.

def _box_blur(a, radius, axis):
    if radius <= 0:
        return a
    pad = [(radius + 1, radius) if ax == axis else (0, 0) for ax in range(2)]
    c = np.cumsum(np.pad(a, pad), axis=axis, dtype=np.float64)
    n = 2 * radius + 1
    if axis == 0:
        out = (c[n:] - c[:-n]) / n
    else:
        out = (c[:, n:] - c[:, :-n]) / n
    return out.astype(np.float32)


def gaussian_blur(a, sigma, axes=(0, 1)):
    """Approximates a Gaussian blur by three box passes per axis."""
    if sigma <= 0:
        return a
    radius = max(1, int(round(math.sqrt(12 * sigma * sigma / 3 + 1) / 2)))
    for axis in axes:
        for _ in range(3):
            a = _box_blur(a, radius, axis)
    return a


def a8_from_array(values):
    """Makes an A8 mask surface from a float array of coverages 0..1."""
    h, w = values.shape
    mask = cairo.ImageSurface(cairo.FORMAT_A8, w, h)
    stride = mask.get_stride()
    buf = np.ndarray((h, stride), dtype=np.uint8, buffer=mask.get_data())
    buf[:, :w] = np.clip(np.rint(values * 255.0), 0, 255).astype(np.uint8)
    mask.mark_dirty()
    return mask


def shape_mask(width, height, draw):
    """Rasterises draw(ctx) (which builds a path) into a float coverage array."""
    mask = cairo.ImageSurface(cairo.FORMAT_A8, width, height)
    ctx = cairo.Context(mask)
    ctx.set_antialias(cairo.ANTIALIAS_BEST)
    draw(ctx)
    ctx.fill()
    mask.flush()
    stride = mask.get_stride()
    buf = np.ndarray((height, stride), dtype=np.uint8, buffer=mask.get_data())
    return buf[:, :width].astype(np.float32) / 255.0


def soft_shadow(ctx, width, height, draw, sigma, dx=0.0, dy=0.0,
                colour=0x000000, alpha=0.6):
    """Paints a blurred copy of the shape that draw(ctx) builds."""
    coverage = gaussian_blur(shape_mask(width, height, draw), sigma)
    ctx.save()
    ctx.set_source_rgba(*rgb(colour, alpha))
    ctx.mask_surface(a8_from_array(coverage), dx, dy)
    ctx.restore()


def inner_shadow(ctx, width, height, draw, sigma, dx, dy, alpha=0.7):
    """Darkens the inside edge of a shape as if it were recessed."""
    inside = shape_mask(width, height, draw)
    shifted = np.zeros_like(inside)
    ix, iy = int(round(dx)), int(round(dy))
    src = inside[max(0, -iy):height - max(0, iy), max(0, -ix):width - max(0, ix)]
    shifted[max(0, iy):max(0, iy) + src.shape[0],
            max(0, ix):max(0, ix) + src.shape[1]] = src
    shade = (1.0 - gaussian_blur(shifted, sigma)) * inside
    ctx.save()
    ctx.set_source_rgba(0, 0, 0, alpha)
    ctx.mask_surface(a8_from_array(np.clip(shade, 0, 1)), 0, 0)
    ctx.restore()


def noise_texture(ctx, width, height, seed, amount, clip=None,
                  stretch_x=0.0, stretch_y=0.0, fine=0.5):
    """Overlays light and dark grain; stretch_x > 0 smears it into a brushed
    finish. Clipped to the current path when clip is given."""
    rng = np.random.default_rng(seed)
    n = rng.standard_normal((height, width)).astype(np.float32)
    if stretch_x > 0 or stretch_y > 0:
        streak = n
        if stretch_x > 0:
            streak = gaussian_blur(streak, stretch_x, axes=(1,))
        if stretch_y > 0:
            streak = gaussian_blur(streak, stretch_y, axes=(0,))
        streak /= max(1e-6, float(streak.std()))
        n = streak * (1.0 - fine) + n * fine
    light = a8_from_array(np.clip(n, 0, None) * amount)
    dark = a8_from_array(np.clip(-n, 0, None) * amount)
    ctx.save()
    if clip is not None:
        clip(ctx)
        ctx.clip()
    ctx.set_source_rgba(1, 1, 1, 1)
    ctx.mask_surface(light, 0, 0)
    ctx.set_source_rgba(0, 0, 0, 1)
    ctx.mask_surface(dark, 0, 0)
    ctx.restore()


# --------------------------------------------------------------------------
# Text drawn from glyph outlines.

class _CairoPen(BasePen):
    def __init__(self, glyph_set, ctx):
        super().__init__(glyph_set)
        self.ctx = ctx

    def _moveTo(self, p):
        self.ctx.move_to(*p)

    def _lineTo(self, p):
        self.ctx.line_to(*p)

    def _curveToOne(self, p1, p2, p3):
        self.ctx.curve_to(*p1, *p2, *p3)

    def _closePath(self):
        self.ctx.close_path()


class Font:
    """A TrueType face whose glyph outlines become Cairo paths."""

    def __init__(self, file_name):
        self.name = file_name
        self.font = TTFont(str(FONT_DIR / file_name))
        self.cmap = self.font.getBestCmap()
        self.glyphs = self.font.getGlyphSet()
        self.hmtx = self.font["hmtx"]
        self.upem = self.font["head"].unitsPerEm
        hhea = self.font["hhea"]
        self.ascent = hhea.ascent / self.upem
        self.descent = -hhea.descent / self.upem
        self.cap_height = getattr(self.font["OS/2"], "sCapHeight", 700) / self.upem
        self.kerning = self._pair_kerning()

    def _pair_kerning(self):
        """Reads simple pair adjustments (format 1 pair positioning)."""
        pairs = {}
        if "GPOS" not in self.font:
            return pairs
        for lookup in self.font["GPOS"].table.LookupList.Lookup:
            for sub in lookup.SubTable:
                if lookup.LookupType == 9:
                    sub = sub.ExtSubTable
                if getattr(sub, "LookupType", lookup.LookupType) != 2:
                    continue
                if sub.Format == 1:
                    firsts = sub.Coverage.glyphs
                    for first, pair_set in zip(firsts, sub.PairSet):
                        for rec in pair_set.PairValueRecord:
                            v = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                            pairs.setdefault((first, rec.SecondGlyph), v)
                elif sub.Format == 2:
                    c1 = sub.ClassDef1.classDefs
                    c2 = sub.ClassDef2.classDefs
                    for first in sub.Coverage.glyphs:
                        row = sub.Class1Record[c1.get(first, 0)]
                        for second, k2 in c2.items():
                            rec = row.Class2Record[k2]
                            v = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                            if v:
                                pairs.setdefault((first, second), v)
        return pairs

    def em_for_height(self, height):
        """The em size at which ascent + descent equal height (the way the
        plug-in's framework sizes a font by its height)."""
        return height / (self.ascent + self.descent)

    def _layout(self, text, size, tracking):
        scale = size / self.upem
        missing = [ch for ch in text if ord(ch) not in self.cmap]
        if missing:
            raise ValueError(f"{self.name} has no glyph for {missing!r}")
        names = [self.cmap[ord(ch)] for ch in text]
        xs = []
        x = 0.0
        for i, name in enumerate(names):
            xs.append(x)
            x += self.hmtx[name][0] * scale
            if i + 1 < len(names):
                x += self.kerning.get((name, names[i + 1]), 0) * scale + tracking
        return names, xs, x

    def width(self, text, size, tracking=0.0):
        return self._layout(text, size, tracking)[2]

    def path(self, ctx, text, x, baseline, size, tracking=0.0, align="left"):
        """Adds the text's outlines to the current path."""
        names, xs, total = self._layout(text, size, tracking)
        if align == "center":
            x -= total / 2.0
        elif align == "right":
            x -= total
        scale = size / self.upem
        for name, gx in zip(names, xs):
            ctx.save()
            ctx.translate(x + gx, baseline)
            ctx.scale(scale, -scale)
            self.glyphs[name].draw(_CairoPen(self.glyphs, ctx))
            ctx.restore()


_FONTS = {}


def font(file_name):
    if file_name not in _FONTS:
        _FONTS[file_name] = Font(file_name)
    return _FONTS[file_name]


def label(ctx, face, text, x, baseline, size, colour, alpha=1.0, tracking=0.0,
          align="center", shadow=0.55):
    """A screen-printed legend: the text with a one-pixel dark drop below."""
    if shadow > 0:
        ctx.new_path()
        face.path(ctx, text, x, baseline + 1.0, size, tracking, align)
        ctx.set_source_rgba(0, 0, 0, shadow)
        ctx.fill()
    ctx.new_path()
    face.path(ctx, text, x, baseline, size, tracking, align)
    ctx.set_source_rgba(*rgb(colour, alpha))
    ctx.fill()


def screw(ctx, cx, cy, r=5.0, angle=0.6):
    """A countersunk cross-head screw, lit from above."""
    circle(ctx, cx, cy + 0.8, r + 1.2)
    ctx.set_source_rgba(0, 0, 0, 0.55)
    ctx.fill()
    circle(ctx, cx, cy, r)
    ctx.set_source(radial(cx - r * 0.35, cy - r * 0.45, 0.5, cx, cy, r,
                          [(0, 0x9BA6B3, 1), (0.55, 0x56606C, 1), (1, 0x2A3038, 1)]))
    ctx.fill()
    circle(ctx, cx, cy, r - 0.5)
    ctx.set_source_rgba(1, 1, 1, 0.12)
    ctx.set_line_width(1.0)
    ctx.stroke()
    ctx.save()
    ctx.translate(cx, cy)
    ctx.rotate(angle)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    for rot in (0.0, math.pi / 2):
        ctx.save()
        ctx.rotate(rot)
        ctx.move_to(-r * 0.62, 0.5)
        ctx.line_to(r * 0.62, 0.5)
        ctx.set_source_rgba(1, 1, 1, 0.18)
        ctx.set_line_width(1.5)
        ctx.stroke()
        ctx.move_to(-r * 0.62, 0)
        ctx.line_to(r * 0.62, 0)
        ctx.set_source_rgba(0.05, 0.06, 0.08, 0.95)
        ctx.set_line_width(1.5)
        ctx.stroke()
        ctx.restore()
    ctx.restore()


def surface_rgba(surface):
    """The surface's pixels as straight (not premultiplied) RGBA bytes."""
    surface.flush()
    w, h, stride = surface.get_width(), surface.get_height(), surface.get_stride()
    bgra = np.ndarray((h, stride // 4, 4), dtype=np.uint8,
                      buffer=surface.get_data())[:, :w, :]
    if sys.byteorder != "little":
        bgra = bgra[:, :, ::-1]
    alpha = bgra[:, :, 3].astype(np.uint32)
    rgba = np.empty((h, w, 4), dtype=np.uint8)
    safe = np.maximum(alpha, 1)
    for out_ch, in_ch in ((0, 2), (1, 1), (2, 0)):
        c = bgra[:, :, in_ch].astype(np.uint32)
        straight = (c * 255 + safe // 2) // safe
        rgba[:, :, out_ch] = np.where(alpha > 0, np.minimum(straight, 255), 0)
    rgba[:, :, 3] = alpha
    return rgba


def _png_filtered_rows(rgba):
    """Applies the PNG row filter that compresses best for each row
    (smallest sum of absolute differences, the usual heuristic)."""
    h, w, _ = rgba.shape
    x = rgba.reshape(h, w * 4).astype(np.int16)
    left = np.zeros_like(x)
    left[:, 4:] = x[:, :-4]
    up = np.zeros_like(x)
    up[1:] = x[:-1]
    up_left = np.zeros_like(x)
    up_left[1:, 4:] = x[:-1, :-4]
    p = left + up - up_left
    pa, pb, pc = np.abs(p - left), np.abs(p - up), np.abs(p - up_left)
    paeth = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, up_left))
    candidates = np.stack([x, x - left, x - up, x - (left + up) // 2, x - paeth])
    candidates = (candidates & 0xFF).astype(np.uint8)
    signed = candidates.astype(np.int8).astype(np.int32)
    choice = np.abs(signed).sum(axis=2).argmin(axis=0)
    rows = candidates[choice, np.arange(h)]
    return np.concatenate([choice.astype(np.uint8)[:, None], rows], axis=1)


def write_png(surface, path):
    """Writes an 8-bit RGBA PNG (colour type 6) even when every pixel is
    opaque, with no time stamp, so equal pixels give equal files."""
    rgba = surface_rgba(surface)
    h, w, _ = rgba.shape

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + \
            struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)
    idat = zlib.compress(_png_filtered_rows(rgba).tobytes(), 9)
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                     chunk(b"IDAT", idat) + chunk(b"IEND", b""))
