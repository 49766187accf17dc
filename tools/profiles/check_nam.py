"""Checks shipped .nam files against their form and replays them without PyTorch.

    /usr/bin/python3 check_nam.py                       # every file in assets/profiles
    /usr/bin/python3 check_nam.py assets/profiles/Corvane.nam
    /usr/bin/python3 check_nam.py --fixtures DIR FILE.nam ...

For each file: the exact shipped form (key order, compact text, version,
config member for member, 1871 weights ending in head_scale, metadata keys
and ranges); then an independent NumPy streaming run (histories cleared, no pre-warm) that reads the flat
weight list value by value in file order and processes the fixture input in
uneven blocks with explicit history, compared with the committed fixture
output (tolerance 1e-4 of the output RMS).  Exits non-zero on any failure.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures", "profiles")

KERNELS = [6] * 14 + [15, 15] + [6] * 7
DILATIONS = [1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239]
FILMS = ["conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
         "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"]


class Failure(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Failure(what)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def check_form(text):
    """Returns the parsed document after checking every rule of the shipped form."""
    need(not any(ch in text for ch in " \t\r\n"), "not compact: whitespace found")
    pairs_seen = []

    def hook(pairs):
        pairs_seen.append([k for k, _ in pairs])
        return dict(pairs)

    doc = json.loads(text, object_pairs_hook=hook)
    need(list(doc.keys()) == ["architecture", "config", "metadata", "sample_rate", "version", "weights"],
         "top-level keys or their order: %s" % list(doc.keys()))
    need(doc["version"] == "0.7.0", "version")
    need(doc["architecture"] == "WaveNet", "architecture")
    need(is_int(doc["sample_rate"]) and doc["sample_rate"] == 48000, "sample_rate must be the integer 48000")
    cfg = doc["config"]
    need(set(cfg) == {"head", "head_scale", "layers"}, "config members %s" % sorted(cfg))
    need(cfg["head"] is None, "config head must be null")
    hs = cfg["head_scale"]
    need(isinstance(hs, (int, float)) and not isinstance(hs, bool), "head_scale must be a number")
    need(0.0072 <= hs <= 0.0150, "head_scale %g outside 0.0072-0.0150" % hs)
    need(isinstance(cfg["layers"], list) and len(cfg["layers"]) == 1, "exactly one layer array")
    L = cfg["layers"][0]
    expected_members = {"input_size", "condition_size", "channels", "bottleneck", "kernel_sizes", "dilations",
                        "activation", "gating_mode", "secondary_activation", "layer1x1", "head1x1",
                        "groups_input", "groups_input_mixin", "slimmable", "head"} | set(FILMS)
    need(set(L) == expected_members, "layer array members differ: %s" % sorted(set(L) ^ expected_members))
    need(L["input_size"] == 1 and L["condition_size"] == 1, "input_size/condition_size")
    need(is_int(L["channels"]) and L["channels"] == 3 and L["bottleneck"] == 3, "channels = bottleneck = 3")
    need(all(is_int(k) for k in L["kernel_sizes"]) and L["kernel_sizes"] == KERNELS, "kernel_sizes")
    need(all(is_int(d) for d in L["dilations"]) and L["dilations"] == DILATIONS, "dilations")
    need(len(L["activation"]) == 23 and all(
        a == {"type": "LeakyReLU", "negative_slope": 0.01} for a in L["activation"]), "activations")
    need(L["gating_mode"] == ["none"] * 23, "gating_mode")
    need(L["secondary_activation"] == [None] * 23, "secondary_activation")
    need(L["layer1x1"] == {"active": True, "groups": 1}, "layer1x1")
    need(isinstance(L["head1x1"], dict) and L["head1x1"].get("active") is False, "head1x1 must be inactive")
    for k in FILMS:
        need(isinstance(L[k], dict) and L[k].get("active") is False, "%s must be inactive" % k)
    need(L["groups_input"] == 1 and L["groups_input_mixin"] == 1, "groups")
    need(L["slimmable"] is None, "slimmable must be null")
    need(L["head"] == {"kernel_size": 16, "out_channels": 1, "bias": True}, "array head")
    w = doc["weights"]
    need(isinstance(w, list) and len(w) == 1871, "1871 weights, found %d" % len(w))
    need(all(isinstance(v, (int, float)) and not isinstance(v, bool) and np.isfinite(v) for v in w),
         "weights must be finite numbers")
    need(np.float32(w[-1]) == np.float32(hs), "last weight %r differs from head_scale %r" % (w[-1], hs))
    m = doc["metadata"]
    need(list(m) == ["date", "gain", "loudness"], "metadata keys %s" % list(m))
    need(list(m["date"]) == ["year", "month", "day", "hour", "minute", "second"]
         and all(is_int(v) for v in m["date"].values()), "date must be six integers")
    d = m["date"]
    need(2000 <= d["year"] and 1 <= d["month"] <= 12 and 1 <= d["day"] <= 31 and 0 <= d["hour"] < 24
         and 0 <= d["minute"] < 60 and 0 <= d["second"] < 61, "date values out of range")
    need(0.19 <= m["gain"] <= 0.91, "gain %g outside 0.19-0.91" % m["gain"])
    need(-20.1 <= m["loudness"] <= -12.8, "loudness %g outside -20.1..-12.8" % m["loudness"])
    return doc


class Stream:
    """The A2 computation from the flat weight list, block by block, in float64."""

    def __init__(self, weights, channels=3):
        it = iter(np.asarray(weights, dtype=np.float32).astype(np.float64))
        take = lambda: next(it)  # noqa: E731
        C = channels
        self.C = C
        self.rechannel = np.array([take() for _ in range(C)])           # for each output o (1 input)
        self.layers = []
        for K, d in zip(KERNELS, DILATIONS):
            W = np.zeros((K, C, C))                                     # W[k][o][i]
            for o in range(C):
                for i in range(C):
                    for k in range(K):                                  # oldest tap first
                        W[k, o, i] = take()
            b = np.array([take() for _ in range(C)])
            mix = np.array([take() for _ in range(C)])
            W1 = np.zeros((C, C))
            for o in range(C):
                for i in range(C):
                    W1[o, i] = take()
            b1 = np.array([take() for _ in range(C)])
            span = d * (K - 1)
            self.layers.append(dict(K=K, d=d, W=W, b=b, mix=mix, W1=W1, b1=b1, span=span,
                                    hist=np.zeros((C, span))))
        self.Wh = np.zeros((16, C))
        for c in range(C):
            for k in range(16):
                self.Wh[k, c] = take()
        self.bh = take()
        self.head_scale = take()
        need(next(it, None) is None, "weights left over after head_scale")
        self.head_hist = np.zeros((C, 15))

    def process(self, x):
        x = np.asarray(x, dtype=np.float32).astype(np.float64)
        n = x.size
        s = self.rechannel[:, None] * x[None, :]
        acc = np.zeros((self.C, n))
        for L in self.layers:
            buf = np.concatenate([L["hist"], s], axis=1)
            conv = np.repeat(L["b"][:, None], n, axis=1)
            for k in range(L["K"]):
                back = L["d"] * (L["K"] - 1 - k)
                conv += L["W"][k] @ buf[:, L["span"] - back: L["span"] - back + n]
            z = conv + L["mix"][:, None] * x[None, :]
            a = np.where(z >= 0, z, 0.01 * z)
            acc += a
            s = s + L["W1"] @ a + L["b1"][:, None]
            L["hist"] = buf[:, buf.shape[1] - L["span"]:]
        buf = np.concatenate([self.head_hist, acc], axis=1)
        y = np.full(n, self.bh)
        for k in range(16):
            y += self.Wh[k] @ buf[:, k:k + n]
        self.head_hist = buf[:, -15:]
        return self.head_scale * y


def check_file(path, fixtures=FIXTURES):
    name = os.path.splitext(os.path.basename(path))[0]
    with open(path) as f:
        doc = check_form(f.read())
    x = np.fromfile(os.path.join(fixtures, "validation_input.f32"), dtype="<f4")
    want = np.fromfile(os.path.join(fixtures, name + ".f32"), dtype="<f4").astype(np.float64)
    need(x.size == 8192 and want.size == 8192, "fixture sizes")
    st = Stream(doc["weights"])
    got = []
    pos = 0
    for n in [1, 7, 64, 513, 1000, 2048]:  # uneven blocks, then the rest
        got.append(st.process(x[pos:pos + n]))
        pos += n
    got.append(st.process(x[pos:]))
    got = np.concatenate(got)
    rms = np.sqrt(np.mean(want ** 2))
    need(rms > 1e-4, "fixture output is silent")
    err = np.max(np.abs(got - want)) / rms
    need(err <= 1e-4, "streaming replay differs from fixture: max error %.2e of RMS" % err)
    return err, rms


def main(argv):
    fixtures = FIXTURES
    if argv[:1] == ["--fixtures"]:
        fixtures, argv = argv[1], argv[2:]
    paths = argv or sorted(
        os.path.join(REPO, "assets", "profiles", f)
        for f in os.listdir(os.path.join(REPO, "assets", "profiles")) if f.endswith(".nam"))
    bad = 0
    for p in paths:
        try:
            err, rms = check_file(p, fixtures)
            print("ok   %-16s replay error %.1e of RMS %.4f" % (os.path.basename(p), err, rms))
        except (Failure, OSError, ValueError, KeyError) as e:
            bad += 1
            print("FAIL %-16s %s" % (os.path.basename(p), e))
    print("%d file(s), %d failed" % (len(paths), bad))
    return 1 if bad or not paths else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
