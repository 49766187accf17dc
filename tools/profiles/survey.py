"""Are the shipped profiles twenty different sounds?  A quick PyTorch-side survey.

    /usr/bin/python3 survey.py                # every assets/profiles/*.nam
    /usr/bin/python3 survey.py --simulations  # the captured simulations instead of the models
    /usr/bin/python3 survey.py --compare      # each model beside its simulation

For each profile: output level (dB RMS) and total harmonic distortion
(harmonics 2-20 against the fundamental, Hann window, last 0.5 s of 1 s) for
a 1 kHz sine at -12 dBFS, and the output level on the validation clip.  Pairs
within 0.5 dB and 1 % THD of each other on the sine are listed, and so are
non-finite or silent outputs; the exit status is non-zero if there is any.
With --compare the simulation's sine level and THD (through the whole capture
chain: latency cut, offset and trim) are printed beside the model's.
The runtime-side check of the same property belongs to the C++ tests.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import capture  # noqa: E402
import corpus  # noqa: E402
import simulations  # noqa: E402

SR = corpus.SAMPLE_RATE


def sine_1k():
    t = np.arange(SR) / SR
    return (10 ** (-12 / 20) * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)


def level_db(y):
    return float(20 * np.log10(np.sqrt(np.mean(np.asarray(y, np.float64) ** 2)) + 1e-30))


def thd_percent(y):
    y = np.asarray(y[SR // 2:], np.float64)
    spectrum = np.abs(np.fft.rfft(y * np.hanning(y.size)))
    freqs = np.fft.rfftfreq(y.size, 1 / SR)

    def band(f):
        return np.sqrt(np.sum(spectrum[np.abs(freqs - f) < 20] ** 2))

    harmonics = np.sqrt(sum(band(1000 * k) ** 2 for k in range(2, 21)))
    return float(100 * harmonics / (band(1000) + 1e-30))


def main():
    use_sims = "--simulations" in sys.argv
    compare = "--compare" in sys.argv
    valid = corpus.validation_clip()
    sine = sine_1k()
    rows = []
    sim_rows = {}
    if use_sims or compare:
        for sim in simulations.SIMULATIONS:
            sim_rows[sim.name] = (sim.name, capture.process(sim, sine), capture.process(sim, valid))
    if use_sims:
        rows = list(sim_rows.values())
    else:
        from a2model import A2Model
        from train import run_prewarmed
        folder = os.path.join(HERE, "..", "..", "assets", "profiles")
        for sim in simulations.SIMULATIONS:
            path = os.path.join(folder, sim.name + ".nam")
            if not os.path.exists(path):
                continue
            with open(path) as f:
                doc = json.load(f)
            m = A2Model(doc["config"]["head_scale"])
            m.import_weights(doc["weights"])
            rows.append((sim.name, run_prewarmed(m, sine), run_prewarmed(m, valid)))
    if compare:
        print("%-12s %10s %8s %10s | %14s %12s" % ("profile", "sine dB", "THD %", "clip dB", "simulation dB", "sim THD %"))
        for name, ys, yv in rows:
            _, ss, sv = sim_rows[name]
            print("%-12s %10.2f %8.2f %10.2f | %14.2f %12.2f"
                  % (name, level_db(ys[SR // 2:]), thd_percent(ys), level_db(yv), level_db(ss[SR // 2:]), thd_percent(ss)))
    bad = 0
    table = []
    if not compare:
        print("%-12s %10s %8s %10s" % ("profile", "sine dB", "THD %", "clip dB"))
    for name, ys, yv in rows:
        finite = np.all(np.isfinite(ys)) and np.all(np.isfinite(yv))
        # Level of the last half second, after the tone has settled, as the C++ test measures it.
        entry = (name, level_db(ys[SR // 2:]), thd_percent(ys), level_db(yv))
        table.append(entry)
        if not compare:
            print("%-12s %10.2f %8.2f %10.2f" % entry)
        if not finite or entry[1] < -60 or entry[3] < -60:
            print("  !! %s is non-finite or silent" % name)
            bad += 1
    for i in range(len(table)):
        for j in range(i + 1, len(table)):
            a, b = table[i], table[j]
            if abs(a[1] - b[1]) < 0.5 and abs(a[2] - b[2]) < 1.0:
                print("  !! %s and %s are within 0.5 dB and 1 %% THD on the sine" % (a[0], b[0]))
                bad += 1
    print("%d profile(s), %d problem(s)" % (len(table), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
