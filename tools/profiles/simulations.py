"""The twenty captured simulations: which plug-in, at which settings, and how it is played.

Each profile is a capture of one circuit-level simulation from Debian's
guitarix-lv2 package (GPL), played through `tools/lv2render` at 48 kHz the
way a capture engineer plays DI tracks through real gear.  Only the controls
listed here are set; every other control keeps the plug-in's default, and the
capture manifest (`simulations.json`) records the value of every control.
Amps are captured without a cabinet: where a plug-in has a cabinet stage it
is switched off.

The capture chain around the plug-in, all of it recorded per profile:

- pre-roll: one second of silence is played first and dropped, so bias
  networks, filters and scheduled work have settled (the shipped models are
  pre-warmed on silence too);
- latency: plug-ins that oversample delay their output by their resampler's
  filter; the delay measured with a small impulse is removed (see capture.py);
- offset: the output's constant value on silence is subtracted;
- trim: a fixed output gain in dB puts the capture's RMS on the validation
  clip at the profile's loudness target (-19.9 .. -13.0 dB across the set),
  as an interface's input gain would.  The plug-ins' level controls are part
  of their circuits (raising the amp simulator's MasterGain drives its power
  stage, the small amps' and pedals' level controls load later stages), so
  they are set for the sound, as high as that allows, and the trim makes up
  the rest (-5 to +26 dB across the set).
"""

import os
import subprocess
import tempfile
from dataclasses import dataclass, field

import numpy as np

SAMPLE_RATE = 48000
BLOCK = 256                   # frames per run() call
PREROLL = SAMPLE_RATE         # frames of silence played and dropped before every render
PACKAGE = "guitarix-lv2"
GX = "http://guitarix.sourceforge.net/plugins/"

HERE = os.path.dirname(os.path.abspath(__file__))
RENDERER = os.environ.get("HALVORN_LV2RENDER",
                          os.path.join(HERE, "..", "lv2render", "lv2render"))


@dataclass
class Simulation:
    name: str
    kind: str                  # clean, edge, overdrive, distortion, high-gain, fuzz
    summary: str               # one line for the README
    plugin: str                # LV2 plug-in URI
    controls: dict = field(default_factory=dict)  # port symbol -> value; the rest keep their defaults
    loudness_db: float = -16.0  # target RMS of the capture on the validation clip, dBFS
    head_scale: float = 0.01

    @property
    def strict(self):
        """Clean and crunch sounds must be matched more closely than saturated ones."""
        return self.kind in ("clean", "edge", "overdrive")


# Amp simulator controls shared by the gx_amp captures: no cabinet.
NO_CAB = {"c_model": 18}

SIMULATIONS = [
    Simulation("Brinefall", "overdrive", "op-amp overdrive pedal at moderate drive: clipping diodes to ground, open mids",
               GX + "gx_mxrdist_#_mxrdist_", {"DRIVE": 0.7, "VOLUME": 0.7},
               loudness_db=-15.2, head_scale=0.0100),
    Simulation("Cinderhelm", "high-gain", "high-gain amp: 12AX7 preamp flat out, scooped mids, bright top",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=0, t_model=9, PreGain=20.0, Drive=1.0, Distortion=1.0,
                                             Middle=0.2, Treble=0.8, MasterGain=-12.0),
               loudness_db=-13.4, head_scale=0.0080),
    Simulation("Corvane", "clean", "bright clean amp: 6V6 power stage, wide-range tone stack, treble up",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=5, t_model=2, PreGain=-12.0, Drive=0.1, Distortion=1.0,
                                             Treble=0.8, Bass=0.4, MasterGain=12.0),
               loudness_db=-19.9, head_scale=0.0150),
    Simulation("Driftholm", "edge", "edge-of-break-up amp: one 12AX7 stage that bites on hard picking",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=0, t_model=24, PreGain=-3.0, Drive=0.3, Distortion=1.0,
                                             MasterGain=12.0),
               loudness_db=-18.1, head_scale=0.0130),
    Simulation("Duskmere", "fuzz", "dark germanium fuzz: two-transistor fuzz at full fuzz, lopsided clipping",
               GX + "gx_fuzzface_#_fuzzface_", {"FUZZ": 1.0, "LEVEL": 0.5},
               loudness_db=-14.1, head_scale=0.0076),
    Simulation("Emberline", "overdrive", "British crunch preamp: cascaded triode stages, forward upper mids",
               GX + "gx_jcm800pre_#_jcm800pre_", {"P6v": 0.3, "GAIN": -6.0},
               loudness_db=-15.6, head_scale=0.0104),
    Simulation("Fenwarden", "clean", "clean boost: flat gain with a gentle treble lift",
               GX + "gxbooster#booster", {"fslider0_": 3.0, "fslider1_": 1.5},
               loudness_db=-18.3, head_scale=0.0146),
    Simulation("Gallowmere", "distortion", "hard-clipping distortion pedal: op-amp gain into a diode pair, tone low-pass",
               GX + "gx_aclipper_#_aclipper_", {"DRIVE": 0.6, "LEVEL": -4.0},
               loudness_db=-14.9, head_scale=0.0092),
    Simulation("Hollowpine", "clean", "warm jazz clean: 12AU7 preamp, rolled-off treble, round bass",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=1, t_model=1, PreGain=-6.0, Drive=0.2, Distortion=5.0,
                                             Treble=0.2, Bass=0.7, MasterGain=20.0),
               loudness_db=-18.4, head_scale=0.0142),
    Simulation("Ironmarsh", "high-gain", "tight modern high-gain: preamp flat out into a mid-forward tone stack, lean bass",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=0, t_model=5, PreGain=20.0, Drive=1.0, Distortion=1.0,
                                             Middle=0.7, Bass=0.3, MasterGain=-12.0),
               loudness_db=-13.0, head_scale=0.0072),
    Simulation("Kestrelmoor", "edge", "vintage crunch at low volume: a small valve preamp lightly pushed, open mids",
               GX + "gx_w20#w20", {"gain": 0.2, "level": 0.4},
               loudness_db=-17.2, head_scale=0.0122),
    Simulation("Lanternfell", "clean", "glassy clean: studio valve preamp with the bright switch on",
               GX + "gx_studiopre#studiopre", {"bright": 1.0, "volume": 0.08, "master": 0.8},
               loudness_db=-18.6, head_scale=0.0138),
    Simulation("Nettlecairn", "fuzz", "bright silicon fuzz: high gain into hard clipping, tone open, buzzy top",
               GX + "gx_fuzz_#fuzz_", {"DRIVE": 100.0, "INPUT": 10.0, "TONE": 0.8, "OUTPUT": 60.0},
               loudness_db=-13.8, head_scale=0.0084),
    Simulation("Oakenrift", "overdrive", "bluesy overdrive amp: 12AX7 into push-pull 6V6 driven hard, mid bump",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=14, t_model=11, PreGain=10.0, Drive=0.7, Distortion=1.0,
                                             Middle=0.7, MasterGain=-4.0),
               loudness_db=-16.9, head_scale=0.0110),
    Simulation("Quarrystone", "distortion", "scooped distortion pedal: transistor boost into hard clipping, mid-cut tone",
               GX + "gx_bossds1_#_bossds1_", {"DRIVE": 1.0, "LEVEL": 4.0},
               loudness_db=-14.5, head_scale=0.0088),
    Simulation("Sablecrest", "high-gain", "smooth lead high-gain: cascaded preamp flat out, treble down",
               GX + "gx_jcm800pre_#_jcm800pre_", {"P6v": 1.0, "Treble": 0.3, "GAIN": -6.0},
               loudness_db=-13.6, head_scale=0.0080),
    Simulation("Thistlegard", "edge", "treble-tilted drive at low gain: cutting top, thin lows",
               GX + "gxtilttone#tilttone", {"body": 0.2, "tone": 0.8, "drive": 0.3, "level": 0.7},
               loudness_db=-16.8, head_scale=0.0118),
    Simulation("Umberhall", "fuzz", "huge vintage fuzz: three-transistor fuzz with the attack near full, thick and woolly",
               GX + "gx_cstb_#_cstb_", {"ATTACK": 0.9, "LEVEL": 0.2, "WET_DRY": 100.0},
               loudness_db=-14.6, head_scale=0.0076),
    Simulation("Vesperlock", "distortion", "doom distortion: cascaded transistor clipping stages, thick bass, tone turned dark",
               GX + "gx_bmp_#_bmp_", {"SUSTAIN": 1.0, "TONE": 0.2, "VOLUME": 0.6},
               loudness_db=-14.7, head_scale=0.0096),
    Simulation("Yarrowdeep", "edge", "dark edge-of-break-up amp: 6V6 combo, small tone stack, treble rolled off",
               GX + "gx_amp#GUITARIX", dict(NO_CAB, model=5, t_model=3, PreGain=-3.0, Drive=0.35, Distortion=1.0,
                                             Treble=0.2, MasterGain=0.0),
               loudness_db=-18.5, head_scale=0.0126),
]

NAMES = [s.name for s in SIMULATIONS]
assert NAMES == sorted(NAMES) and len(NAMES) == 20


def by_name(name):
    for s in SIMULATIONS:
        if s.name == name:
            return s
    raise KeyError(name)


class RenderError(RuntimeError):
    pass


def renderer():
    path = os.path.abspath(RENDERER)
    if not os.access(path, os.X_OK):
        raise RenderError("%s is missing: build it with 'make -C tools/lv2render'" % path)
    return path


def render(plugin, controls, x, preroll=PREROLL, delay=0):
    """Plays float32 `x` through `plugin` at 48 kHz; returns (output, controls used).

    `delay` frames of silence are appended and the first `delay` output frames
    dropped, which removes a plug-in's latency of that many frames.  The
    second result maps every control port's symbol to the value it had (input
    ports: the value used; output ports: the value after the last block).
    """
    x = np.asarray(x, dtype="<f4")
    if delay:
        x = np.concatenate([x, np.zeros(delay, "<f4")])
    with tempfile.TemporaryDirectory(prefix="lv2render-") as tmp:
        src, dst = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
        x.tofile(src)
        cmd = [renderer(), "-r", str(SAMPLE_RATE), "-b", str(BLOCK), "-p", str(preroll), "-i", src, "-o", dst]
        for sym, value in controls.items():
            cmd += ["-c", "%s=%r" % (sym, float(value))]
        cmd.append(plugin)
        # The plug-ins print chatter on stdout; the renderer's report is on stderr.
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise RenderError("lv2render failed for %s:\n%s" % (plugin, p.stderr))
        y = np.fromfile(dst, dtype="<f4")
    if y.size != x.size:
        raise RenderError("%s: %d frames in, %d out" % (plugin, x.size, y.size))
    used = {}
    for line in p.stderr.splitlines():
        f = line.split()
        if len(f) >= 4 and f[0] == "control":
            used[f[2]] = {"direction": f[1], "value": float(f[3])}
        elif "non-finite" in line:
            raise RenderError("%s: %s" % (plugin, line))
    for sym in controls:
        if sym not in used or used[sym]["direction"] != "in":
            raise RenderError("%s has no input control %s" % (plugin, sym))
    return y[delay:], used


def package_version():
    p = subprocess.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], capture_output=True, text=True)
    if p.returncode != 0 or not p.stdout:
        raise RenderError("%s is not installed: apt-get install -y %s" % (PACKAGE, PACKAGE))
    return p.stdout
