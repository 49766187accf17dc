"""Trains the A2 model of one or more captured simulations, resumably.

    /usr/bin/python3 train.py --profile Brinefall            # one profile
    /usr/bin/python3 train.py --worker 0 --workers 2         # every other profile
    /usr/bin/python3 train.py --profile Corvane --quick      # ~1 minute smoke run

Checkpoints live in ~/.cache/halvorn-profiles/ (override with --cache);
a run that is killed continues from its last checkpoint when started again
with the same arguments, and gives the same weights as an uninterrupted run
(batches are drawn from a generator seeded by the step number).  When a
profile finishes, its .nam file and its test fixture are exported into the
repository (see export.py).

The targets are the captures of capture.py (the simulations of
simulations.py played through tools/lv2render); they must have been
captured first (capture.py --all), and a render that no longer matches the
manifest is refused.

Loss: error-to-signal ratio after a first-order pre-emphasis
(1 - 0.95 z^-1), summed over the batch.  Adam with gradient clipping and an
exponential learning-rate decay over the run.  CPU only, one thread.
"""

import argparse
import copy
import hashlib
import json
import os
import sys
import time
import traceback

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import capture  # noqa: E402
import corpus  # noqa: E402
import simulations  # noqa: E402
from a2model import A2Model, HEAD_TAPS, RECEPTIVE_HISTORY  # noqa: E402

DEFAULT_CACHE = capture.DEFAULT_CACHE

PRE_EMPHASIS = 0.95
BATCH = 8
SEGMENT = 8192                 # output samples per batch item
STEPS = 3200                   # per profile; see README for the timing budget
LR_START = 4e-3
LR_END = LR_START / 20
# Extra initial gain on the input paths: the saturating circuits need small inputs to
# reach the activations' kinks; x10 trained clean and high-gain circuits alike faster than x1 or x30.
INPUT_BOOST = 10.0
CHECKPOINT_EVERY = 100         # steps
VALIDATE_EVERY = 300          # steps
QUICK_STEPS = 120


def pre_emphasis(y):
    return y[..., 1:] - PRE_EMPHASIS * y[..., :-1]


def esr(pred, target):
    """Pre-emphasised error-to-signal ratio (torch tensors, any shape)."""
    e = pre_emphasis(target - pred)
    t = pre_emphasis(target)
    return (e ** 2).sum() / ((t ** 2).sum() + 1e-10)


def esr_np(pred, target):
    p = np.asarray(pred, dtype=np.float64)
    t = np.asarray(target, dtype=np.float64)
    e = pre_emphasis(t - p)
    t = pre_emphasis(t)
    return float(np.sum(e ** 2) / (np.sum(t ** 2) + 1e-20))


def run_prewarmed(model, x):
    """Model output for clip `x` after a pre-warm: the network has settled on silence."""
    padded = np.concatenate([np.zeros(RECEPTIVE_HISTORY, np.float32), np.asarray(x, np.float32)])
    with torch.no_grad():
        y = model(torch.from_numpy(padded)[None, None, :])
    return y[0, 0].numpy().astype(np.float32)


def run_cleared(model, x, double=False):
    """Model output for clip `x` from a freshly sized model (every history zero, no pre-warm).

    With double=True the float32 weights are evaluated in float64, giving the
    reference that any float32 implementation approaches.
    """
    xt = torch.from_numpy(np.asarray(x, np.float32))[None, None, :]
    with torch.no_grad():
        if double:
            m = copy.deepcopy(model).double()
            y = m.forward_cleared(xt.double())
        else:
            y = model.forward_cleared(xt)
    return y[0, 0].numpy()


def profile_seed(name):
    return 1000 + simulations.NAMES.index(name)


class Data:
    """Training and validation clips with one simulation's captures as targets."""

    def __init__(self, sim, quick, cache, log=print):
        self.valid_x = corpus.validation_clip()
        self.train_x = corpus.training_clip()
        self.train_y, self.valid_y = capture.load_targets(sim, cache, log=log)
        if quick:
            self.train_x, self.train_y = self.train_x[: 20 * corpus.SAMPLE_RATE], self.train_y[: 20 * corpus.SAMPLE_RATE]
            self.valid_x, self.valid_y = self.valid_x[: 4 * corpus.SAMPLE_RATE], self.valid_y[: 4 * corpus.SAMPLE_RATE]

    def fingerprint(self, steps):
        """Identifies the data and settings a checkpoint belongs to."""
        h = hashlib.sha1()
        for a in (self.train_x, self.train_y, self.valid_x, self.valid_y):
            h.update(np.ascontiguousarray(a).tobytes())
        h.update(repr((steps, BATCH, SEGMENT, PRE_EMPHASIS, LR_START, LR_END, INPUT_BOOST)).encode())
        return h.hexdigest()[:16]

    def batch(self, seed, step):
        rng = np.random.default_rng([seed, step])
        span = SEGMENT + RECEPTIVE_HISTORY
        starts = rng.integers(0, self.train_x.size - span, BATCH)
        x = np.stack([self.train_x[s:s + span] for s in starts])[:, None, :]
        y = np.stack([self.train_y[s + RECEPTIVE_HISTORY:s + span] for s in starts])[:, None, :]
        return torch.from_numpy(x), torch.from_numpy(y)


def initialise(model, data, seed):
    """Scales the input so layer signals are O(1), then fits the head by least squares."""
    with torch.no_grad():
        rms = float(np.sqrt(np.mean(data.train_x.astype(np.float64) ** 2)))
        model.rechannel.weight.mul_(1.0 / max(rms, 1e-3) / 3.0 * INPUT_BOOST)
        model.layers[0].mixin.weight.mul_(INPUT_BOOST)
        x, y = data.batch(seed + 1_000_000, 0)  # a batch no training step draws
        h = model.head_input(x)                               # (B, C, L)
        cols = h.unfold(2, HEAD_TAPS, 1)                       # (B, C, n, taps)
        feats = cols.permute(0, 2, 1, 3).reshape(-1, model.channels * HEAD_TAPS).double()
        feats = torch.cat([feats, torch.ones(feats.shape[0], 1, dtype=torch.float64)], 1)
        target = (y[:, 0, :].reshape(-1).double() / float(model.head_scale))
        ridge = 1e-2 * torch.eye(feats.shape[1], dtype=torch.float64) * (feats ** 2).mean()
        sol = torch.linalg.solve(feats.T @ feats + ridge, feats.T @ target)
        model.head.weight.copy_(sol[:-1].reshape(1, model.channels, HEAD_TAPS).float())
        model.head.bias.copy_(sol[-1:].float())


def paths(cache, name, quick):
    d = os.path.join(cache, "quick" if quick else "runs")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name + ".pt"), os.path.join(d, name + ".result.json")


def save_atomic(obj, path):
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


class StaleCheckpoint(Exception):
    pass


def train_profile(name, cache, quick, steps_override=None, stop_after=None, log=print):
    """Trains (or resumes) one profile; returns its result record."""
    sim = simulations.by_name(name)
    ckpt_path, result_path = paths(cache, name, quick)
    seed = profile_seed(name)
    data = Data(sim, quick, cache, log)
    if os.path.exists(result_path):
        with open(result_path) as f:
            result = json.load(f)
        if result.get("fingerprint") != data.fingerprint(result["steps"]):
            # A result of other targets (an edited setting, or the virtual circuits of old) must not be shipped.
            raise StaleCheckpoint("%s: %s was made with other data or settings; delete it to retrain"
                                  % (name, result_path))
        log("%s: already done (val ESR %.4f)" % (name, result["val_esr"]))
        return result
    steps = steps_override or (QUICK_STEPS if quick else STEPS)
    ck = torch.load(ckpt_path) if os.path.exists(ckpt_path) else None
    if ck is not None and not steps_override:
        # A run keeps the step count it started with: its learning-rate schedule depends on it.
        steps = ck["state"].get("steps", steps)
    torch.manual_seed(seed)
    model = A2Model(sim.head_scale)
    opt = torch.optim.Adam(model.parameters(), lr=LR_START)
    state = {"steps": steps, "step": 0, "cpu_s": 0.0, "wall_s": 0.0, "best_val": None, "best_weights": None, "history": []}
    fingerprint = data.fingerprint(steps)
    if ck is not None:
        if ck["state"].get("fingerprint") != fingerprint:
            # Resuming on other targets or settings would silently mix two trainings.
            raise StaleCheckpoint("%s: %s was made with other data or settings; delete it to retrain"
                                  % (name, ckpt_path))
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        state = ck["state"]
        log("%s: resuming at step %d" % (name, state["step"]))
    else:
        state["fingerprint"] = fingerprint
        initialise(model, data, seed)
        log("%s: start, %d steps, head_scale %g" % (name, steps, sim.head_scale))
    decay = (LR_END / LR_START) ** (1.0 / steps)

    def checkpoint():
        save_atomic({"model": model.state_dict(), "opt": opt.state_dict(), "state": state}, ckpt_path)

    def validate():
        model.eval()
        v = esr_np(run_prewarmed(model, data.valid_x), data.valid_y)
        model.train()
        if state["best_val"] is None or v < state["best_val"]:
            state["best_val"] = v
            state["best_weights"] = model.export_weights()
        return v

    done_here = 0
    cpu0, wall0 = time.process_time(), time.time()
    running = []
    while state["step"] < steps:
        step = state["step"]
        for g in opt.param_groups:
            g["lr"] = LR_START * decay ** step
        x, y = data.batch(seed, step)
        opt.zero_grad()
        loss = esr(model(x), y)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        running.append(float(loss))
        state["step"] = step + 1
        done_here += 1
        now_cpu, now_wall = time.process_time(), time.time()
        state["cpu_s"] += now_cpu - cpu0
        state["wall_s"] += now_wall - wall0
        cpu0, wall0 = now_cpu, now_wall
        last = state["step"] == steps
        if state["step"] % VALIDATE_EVERY == 0 or last:
            v = validate()
            state["history"].append([state["step"], float(np.mean(running)), v])
            log("%s: step %d train ESR %.4f val ESR %.4f (cpu %.0f s, %.3f s/step)"
                % (name, state["step"], np.mean(running), v, state["cpu_s"], state["cpu_s"] / state["step"]))
            running = []
        if state["step"] % CHECKPOINT_EVERY == 0 or last:
            checkpoint()
        if stop_after is not None and done_here >= stop_after and not last:
            checkpoint()
            log("%s: stopping at step %d as asked" % (name, state["step"]))
            return None
    t = time.gmtime()
    result = {
        "name": name,
        "steps": steps,
        "fingerprint": fingerprint,
        "val_esr": state["best_val"],
        "cpu_s": round(state["cpu_s"], 1),
        "wall_s": round(state["wall_s"], 1),
        "date": {"year": t.tm_year, "month": t.tm_mon, "day": t.tm_mday,
                 "hour": t.tm_hour, "minute": t.tm_min, "second": t.tm_sec},
        "history": state["history"],
        "weights": state["best_weights"],
    }
    tmp = result_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f)
    os.replace(tmp, result_path)
    log("%s: done, best val ESR %.4f, %.0f s cpu" % (name, result["val_esr"], result["cpu_s"]))
    return result


def main():
    p = argparse.ArgumentParser(description="Train A2 profiles of the captured simulations.")
    p.add_argument("--profile", action="append", help="profile name (repeatable)")
    p.add_argument("--worker", type=int, help="with --workers: train profiles worker, worker+workers, ...")
    p.add_argument("--workers", type=int, default=1)
    p.add_argument("--quick", action="store_true", help="smoke run: short clips, %d steps" % QUICK_STEPS)
    p.add_argument("--steps", type=int, help="override the step count")
    p.add_argument("--stop-after", type=int, help="checkpoint and exit after this many steps (resume test)")
    p.add_argument("--cache", default=DEFAULT_CACHE)
    p.add_argument("--no-export", action="store_true", help="do not write .nam files and fixtures")
    a = p.parse_args()
    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    if a.profile:
        names = a.profile
    elif a.worker is not None:
        names = simulations.NAMES[a.worker::a.workers]
    else:
        p.error("give --profile NAME or --worker I --workers N")
    for n in names:
        simulations.by_name(n)

    def log(msg):
        print(time.strftime("%H:%M:%S ") + msg, flush=True)

    failed = False
    for name in names:
        try:
            result = train_profile(name, a.cache, a.quick, a.steps, a.stop_after, log)
        except (StaleCheckpoint, capture.CaptureError, simulations.RenderError) as e:
            log(str(e))
            failed = True
            continue
        if result is None:  # stopped early on request
            break
        if not a.quick and not a.no_export:
            try:
                import export
                export.export_profile(name, result, log=log, cache=a.cache)
                export.write_readme(a.cache)
            except Exception:  # keep training the others; export.py --all can redo it
                log("%s: export failed\n%s" % (name, traceback.format_exc()))
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
