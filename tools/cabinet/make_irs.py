"""Renders cabinet impulse responses from a circuit-level cabinet simulation.

    make -C tools/lv2render
    /usr/bin/python3 tools/cabinet/make_irs.py            # writes assets/cabinets/*.wav and README.md
    /usr/bin/python3 tools/cabinet/make_irs.py --check    # renders again and compares with the files

A unit impulse is played through the cabinet simulation of Debian's
guitarix-lv2 (Bass and Treble at 0, cabinet level 1) by tools/lv2render at
48 kHz, after one second of silence; each cabinet is rendered twice in
separate processes and the two must be bit-identical.  Then, per cabinet:

- leading delay: samples before the response starts are removed only if
  they are a pure delay, every one of them below -120 dB of the peak;
- length: the response is kept until its remaining energy (backward
  integrated) has fallen 60 dB below the total, then 5 ms more that are
  faded out with a half cosine, so the fade only touches the inaudible tail;
  at most 200 ms in all;
- level: scaled so that its mean power gain over 200 Hz - 5 kHz is 0 dB,
  i.e. every cabinet passes the guitar band at the same average level.

The result is written as 48 kHz mono 32-bit float WAV.  Every file must be
finite and non-silent, and any two cabinets must differ by at least
MIN_DIFFERENCE_DB (RMS over the third-octave band levels from 100 Hz to
6.4 kHz, after level matching), so the set offers distinct voicings.
"""

import argparse
import hashlib
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "profiles"))

import simulations  # noqa: E402

PLUGIN = simulations.GX + "gx_cabinet#CABINET"
CONTROLS = {"CLevel": 1.0, "CBass": 0.0, "CTreble": 0.0}
SR = simulations.SAMPLE_RATE
RENDER_FRAMES = SR                 # one second of response is rendered, far beyond any cabinet's decay
MAX_FRAMES = SR // 5               # 200 ms
FADE_FRAMES = SR // 200            # 5 ms
DECAY_DB = -60.0
PURE_DELAY_DB = -120.0
BAND_HZ = (200.0, 5000.0)
OUT_DIR = os.path.join(REPO, "assets", "cabinets")
MIN_DIFFERENCE_DB = 2.5

# (file name, cabinet model index, the plug-in's name for it, character)
CABINETS = [
    ("Harrowdene", 0, "4x12", "closed four-by-twelve: firm lows, scooped mids, presence at 2-3 kHz"),
    ("Wickmere", 1, "2x12", "two-by-twelve: warm low mids, early treble roll-off"),
    ("Fernhollow", 2, "1x12", "single twelve: lean low mids, bright peak at 3-4 kHz"),
    ("Tallowcroft", 3, "4x10", "four tens: thin lows, upper-mid bark at 2 kHz, dark top"),
    ("Gravelholt", 5, "HighGain Style", "closed high-gain cabinet: heavy bass, deep mid scoop"),
    ("Mossbury", 10, "Princeton Style", "small combo: boomy low end, hollow mids, sparkle at 3-5 kHz"),
    ("Bramblecote", 12, "1x15", "single fifteen: round and full, top falling steeply above 3 kHz"),
    ("Larkspire", 16, "Charisma", "open, nearly flat voicing that keeps the top end"),
    ("Pipwren", 17, "1x8", "tiny eight-inch speaker: no bass, nasal upper mids"),
]


def render_impulse(index):
    x = np.zeros(RENDER_FRAMES, np.float32)
    x[0] = 1.0
    controls = dict(CONTROLS, c_model=float(index))
    a, used = simulations.render(PLUGIN, controls, x)
    b, _ = simulations.render(PLUGIN, controls, x)
    if a.tobytes() != b.tobytes():
        raise SystemExit("cabinet %d: two renders differ; the simulation is not deterministic" % index)
    return a.astype(np.float64), {k: v["value"] for k, v in used.items() if v["direction"] == "in"}


def band_power_gain(h):
    n = 1 << 16
    H = np.abs(np.fft.rfft(h, n)) ** 2
    f = np.fft.rfftfreq(n, 1 / SR)
    return float(np.mean(H[(f >= BAND_HZ[0]) & (f <= BAND_HZ[1])]))


def shape(h):
    """Leading delay, decay cut, fade and level as the module comment says; returns (ir, facts)."""
    peak = np.max(np.abs(h))
    if not np.isfinite(peak) or peak <= 0:
        raise SystemExit("silent or non-finite impulse response")
    start = int(np.argmax(np.abs(h) > peak * 10 ** (PURE_DELAY_DB / 20)))
    h = h[start:]
    remaining = np.cumsum((h ** 2)[::-1])[::-1]
    decayed = remaining < remaining[0] * 10 ** (DECAY_DB / 10)
    end = int(np.argmax(decayed)) + FADE_FRAMES if decayed.any() else h.size
    end = min(end, MAX_FRAMES, h.size)
    ir = h[:end].copy()
    ir[-FADE_FRAMES:] *= 0.5 + 0.5 * np.cos(np.pi * np.arange(1, FADE_FRAMES + 1) / FADE_FRAMES)
    gain_db = -10 * np.log10(band_power_gain(ir))
    ir *= 10 ** (gain_db / 20)
    return ir.astype(np.float32), {"delay_removed": start, "frames": end, "gain_db": gain_db,
                                   "decay_reached": end < MAX_FRAMES}


def band_levels_db(ir):
    """Third-octave band levels from 100 Hz to 6.4 kHz."""
    n = 1 << 15
    H = np.abs(np.fft.rfft(np.asarray(ir, np.float64), n)) ** 2
    f = np.fft.rfftfreq(n, 1 / SR)
    edges = 100 * 2 ** (np.arange(19) / 3)
    return np.array([10 * np.log10(np.mean(H[(f >= a) & (f < b)])) for a, b in zip(edges[:-1], edges[1:])])


def closest_pair(irs):
    """(difference in dB, name, name) of the two most similar cabinets."""
    levels = {name: band_levels_db(ir) for name, ir in irs.items()}
    names = list(levels)
    return min((float(np.sqrt(np.mean((levels[a] - levels[b]) ** 2))), a, b)
               for i, a in enumerate(names) for b in names[i + 1:])


def wav_bytes(x):
    """Mono 32-bit float WAV at 48 kHz, with the fact chunk non-PCM data needs."""
    data = np.asarray(x, "<f4").tobytes()
    fmt = struct.pack("<HHIIHHH", 3, 1, SR, SR * 4, 4, 32, 0)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"fact" + struct.pack("<II", 4, len(x))
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def read_wav(path):
    with open(path, "rb") as f:
        b = f.read()
    pos = b.index(b"data")
    n = struct.unpack("<I", b[pos + 4:pos + 8])[0]
    return np.frombuffer(b[pos + 8:pos + 8 + n], "<f4")


def readme(rows, version, controls_text, closest):
    lines = ["# Cabinets", "",
             "Cabinet impulse responses, 48 kHz mono 32-bit float WAV, rendered from the",
             "cabinet simulation of Debian's `guitarix-lv2` (version %s) by" % version,
             "`tools/cabinet/make_irs.py` through `tools/lv2render`.  Plug-in:",
             "`%s`, controls %s; only `c_model` changes." % (PLUGIN, controls_text),
             "",
             "- Rendering is deterministic: each cabinet is rendered twice in separate",
             "  processes and the two must be bit-identical.",
             "- Latency: the plug-in's convolution has none; the response starts at the",
             "  impulse's own sample (\"delay removed\" 0).  Leading samples would be",
             "  removed only if every one were below -120 dB of the peak (a pure delay).",
             "- Length: kept until the remaining energy has decayed 60 dB below the total,",
             "  plus a 5 ms half-cosine fade-out in that tail; at most 200 ms.",
             "- Level: each IR is scaled so that its mean power gain over 200 Hz - 5 kHz",
             "  is 0 dB; \"gain\" is that scale in dB.",
             "- Choice: nine of the plug-in's eighteen cabinets, picked to differ; the",
             "  closest two (%s and %s) are %.1f dB apart (RMS over third-octave" % (closest[1], closest[2], closest[0]),
             "  band levels from 100 Hz to 6.4 kHz after level matching).",
             "",
             "| File | Cabinet model (index, plug-in name) | Character | Length | Delay removed | Gain |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| `%s.wav` | %d, %s | %s | %d frames (%.1f ms) | %d | %+.2f dB |" % (
            r["name"], r["index"], r["label"], r["character"], r["frames"], 1000 * r["frames"] / SR,
            r["delay_removed"], r["gain_db"]))
    lines += ["",
              "## Source and licence",
              "",
              "The impulse responses are rendered from guitarix, free software under the GNU",
              "General Public License, version 2 or later; they are distributed under the",
              "same licence.  The package's credit (`/usr/share/doc/guitarix-lv2/copyright`):",
              "",
              "    Upstream-Name: Guitarix",
              "    Files: *",
              "    Copyright: 2008-2022 Guitarix devs",
              "    Files: src/LV2/*, src/faust/*, src/faust-generated/*",
              "    Copyright: 2012 Hermann Meyer, 2012 Andreas Degert, 2012 Pete Shorthose,",
              "               2012 Steve Poskitt",
              "    License: GPL-2+",
              "",
              "See `assets/profiles/SOURCES.md` for the full credit text.",
              ""]
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description="Render the cabinet impulse responses.")
    p.add_argument("--check", action="store_true", help="render again and compare with the committed files")
    a = p.parse_args()
    version = simulations.package_version()
    rows = []
    bad = 0
    irs = {}
    for name, index, label, character in CABINETS:
        h, used = render_impulse(index)
        ir, facts = shape(h)
        irs[name] = ir
        if not np.all(np.isfinite(ir)) or np.max(np.abs(ir)) < 1e-3:
            raise SystemExit("%s: non-finite or silent" % name)
        path = os.path.join(OUT_DIR, name + ".wav")
        blob = wav_bytes(ir)
        if a.check:
            same = os.path.exists(path) and open(path, "rb").read() == blob
            bad += not same
            print("%s %s" % ("ok  " if same else "DIFF", name))
            continue
        os.makedirs(OUT_DIR, exist_ok=True)
        with open(path, "wb") as f:
            f.write(blob)
        rows.append(dict(facts, name=name, index=index, label=label, character=character))
        print("%-12s cab %2d %-16s %5d frames, delay %d, gain %+.2f dB, peak %.3f, sha256 %s"
              % (name, index, label, facts["frames"], facts["delay_removed"], facts["gain_db"],
                 np.max(np.abs(ir)), hashlib.sha256(blob).hexdigest()[:12]))
    diff, first, second = closest_pair(irs)
    print("closest pair: %s and %s, %.1f dB apart" % (first, second, diff))
    if diff < MIN_DIFFERENCE_DB:
        raise SystemExit("%s and %s are too similar (%.1f dB)" % (first, second, diff))
    if a.check:
        return 1 if bad else 0
    controls_text = " ".join("%s=%g" % (k, v) for k, v in used.items() if k != "c_model")
    with open(os.path.join(OUT_DIR, "README.md"), "w") as f:
        f.write(readme(rows, version, controls_text, (diff, first, second)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
