"""Twenty virtual amps and pedals, written as plain DSP at 48 kHz.

Every circuit is the same kind of chain with its own values:

    input coupling high-pass -> pre-emphasis (peaking EQ)
    -> 1..3 gain stages, each: gain, a waveshaper, then an inter-stage
       coupling high-pass and a Miller-like low-pass
    -> tone stack (low shelf 120 Hz, mid peak, high shelf 3 kHz)
    -> post low-pass -> output level

The waveshapers (all with slope 1 at zero, asymmetric where stated):

    soft    k * tanh(x / k), knee k+ for x >= 0 and k- for x < 0
    diode   x / (1 + |x / k|^p)^(1/p), a harder knee as p grows
    triode  tanh(x + b) - tanh(b), normalised; the bias b skews it
    fuzz    a diode of p = 6 around a bias point: f(x + b) - f(b)

The nonlinear part runs at 2x oversampling so the targets carry little
aliasing.  The output level is set per circuit so that its RMS on the
validation clip equals the profile's target loudness.

"drive" is the total small-signal gain in dB in front of the last
waveshaper; it orders the set from clean to fuzz and becomes the "gain"
metadata.
"""

from dataclasses import dataclass, field

import numpy as np
from scipy import signal

SAMPLE_RATE = 48000
OVERSAMPLE = 2


@dataclass
class Stage:
    gain: float               # linear gain into the shaper
    shape: str                # "soft", "diode", "triode", "fuzz"
    knee_pos: float = 1.0     # soft/diode knee for x >= 0
    knee_neg: float = 1.0     # soft/diode knee for x < 0
    power: float = 2.5        # diode knee hardness
    bias: float = 0.0         # triode/fuzz operating point
    hp_hz: float = 30.0       # coupling high-pass after the stage
    lp_hz: float = 12000.0    # low-pass after the stage


@dataclass
class Circuit:
    name: str
    kind: str                  # clean, edge, overdrive, distortion, high-gain, fuzz
    summary: str               # one line for the README
    stages: list
    input_hp_hz: float = 20.0
    pre_hz: float = 800.0      # pre-emphasis peak
    pre_db: float = 0.0
    pre_q: float = 0.7
    bass_db: float = 0.0       # tone stack
    mid_hz: float = 650.0
    mid_db: float = 0.0
    mid_q: float = 0.8
    treble_db: float = 0.0
    post_lp_hz: float = 9000.0
    loudness_db: float = -16.0  # target output RMS on the validation clip, dBFS
    head_scale: float = 0.01
    out_gain: float = field(default=1.0)  # set by calibrate()

    @property
    def drive_db(self):
        g = 0.0
        for s in self.stages:
            g += 20 * np.log10(s.gain)
        return g + max(self.pre_db, 0.0)

    @property
    def strict(self):
        """Clean and crunch circuits must be matched more closely than saturated ones."""
        return self.kind in ("clean", "edge", "overdrive")


# --- building blocks ---------------------------------------------------------

def _peaking(f, db, q, fs):
    a = 10 ** (db / 40)
    w0 = 2 * np.pi * f / fs
    al = np.sin(w0) / (2 * q)
    b = [1 + al * a, -2 * np.cos(w0), 1 - al * a]
    den = [1 + al / a, -2 * np.cos(w0), 1 - al / a]
    return np.array(b) / den[0], np.array(den) / den[0]


def _shelf(f, db, fs, high):
    a = 10 ** (db / 40)
    w0 = 2 * np.pi * f / fs
    al = np.sin(w0) / 2 * np.sqrt(2)  # shelf slope 1
    c = np.cos(w0)
    sq = 2 * np.sqrt(a) * al
    if high:
        b = [a * ((a + 1) + (a - 1) * c + sq), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - sq)]
        den = [(a + 1) - (a - 1) * c + sq, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - sq]
    else:
        b = [a * ((a + 1) - (a - 1) * c + sq), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - sq)]
        den = [(a + 1) + (a - 1) * c + sq, -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - sq]
    return np.array(b) / den[0], np.array(den) / den[0]


def _hp1(x, f, fs):
    b, a = signal.butter(1, f / (fs / 2), "highpass")
    return signal.lfilter(b, a, x)


def _lp1(x, f, fs):
    if f >= 0.45 * fs:
        return x
    b, a = signal.butter(1, f / (fs / 2))
    return signal.lfilter(b, a, x)


def _shaper(x, st):
    if st.shape == "soft":
        return np.where(x >= 0, st.knee_pos * np.tanh(x / st.knee_pos),
                        st.knee_neg * np.tanh(x / st.knee_neg))
    if st.shape == "diode":
        k = np.where(x >= 0, st.knee_pos, st.knee_neg)
        return x / (1 + np.abs(x / k) ** st.power) ** (1 / st.power)
    if st.shape == "triode":
        b = st.bias
        return (np.tanh(x + b) - np.tanh(b)) / (1 - np.tanh(b) ** 2)
    if st.shape == "fuzz":
        def f(v):
            k = np.where(v >= 0, st.knee_pos, st.knee_neg)
            return v / (1 + np.abs(v / k) ** 6) ** (1 / 6)
        return f(x + st.bias) - f(np.float64(st.bias))
    raise ValueError(st.shape)


def _raw(c, x):
    """The circuit before its output level, float64."""
    fs = SAMPLE_RATE
    y = _hp1(np.asarray(x, dtype=np.float64), c.input_hp_hz, fs)
    if c.pre_db:
        b, a = _peaking(c.pre_hz, c.pre_db, c.pre_q, fs)
        y = signal.lfilter(b, a, y)
    fs2 = fs * OVERSAMPLE
    y = signal.resample_poly(y, OVERSAMPLE, 1)
    for st in c.stages:
        y = _shaper(st.gain * y, st)
        y = _hp1(y, st.hp_hz, fs2)
        y = _lp1(y, st.lp_hz, fs2)
    y = signal.resample_poly(y, 1, OVERSAMPLE)
    for b, a in (_shelf(120.0, c.bass_db, fs, False), _peaking(c.mid_hz, c.mid_db, c.mid_q, fs),
                 _shelf(3000.0, c.treble_db, fs, True)):
        y = signal.lfilter(b, a, y)
    b, a = signal.butter(2, c.post_lp_hz / (fs / 2))
    return signal.lfilter(b, a, y)


def calibrate(c, reference):
    """Sets the output level so the circuit's RMS on `reference` is its loudness target."""
    y = _raw(c, reference)
    rms = np.sqrt(np.mean(y ** 2))
    c.out_gain = 10 ** (c.loudness_db / 20) / rms
    return c


def process(c, x):
    """float32 output of circuit `c` for the 48 kHz input `x`."""
    return (c.out_gain * _raw(c, x)).astype(np.float32)


# --- the set -----------------------------------------------------------------
# Catalogue order (alphabetical).  Loudness targets span -19.9 .. -13.0 dB and
# head scales 0.0072 .. 0.0150 so the set covers the stated ranges.

S = Stage
CIRCUITS = [
    Circuit("Brinefall", "overdrive", "mid-hump overdrive pedal: 720 Hz push, one asymmetric soft-clipping stage, warm top",
            [S(14.0, "soft", 0.55, 0.45, hp_hz=600.0, lp_hz=7000.0)],
            input_hp_hz=120.0, pre_hz=720.0, pre_db=6.0, pre_q=0.6, mid_hz=900, mid_db=2.0, treble_db=-2.0,
            post_lp_hz=6500.0, loudness_db=-15.2, head_scale=0.0100),
    Circuit("Cinderhelm", "high-gain", "three-stage high-gain amp with scooped mids and a bright, aggressive top",
            [S(9.0, "triode", bias=0.3, hp_hz=80.0, lp_hz=9000.0),
             S(7.0, "triode", bias=-0.25, hp_hz=120.0, lp_hz=7000.0),
             S(4.0, "soft", 0.8, 0.7, hp_hz=60.0, lp_hz=6000.0)],
            input_hp_hz=90.0, pre_hz=1500, pre_db=3.0, bass_db=2.0, mid_hz=700, mid_db=-6.0, treble_db=2.0,
            post_lp_hz=6000.0, loudness_db=-13.4, head_scale=0.0080),
    Circuit("Corvane", "clean", "bright clean amp: one barely driven triode stage, treble lift, wide headroom",
            [S(1.6, "triode", bias=0.15, hp_hz=40.0, lp_hz=14000.0)],
            bass_db=1.0, mid_hz=500, mid_db=-2.0, treble_db=3.0, post_lp_hz=10000.0,
            loudness_db=-19.9, head_scale=0.0150),
    Circuit("Driftholm", "edge", "edge-of-break-up amp: one triode stage that only bites on hard picking",
            [S(3.2, "triode", bias=0.25, hp_hz=50.0, lp_hz=10000.0)],
            bass_db=1.5, mid_hz=800, mid_db=1.0, post_lp_hz=8000.0, loudness_db=-18.1, head_scale=0.0130),
    Circuit("Duskmere", "fuzz", "dark bias-starved fuzz: very high gain into a lopsided hard clip, woolly low-pass",
            [S(30.0, "fuzz", 0.5, 0.35, bias=0.2, hp_hz=40.0, lp_hz=5000.0),
             S(3.0, "soft", 0.9, 0.9, hp_hz=30.0, lp_hz=4000.0)],
            input_hp_hz=40.0, bass_db=3.0, mid_db=-2.0, treble_db=-4.0, post_lp_hz=3500.0,
            loudness_db=-14.1, head_scale=0.0076),
    Circuit("Emberline", "overdrive", "British crunch amp: two cascaded triode stages, forward upper mids",
            [S(5.0, "triode", bias=0.2, hp_hz=70.0, lp_hz=10000.0),
             S(3.0, "triode", bias=-0.2, hp_hz=100.0, lp_hz=7000.0)],
            input_hp_hz=40.0, mid_hz=1200, mid_db=3.0, treble_db=1.0, post_lp_hz=7000.0,
            loudness_db=-15.6, head_scale=0.0104),
    Circuit("Fenwarden", "clean", "clean boost: flat gain with a gentle treble lift and soft limiting only at the top",
            [S(1.3, "soft", 1.2, 1.1, hp_hz=25.0, lp_hz=16000.0)],
            treble_db=2.0, post_lp_hz=12000.0, loudness_db=-18.3, head_scale=0.0146),
    Circuit("Gallowmere", "distortion", "hard-clipping distortion pedal: op-amp gain into a diode pair, tone low-pass",
            [S(40.0, "diode", 0.5, 0.5, power=4.0, hp_hz=200.0, lp_hz=6000.0)],
            input_hp_hz=100.0, mid_hz=800, mid_db=-1.0, treble_db=-1.0, post_lp_hz=5000.0,
            loudness_db=-14.9, head_scale=0.0092),
    Circuit("Hollowpine", "clean", "warm jazz clean: soft triode warmth, rolled-off treble, round bass",
            [S(2.0, "triode", bias=0.1, hp_hz=30.0, lp_hz=6000.0)],
            bass_db=3.0, mid_hz=400, mid_db=1.0, treble_db=-5.0, post_lp_hz=5000.0,
            loudness_db=-19.0, head_scale=0.0142),
    Circuit("Ironmarsh", "high-gain", "tight modern high-gain: steep input high-pass, three stages, mid-forward voicing",
            [S(10.0, "triode", bias=0.35, hp_hz=150.0, lp_hz=10000.0),
             S(8.0, "triode", bias=-0.3, hp_hz=150.0, lp_hz=8000.0),
             S(3.0, "diode", 0.8, 0.7, power=3.0, hp_hz=80.0, lp_hz=6500.0)],
            input_hp_hz=180.0, pre_hz=1000, pre_db=4.0, mid_hz=800, mid_db=3.0, treble_db=1.0,
            post_lp_hz=6500.0, loudness_db=-13.0, head_scale=0.0072),
    Circuit("Kestrelmoor", "edge", "vintage crunch at low volume: two lightly pushed stages, open mids",
            [S(3.0, "triode", bias=0.2, hp_hz=60.0, lp_hz=12000.0),
             S(2.0, "triode", bias=-0.15, hp_hz=80.0, lp_hz=9000.0)],
            bass_db=1.0, mid_hz=700, mid_db=1.5, treble_db=1.5, post_lp_hz=8000.0,
            loudness_db=-17.2, head_scale=0.0122),
    Circuit("Lanternfell", "clean", "glassy clean: clean gain, upper-mid sparkle at 2.5 kHz, slight asymmetry",
            [S(1.8, "soft", 1.0, 0.85, hp_hz=60.0, lp_hz=15000.0)],
            pre_hz=2500, pre_db=3.0, pre_q=1.0, mid_hz=350, mid_db=-2.0, treble_db=2.0,
            post_lp_hz=11000.0, loudness_db=-18.6, head_scale=0.0138),
    Circuit("Nettlecairn", "fuzz", "bright silicon fuzz: symmetric hard clip at very high gain, buzzy top",
            [S(20.0, "fuzz", 0.4, 0.4, bias=0.0, hp_hz=150.0, lp_hz=9000.0),
             S(4.0, "diode", 0.7, 0.7, power=5.0, hp_hz=100.0, lp_hz=8000.0)],
            input_hp_hz=120.0, mid_hz=600, mid_db=-3.0, treble_db=2.0, post_lp_hz=7000.0,
            loudness_db=-13.8, head_scale=0.0084),
    Circuit("Oakenrift", "overdrive", "bluesy overdrive amp: one pushed stage with soft asymmetric clip, mid bump",
            [S(7.0, "soft", 0.7, 0.5, hp_hz=80.0, lp_hz=8000.0)],
            input_hp_hz=50.0, mid_hz=650, mid_db=3.0, post_lp_hz=7000.0, loudness_db=-16.9, head_scale=0.0110),
    Circuit("Quarrystone", "distortion", "scooped distortion: asymmetric hard clip, deep mid cut, strong bass and presence",
            [S(12.0, "diode", 0.6, 0.4, power=3.0, hp_hz=120.0, lp_hz=8000.0),
             S(4.0, "soft", 0.8, 0.8, hp_hz=60.0, lp_hz=7000.0)],
            input_hp_hz=80.0, bass_db=4.0, mid_hz=600, mid_db=-8.0, mid_q=0.7, treble_db=3.0,
            post_lp_hz=6000.0, loudness_db=-14.5, head_scale=0.0088),
    Circuit("Sablecrest", "high-gain", "smooth lead high-gain: two saturated stages, dark low-pass, singing sustain",
            [S(15.0, "triode", bias=0.3, hp_hz=100.0, lp_hz=7000.0),
             S(8.0, "soft", 0.7, 0.6, hp_hz=80.0, lp_hz=5000.0)],
            input_hp_hz=70.0, mid_hz=900, mid_db=2.0, treble_db=-2.0, post_lp_hz=4500.0,
            loudness_db=-13.6, head_scale=0.0080),
    Circuit("Thistlegard", "edge", "treble booster into a mildly breaking-up stage: cutting top, thin lows",
            [S(2.5, "triode", bias=0.2, hp_hz=300.0, lp_hz=12000.0)],
            input_hp_hz=250.0, pre_hz=2800, pre_db=8.0, pre_q=0.6, treble_db=1.0, post_lp_hz=9000.0,
            loudness_db=-16.8, head_scale=0.0118),
    Circuit("Umberhall", "fuzz", "huge vintage fuzz: soft asymmetric clipping at enormous gain, thick bass, low-passed",
            [S(60.0, "soft", 0.6, 0.3, hp_hz=30.0, lp_hz=4500.0),
             S(2.0, "soft", 1.0, 0.8, hp_hz=30.0, lp_hz=4000.0)],
            input_hp_hz=30.0, bass_db=4.0, mid_hz=500, mid_db=-4.0, treble_db=-3.0, post_lp_hz=3800.0,
            loudness_db=-14.6, head_scale=0.0076),
    Circuit("Vesperlock", "distortion", "doom distortion: bass-heavy pre-emphasis, two clipping stages, dark top",
            [S(8.0, "triode", bias=0.3, hp_hz=40.0, lp_hz=6000.0),
             S(6.0, "diode", 0.7, 0.6, power=2.5, hp_hz=40.0, lp_hz=5000.0)],
            input_hp_hz=30.0, pre_hz=150, pre_db=5.0, bass_db=3.0, mid_hz=1000, mid_db=-3.0, treble_db=-3.0,
            post_lp_hz=4500.0, loudness_db=-14.7, head_scale=0.0096),
    Circuit("Yarrowdeep", "edge", "dark edge-of-break-up amp: compressed, woody, soft break-up on the low strings",
            [S(3.8, "soft", 0.9, 0.75, hp_hz=40.0, lp_hz=7000.0)],
            bass_db=2.0, mid_hz=500, mid_db=1.0, treble_db=-3.0, post_lp_hz=5500.0,
            loudness_db=-18.5, head_scale=0.0126),
]

NAMES = [c.name for c in CIRCUITS]
assert NAMES == sorted(NAMES) and len(NAMES) == 20


def by_name(name):
    for c in CIRCUITS:
        if c.name == name:
            return c
    raise KeyError(name)


def gain_metadata(c):
    """The circuit's drive mapped linearly onto 0.19 .. 0.91 across the set."""
    lo = min(k.drive_db for k in CIRCUITS)
    hi = max(k.drive_db for k in CIRCUITS)
    return 0.19 + 0.72 * (c.drive_db - lo) / (hi - lo)
