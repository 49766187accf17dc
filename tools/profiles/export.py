"""Writes trained profiles as .nam files, their test fixtures and the README table.

    /usr/bin/python3 export.py --all          # every finished profile in the cache
    /usr/bin/python3 export.py --profile Corvane

Outputs (repository paths):
    assets/profiles/<Name>.nam                  the shipped model file
    assets/profiles/README.md                   table of the set
    tests/fixtures/profiles/validation_input.f32   first 8192 samples of the validation clip
    tests/fixtures/profiles/<Name>.f32          the PyTorch model's output for them, from silence
    tests/fixtures/profiles/manifest.json       what the fixture files are

Fixture .f32 files are raw little-endian float32, 8192 values, 48 kHz.  The
outputs are those of a freshly sized model: every layer history zero, no
pre-warm, one call or any split into blocks; they are computed in float64
from the float32 weights, so they are the reference a float32 runtime
approaches (the manifest gives how far PyTorch's own float32 run lands).

Loudness is measured, not assumed: 20*log10(RMS) in dBFS (full scale 1.0)
of the model's output over the whole 12 s validation clip (seed 2), after a
pre-warm (the network settled on silence).  The captures' output trims are set on the same clip.
"""

import argparse
import fcntl
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import capture  # noqa: E402
import corpus  # noqa: E402
import simulations  # noqa: E402
from a2model import A2Model, CHANNELS, DILATIONS, KERNEL_SIZES, weight_count  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
ASSET_DIR = os.path.join(REPO, "assets", "profiles")
FIXTURE_DIR = os.path.join(REPO, "tests", "fixtures", "profiles")
FIXTURE_FRAMES = 8192
LOUDNESS_RANGE = (-20.1, -12.8)
GAIN_RANGE = (0.19, 0.91)
HEAD_SCALE_RANGE = (0.0072, 0.0150)
FILM_KEYS = ["conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
             "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"]


def float32_text(v):
    """Shortest decimal text that reads back as exactly this float32."""
    f = np.float32(v)
    if not np.isfinite(f):
        raise ValueError("non-finite weight")
    s = repr(f)
    if s.startswith("np.float32("):  # newer NumPy repr
        s = s[len("np.float32("):-1]
    assert np.float32(float(s)) == f, s
    return s


def config_json(head_scale_text):
    """The layer-array config, members in the order the shipped files use."""
    layer = (
        '{"input_size":1,"condition_size":1,"channels":%d,"bottleneck":%d,'
        '"kernel_sizes":%s,"dilations":%s,"activation":%s,"gating_mode":%s,'
        '"secondary_activation":%s,"layer1x1":{"active":true,"groups":1},'
        '"head1x1":{"active":false,"out_channels":1,"groups":1},%s,'
        '"groups_input":1,"groups_input_mixin":1,"slimmable":null,'
        '"head":{"kernel_size":16,"out_channels":1,"bias":true}}'
    ) % (
        CHANNELS, CHANNELS,
        json.dumps(KERNEL_SIZES, separators=(",", ":")),
        json.dumps(DILATIONS, separators=(",", ":")),
        "[" + ",".join(['{"type":"LeakyReLU","negative_slope":0.01}'] * len(DILATIONS)) + "]",
        json.dumps(["none"] * len(DILATIONS), separators=(",", ":")),
        json.dumps([None] * len(DILATIONS), separators=(",", ":")),
        ",".join('"%s":{"active":false,"shift":true,"groups":1}' % k for k in FILM_KEYS),
    )
    return '{"head":null,"head_scale":%s,"layers":[%s]}' % (head_scale_text, layer)


def nam_text(weights, gain, loudness, date):
    """The complete model file as compact JSON text."""
    if len(weights) != weight_count():
        raise ValueError("expected %d weights, got %d" % (weight_count(), len(weights)))
    texts = [float32_text(w) for w in weights]
    head_scale_text = texts[-1]
    d = date
    metadata = ('{"date":{"year":%d,"month":%d,"day":%d,"hour":%d,"minute":%d,"second":%d},'
                '"gain":%s,"loudness":%s}') % (d["year"], d["month"], d["day"], d["hour"], d["minute"],
                                                d["second"], repr(round(gain, 4)), repr(round(loudness, 3)))
    return ('{"architecture":"WaveNet","config":%s,"metadata":%s,"sample_rate":48000,'
            '"version":"0.7.0","weights":[%s]}') % (config_json(head_scale_text), metadata, ",".join(texts))


def loudness_db(y):
    return float(20 * np.log10(np.sqrt(np.mean(np.asarray(y, np.float64) ** 2))))


def export_profile(name, result, log=print, asset_dir=ASSET_DIR, fixture_dir=FIXTURE_DIR,
                   cache=capture.DEFAULT_CACHE):
    """Writes <name>.nam and its fixture from a training result record."""
    from train import esr_np, run_cleared, run_prewarmed

    sim = simulations.by_name(name)
    model = A2Model(sim.head_scale)
    model.import_weights(result["weights"])
    if abs(float(model.head_scale) - sim.head_scale) > 1e-9:
        raise ValueError("%s: head_scale changed during training" % name)
    valid_x = corpus.validation_clip()
    y = run_prewarmed(model, valid_x)
    loud = loudness_db(y)
    if not (LOUDNESS_RANGE[0] <= loud <= LOUDNESS_RANGE[1]):
        # The head is linear: scaling its weights and bias scales the output exactly.
        target = min(max(loud, LOUDNESS_RANGE[0] + 0.05), LOUDNESS_RANGE[1] - 0.05)
        import torch
        with torch.no_grad():
            r = 10 ** ((target - loud) / 20)
            model.head.weight.mul_(r)
            model.head.bias.mul_(r)
        y = run_prewarmed(model, valid_x)
        log("%s: loudness %.2f dB outside the set's range, head rescaled to %.2f dB"
            % (name, loud, loudness_db(y)))
        loud = loudness_db(y)
        result["val_esr"] = esr_np(y, capture.load_targets(sim, cache, log=log)[1])
    gain = capture.gain_metadata(name)
    assert GAIN_RANGE[0] - 1e-9 <= gain <= GAIN_RANGE[1] + 1e-9
    assert HEAD_SCALE_RANGE[0] <= sim.head_scale <= HEAD_SCALE_RANGE[1]

    os.makedirs(asset_dir, exist_ok=True)
    text = nam_text(model.export_weights(), gain, loud, result["date"])
    path = os.path.join(asset_dir, name + ".nam")
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)

    os.makedirs(fixture_dir, exist_ok=True)
    x = valid_x[:FIXTURE_FRAMES].astype("<f4")
    x.tofile(os.path.join(fixture_dir, "validation_input.f32"))
    exact = run_cleared(model, x, double=True)
    out = exact.astype("<f4")
    out.tofile(os.path.join(fixture_dir, name + ".f32"))
    # How far a float32 evaluation lands from the reference: the C++ runtime should be similar.
    f32_error = float(np.max(np.abs(run_cleared(model, x) - exact)) / np.sqrt(np.mean(exact ** 2)))
    _update_manifest(fixture_dir, name, out, f32_error)
    log("%s: wrote %s (%d bytes), loudness %.2f dB, gain %.3f"
        % (name, os.path.relpath(path, REPO), len(text), loud, gain))
    return {"loudness": loud, "gain": gain, "val_esr": result["val_esr"]}


def _update_manifest(fixture_dir, name, out, f32_error):
    path = os.path.join(fixture_dir, "manifest.json")
    # Two training workers may export at once: serialise on the directory itself.
    dir_fd = os.open(fixture_dir, os.O_RDONLY)
    try:
        fcntl.flock(dir_fd, fcntl.LOCK_EX)
        man = {"sample_rate": 48000, "frames": FIXTURE_FRAMES, "format": "float32 little-endian, mono",
               "input": "validation_input.f32",
               "note": "output of a freshly sized model (every layer history zero, no pre-warm) "
                       "for the input, in one block or any split, evaluated in float64 from the "
                       "float32 weights; compare with a tolerance relative to output_rms",
               "profiles": {}}
        if os.path.exists(path):
            with open(path) as f:
                man["profiles"] = json.load(f).get("profiles", {})
        man["profiles"][name] = {
            "model": "assets/profiles/%s.nam" % name,
            "output": "%s.f32" % name,
            "output_rms": float(np.sqrt(np.mean(out.astype(np.float64) ** 2))),
            "pytorch_float32_max_error_of_rms": float("%.3g" % f32_error),
        }
        man["profiles"] = {k: man["profiles"][k] for k in sorted(man["profiles"])}
        tmp = "%s.%d.tmp" % (path, os.getpid())
        with open(tmp, "w") as f:
            json.dump(man, f, indent=1)
            f.write("\n")
        os.replace(tmp, path)
    finally:
        os.close(dir_fd)


def _controls_text(rec):
    """Every input control of the capture; the ones the capture sets in bold."""
    parts = []
    for sym, value in rec["controls"].items():
        t = "%s=%s" % (sym, "%g" % value)
        parts.append("**%s**" % t if sym in rec["set"] else t)
    return " ".join(parts)


def write_readme(cache, asset_dir=ASSET_DIR):
    """The table of the set, from the finished results in the cache and the capture manifest."""
    from train import paths

    manifest = capture.read_manifest()
    rows = []
    for sim in simulations.SIMULATIONS:
        _, result_path = paths(cache, sim.name, False)
        nam = os.path.join(asset_dir, sim.name + ".nam")
        rec = manifest.get("profiles", {}).get(sim.name)
        source = "`%s` %s" % (sim.plugin, _controls_text(rec) if rec else "(not captured yet)")
        if rec:
            source += "; latency cut %d, trim %+.2f dB" % (rec["latency_frames"], rec["trim_db"])
        limit = 0.05 if sim.strict else 0.15
        if os.path.exists(result_path) and os.path.exists(nam):
            with open(result_path) as f:
                r = json.load(f)
            with open(nam) as f:
                meta = json.loads(f.read())["metadata"]
            rows.append("| %s | %s | %s | %s | %.3f | %.2f | %.4f (limit %.2f) | %.1f min, %d steps |" % (
                sim.name, sim.kind, sim.summary, source, meta["gain"], meta["loudness"], r["val_esr"], limit,
                r["cpu_s"] / 60, r["steps"]))
        else:
            # Until its capture is trained, the file in the folder (if any) is an earlier model of another target.
            status = "not trained yet" + (", the shipped file is an earlier model" if os.path.exists(nam) else "")
            rows.append("| %s | %s | %s | %s | – | – | %s (limit %.2f) | – |" % (
                sim.name, sim.kind, sim.summary, source, status, limit))
    version = next((r["package_version"] for r in manifest.get("profiles", {}).values()), "?")
    text = """# Profiles

Twenty A2 WaveNet models (3 channels, 1871 weights each), each a capture of
one circuit-level simulation from Debian's `guitarix-lv2` package (version
%s), played at 48 kHz with a synthetic DI guitar corpus, the way a capture
engineer re-amps real gear.  Amps are captured without a cabinet.  The
simulations, their settings and the capture chain are in
`tools/profiles/simulations.py`; the manifest `tools/profiles/simulations.json`
records every control value, the latency cut, the output trim and the
SHA-256 of every render.  The files are produced by `tools/profiles/capture.py`,
`train.py` and `export.py`; see `tools/profiles/README.md` to rebuild them.
The simulations are free software under the GNU GPL, version 2 or later; their
authors and the package's credit are in `SOURCES.md`.

- simulation: the LV2 plug-in URI and every input control with its value;
  the controls the capture sets are in bold, the others are the plug-in's
  defaults.  Latency cut: frames of the plug-in's oversampling delay removed
  from the capture.  Trim: output gain putting the capture at its loudness.
- gain: the capture's nonlinearity (the share of its output on the
  validation clip that the best linear filter cannot explain, in dB, floored
  at -40 dB) mapped linearly onto 0.19-0.91 across the set.
- loudness: 20*log10(RMS) in dBFS of the model's output over the 12 s
  validation clip, after a pre-warm (network settled on silence).
- validation ESR: error-to-signal ratio of the model against its capture on
  the validation clip after a (1 - 0.95 z^-1) pre-emphasis.  Limits: 0.05 for
  clean, edge-of-break-up and overdrive sounds, 0.15 for distortion,
  high-gain and fuzz.
- training time: CPU time of the training process (one thread) and its step count.

| Profile | Kind | What it models | Simulation and settings | Gain | Loudness (dB) | Validation ESR | Training time |
|---|---|---|---|---|---|---|---|
""" % version + "\n".join(rows) + "\n"
    os.makedirs(asset_dir, exist_ok=True)
    tmp = os.path.join(asset_dir, "README.md.%d.tmp" % os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(asset_dir, "README.md"))


def main():
    from train import DEFAULT_CACHE, paths

    p = argparse.ArgumentParser(description="Export trained profiles.")
    p.add_argument("--profile", action="append")
    p.add_argument("--all", action="store_true")
    p.add_argument("--cache", default=DEFAULT_CACHE)
    p.add_argument("--quick", action="store_true", help="export smoke-run results (for testing the exporter)")
    p.add_argument("--asset-dir", default=ASSET_DIR)
    p.add_argument("--fixture-dir", default=FIXTURE_DIR)
    a = p.parse_args()
    names = simulations.NAMES if a.all else (a.profile or [])
    for name in names:
        _, result_path = paths(a.cache, name, a.quick)
        if not os.path.exists(result_path):
            print("%s: not trained yet" % name)
            continue
        with open(result_path) as f:
            export_profile(name, json.load(f), asset_dir=a.asset_dir, fixture_dir=a.fixture_dir, cache=a.cache)
    if not a.quick:
        write_readme(a.cache, a.asset_dir)


if __name__ == "__main__":
    main()
