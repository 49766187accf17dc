"""Captures the simulations of simulations.py: renders, checks and the manifest.

    /usr/bin/python3 capture.py --all                 # capture all twenty, write simulations.json
    /usr/bin/python3 capture.py --profile Corvane     # one (the manifest keeps the others)
    /usr/bin/python3 capture.py --verify              # re-render all and compare with the manifest

For each profile the DI training clip (seed 1, 60 s) and validation clip
(seed 2, 12 s) are played through the plug-in by tools/lv2render, each one
twice in separate processes; the two renders must be bit-identical or the
capture fails.  The renders are cached in <cache>/captures/ and their SHA-256
recorded in the manifest, so a training on another day (or machine) can
prove it trains on the same targets.

Before that, per profile:

- offset: the mean output over 0.5 s of silence after the pre-roll, which is
  subtracted from every capture (some pedal circuits have no output
  coupling capacitor);
- latency: a -80 dBFS impulse is played and, after the pre-emphasis
  (1 - 0.95 z^-1) the trainer's loss uses, the largest delay d is taken for
  which the response before d holds at most 0.01 % of the energy: the
  part of an oversampling plug-in's resampler delay that carries no signal.
  Cutting it costs at most ~1e-4 of error-to-signal ratio; the rest of the
  delay (the filters' pre-ringing) stays and is learnt as a short causal
  delay.  A plug-in without oversampling measures 0 (cutting even its first
  sample would make the target non-causal).  Every capture is advanced by that many frames;
- trim: the output gain that puts the capture's RMS on the validation clip
  at the profile's loudness target;
- nonlinearity: the part of the validation capture that no linear filter
  explains, in dB: 10*log10 of the residual energy of the best causal
  1024-tap FIR fit (least squares) over the capture's energy.  It is about
  -30 dB for a clean amp and a few dB for a fuzz, independent of level and
  of the plug-in's own knob scales; it is what the "gain" metadata is made
  from (values below NONLINEARITY_FLOOR_DB count as the floor, so a purely
  linear booster does not squeeze the rest of the set together).
"""

import argparse
import hashlib
import json
import os
import sys

import numpy as np
from scipy import linalg, signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpus  # noqa: E402
import simulations  # noqa: E402

MANIFEST = os.path.join(HERE, "simulations.json")
DEFAULT_CACHE = os.path.expanduser("~/.cache/halvorn-profiles")
IMPULSE_AMPLITUDE = 1e-4          # -80 dBFS: small-signal regime even for a fuzz
IMPULSE_FRAMES = 8192
LATENCY_ENERGY = 1e-4             # share of the pre-emphasised response a latency cut may drop
MAX_LATENCY = 512
OFFSET_FRAMES = simulations.SAMPLE_RATE // 2
FIR_TAPS = 1024
PRE_EMPHASIS = 0.95
GAIN_RANGE = (0.19, 0.91)
NONLINEARITY_FLOOR_DB = -40.0
CLIPS = {"train": (corpus.TRAIN_SEED, corpus.TRAIN_SECONDS), "valid": (corpus.VALID_SEED, corpus.VALID_SECONDS)}


class CaptureError(RuntimeError):
    pass


def sha256(a):
    return hashlib.sha256(np.ascontiguousarray(a, dtype="<f4").tobytes()).hexdigest()


def clip(which):
    return corpus.training_clip() if which == "train" else corpus.validation_clip()


def measure_offset(sim):
    y, _ = simulations.render(sim.plugin, sim.controls, np.zeros(OFFSET_FRAMES, np.float32))
    return float(np.mean(y.astype(np.float64)))


def measure_latency(sim):
    """Frames by which the plug-in's small-signal response is late (see the module comment)."""
    imp = np.zeros(IMPULSE_FRAMES, np.float32)
    imp[0] = IMPULSE_AMPLITUDE
    h, _ = simulations.render(sim.plugin, sim.controls, imp)
    idle, _ = simulations.render(sim.plugin, sim.controls, np.zeros(IMPULSE_FRAMES, np.float32))
    h = h.astype(np.float64) - idle.astype(np.float64)
    p = h.copy()
    p[1:] -= PRE_EMPHASIS * h[:-1]
    e = np.cumsum(p ** 2)
    if e[-1] <= 0:
        raise CaptureError("%s: no response to the impulse" % sim.name)
    d = int(np.searchsorted(e, LATENCY_ENERGY * e[-1], side="right"))
    if d > MAX_LATENCY:
        raise CaptureError("%s: latency of %d frames is implausible" % (sim.name, d))
    return d


def nonlinearity_db(x, y):
    """10*log10 of what the best causal FIR_TAPS-tap linear filter leaves of y (see the module comment)."""
    x = np.asarray(x, np.float64)
    y = np.asarray(y, np.float64)
    n = 1 << int(np.ceil(np.log2(x.size + FIR_TAPS)))
    X = np.fft.rfft(x, n)
    Y = np.fft.rfft(y, n)
    r_xx = np.fft.irfft(X * np.conj(X), n)[:FIR_TAPS]
    r_xy = np.fft.irfft(Y * np.conj(X), n)[:FIR_TAPS]
    r_xx[0] *= 1 + 1e-9  # keeps the Toeplitz system regular
    h = linalg.solve_toeplitz(r_xx, r_xy)
    resid = y - signal.lfilter(h, [1.0], x)
    return float(10 * np.log10(np.sum(resid ** 2) / np.sum(y ** 2)))


def cache_path(cache, name, which):
    d = os.path.join(cache, "captures")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, "%s.%s.f32" % (name, which))


def render_twice(sim, x, latency, what):
    """Renders x twice in separate processes and insists on identical bytes."""
    a, used = simulations.render(sim.plugin, sim.controls, x, delay=latency)
    b, _ = simulations.render(sim.plugin, sim.controls, x, delay=latency)
    if a.tobytes() != b.tobytes():
        diff = np.max(np.abs(a.astype(np.float64) - b.astype(np.float64)))
        raise CaptureError("%s: two renders of the %s clip differ (largest difference %.3g): "
                           "the simulation is not deterministic" % (sim.name, what, diff))
    return a, used


def capture(sim, cache, log=print):
    """Renders and checks one profile's captures; returns its manifest record."""
    version = simulations.package_version()
    offset = measure_offset(sim)
    latency = measure_latency(sim)
    renders, used = {}, None
    for which in ("train", "valid"):
        y, used = render_twice(sim, clip(which), latency, which)
        path = cache_path(cache, sim.name, which)
        tmp = path + ".%d.tmp" % os.getpid()
        y.astype("<f4").tofile(tmp)
        os.replace(tmp, path)
        renders[which] = y
    valid = renders["valid"].astype(np.float64) - offset
    trim_db = sim.loudness_db - 20 * np.log10(np.sqrt(np.mean(valid ** 2)))
    record = {
        "plugin": sim.plugin,
        "package": simulations.PACKAGE,
        "package_version": version,
        "set": {k: float(v) for k, v in sim.controls.items()},
        "controls": {k: v["value"] for k, v in used.items() if v["direction"] == "in"},
        "control_outputs": {k: v["value"] for k, v in used.items() if v["direction"] == "out"},
        "latency_frames": latency,
        "offset": offset,
        "trim_db": round(float(trim_db), 4),
        "loudness_db": sim.loudness_db,
        "nonlinearity_db": round(nonlinearity_db(clip("valid"), valid), 3),
        "renders": {w: sha256(renders[w]) for w in renders},
        "bit_identical_renders": 2,
    }
    log("%s: %s latency %d, offset %.3g, trim %+.2f dB, nonlinearity %.1f dB"
        % (sim.name, sim.plugin, latency, offset, trim_db, record["nonlinearity_db"]))
    return record


# --- the manifest ------------------------------------------------------------

def read_manifest(path=MANIFEST):
    if not os.path.exists(path):
        return {"profiles": {}}
    with open(path) as f:
        return json.load(f)


def write_manifest(records, path=MANIFEST):
    man = read_manifest(path)
    man.update({
        "what": "captures of circuit-level simulations played by tools/lv2render; see tools/profiles/capture.py",
        "sample_rate": simulations.SAMPLE_RATE,
        "block_frames": simulations.BLOCK,
        "preroll_frames": simulations.PREROLL,
        "clips": {w: {"seed": s, "seconds": sec, "sha256": sha256(clip(w))} for w, (s, sec) in CLIPS.items()},
        "target": "(render - offset) * 10^(trim_db / 20), render advanced by latency_frames",
    })
    profiles = man.get("profiles", {})
    profiles.update(records)
    man["profiles"] = {k: profiles[k] for k in simulations.NAMES if k in profiles}
    tmp = path + ".%d.tmp" % os.getpid()
    with open(tmp, "w") as f:
        json.dump(man, f, indent=1, sort_keys=False)
        f.write("\n")
    os.replace(tmp, path)


def record_for(sim, manifest=None):
    """The manifest record of `sim`, refusing one made with other settings."""
    man = manifest if manifest is not None else read_manifest()
    rec = man.get("profiles", {}).get(sim.name)
    if rec is None:
        raise CaptureError("%s has not been captured: run capture.py --profile %s" % (sim.name, sim.name))
    if rec["plugin"] != sim.plugin or rec["set"] != {k: float(v) for k, v in sim.controls.items()}:
        raise CaptureError("%s: the manifest was captured with other settings; run capture.py --profile %s"
                           % (sim.name, sim.name))
    return rec


def to_target(raw, rec):
    """The training target from a render: offset removed, trimmed, float32."""
    y = (raw.astype(np.float64) - rec["offset"]) * 10 ** (rec["trim_db"] / 20)
    return y.astype(np.float32)


def load_targets(sim, cache, log=print):
    """Training and validation targets of `sim`, from the cache or rendered afresh.

    Either way the render's SHA-256 must equal the manifest's: a capture made
    with another package version, renderer or corpus is refused.
    """
    rec = record_for(sim)
    out = {}
    for which in ("train", "valid"):
        path = cache_path(cache, sim.name, which)
        raw = np.fromfile(path, dtype="<f4") if os.path.exists(path) else None
        if raw is None or sha256(raw) != rec["renders"][which]:
            log("%s: rendering the %s clip" % (sim.name, which))
            raw, _ = simulations.render(sim.plugin, sim.controls, clip(which), delay=rec["latency_frames"])
            if sha256(raw) != rec["renders"][which]:
                raise CaptureError("%s: the %s render differs from the manifest's (package %s now, %s then); "
                                   "recapture with capture.py --profile %s"
                                   % (sim.name, which, simulations.package_version(), rec["package_version"],
                                      sim.name))
            raw.astype("<f4").tofile(path)
        out[which] = to_target(raw, rec)
    return out["train"], out["valid"]


def process(sim, x, manifest=None):
    """Any input through the whole capture chain of `sim` (survey and export use it)."""
    rec = record_for(sim, manifest)
    raw, _ = simulations.render(sim.plugin, sim.controls, x, delay=rec["latency_frames"])
    return to_target(raw, rec)


def gain_metadata(name, manifest=None):
    """The profile's nonlinearity mapped linearly onto 0.19 .. 0.91 across the set."""
    man = manifest if manifest is not None else read_manifest()
    values = {}
    for n in simulations.NAMES:
        rec = record_for(simulations.by_name(n), man)
        values[n] = max(rec["nonlinearity_db"], NONLINEARITY_FLOOR_DB)
    lo, hi = min(values.values()), max(values.values())
    return GAIN_RANGE[0] + (GAIN_RANGE[1] - GAIN_RANGE[0]) * (values[name] - lo) / (hi - lo)


def main():
    p = argparse.ArgumentParser(description="Capture the simulations and write the manifest.")
    p.add_argument("--profile", action="append")
    p.add_argument("--all", action="store_true")
    p.add_argument("--verify", action="store_true", help="re-render every captured profile and compare")
    p.add_argument("--cache", default=DEFAULT_CACHE)
    p.add_argument("--manifest", default=MANIFEST)
    a = p.parse_args()
    if a.verify:
        man = read_manifest(a.manifest)
        bad = 0
        for name in man.get("profiles", {}):
            sim = simulations.by_name(name)
            rec = record_for(sim, man)
            for which in ("train", "valid"):
                y, _ = simulations.render(sim.plugin, sim.controls, clip(which), delay=rec["latency_frames"])
                ok = sha256(y) == rec["renders"][which]
                bad += not ok
                print("%s %-12s %s" % ("ok  " if ok else "FAIL", name, which))
        return 1 if bad else 0
    names = simulations.NAMES if a.all else (a.profile or [])
    if not names:
        p.error("give --all, --profile NAME or --verify")
    records = {}
    failed = 0
    for name in names:
        try:
            records[name] = capture(simulations.by_name(name), a.cache)
        except (CaptureError, simulations.RenderError) as e:
            print("FAIL %s" % e)
            failed += 1
    write_manifest(records, a.manifest)
    if a.manifest == MANIFEST:
        import sources
        sources.write_sources()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
