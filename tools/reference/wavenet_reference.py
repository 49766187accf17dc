#!/usr/bin/python3
"""Writes WaveNet reference model files for the runtime's unit tests.

Each case is a complete model file (version, architecture "WaveNet", config, sample rate,
weights) with two extra top-level keys that loaders ignore: "reference_input" (one list per
input channel) and "reference_output" (one list per output channel). PyTorch computes the
output in float64 from the float32 weights, over the whole input at once (causal padding),
following the model description independently of the C++ engine:

  layer:  z = conv(x') + mixin(c');  a = act(z) | act(z1) * gate(z2) | blend;  residual
          x + layer1x1(a); skip = head1x1(a) or a; eight optional FiLM modulators.
  array:  rechannel (no bias), layers, skip sum (seeded by the previous array's head
          output), head convolution.
  model:  output = head_scale * last head output, or the post-stack head (activation before
          each convolution) applied to it; head_scale is the last weight.

The weight list is consumed front to back in the file order: per array the rechannel, per
layer the dilated convolution (weights then bias), the mix-in, the layer 1x1, the head 1x1,
the FiLMs in order; the array head; the post-stack head; head_scale.

Run by hand with Debian's python3 and python3-torch:
    /usr/bin/python3 tools/reference/wavenet_reference.py tests/fixtures/nam/wavenet
"""

import json
import os
import sys

import torch
import torch.nn.functional as F

SEED = 20240917
NUM_FRAMES = 96
FILM_KEYS = ["conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
             "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"]


def activation(cfg):
    if cfg is None:
        raise ValueError("missing activation")
    name = cfg if isinstance(cfg, str) else cfg["type"]
    if name == "Tanh":
        return torch.tanh
    if name == "Sigmoid":
        return torch.sigmoid
    if name == "ReLU":
        return torch.relu
    if name == "LeakyReLU":
        slope = 0.01 if isinstance(cfg, str) else cfg.get("negative_slope", 0.01)
        return lambda x: F.leaky_relu(x, slope)
    if name == "Hardtanh":
        lo = -1.0 if isinstance(cfg, str) else cfg.get("min_val", -1.0)
        hi = 1.0 if isinstance(cfg, str) else cfg.get("max_val", 1.0)
        return lambda x: F.hardtanh(x, lo, hi)
    if name == "Softsign":
        return F.softsign
    raise ValueError(name)


class Weights:
    """Consumes the flat list; every value is a float32 widened to float64."""

    def __init__(self, values):
        self.values = values
        self.pos = 0

    def take(self, count):
        chunk = self.values[self.pos:self.pos + count]
        assert len(chunk) == count, "weight list too short"
        self.pos += count
        return torch.tensor(chunk, dtype=torch.float64)

    def conv(self, cin, cout, kernel, bias, groups=1):
        w = self.take(cout * (cin // groups) * kernel).reshape(cout, cin // groups, kernel)
        b = self.take(cout) if bias else None
        return w, b


def causal_conv(x, wb, dilation=1, groups=1):
    w, b = wb
    pad = dilation * (w.shape[2] - 1)
    return F.conv1d(F.pad(x, (pad, 0)).unsqueeze(0), w, b, dilation=dilation, groups=groups).squeeze(0)


def film_settings(layer, key):
    v = layer.get(key, False)
    if v is False:
        return None
    if not v.get("active", True):
        return None
    return v.get("shift", True), v.get("groups", 1)


def run_wavenet(config, weights, x):
    """x: (in_channels, T) float64. Returns (out_channels, T)."""
    w = Weights(weights)
    cond = x
    if config.get("condition_dsp") is not None:
        nested = config["condition_dsp"]
        cond = run_wavenet(nested["config"], nested["weights"], x)
    head_inputs = None
    layer_input = x
    for array in config["layers"]:
        channels = array["channels"]
        bottleneck = array.get("bottleneck", channels)
        cs = array["condition_size"]
        dilations = array["dilations"]
        n = len(dilations)
        kernels = array["kernel_sizes"] if "kernel_sizes" in array else [array["kernel_size"]] * n
        acts = array["activation"] if isinstance(array["activation"], list) else [array["activation"]] * n
        modes = array.get("gating_mode", "none")
        modes = modes if isinstance(modes, list) else [modes] * n
        secondary = array.get("secondary_activation", "Sigmoid")
        secondary = secondary if isinstance(secondary, list) else [secondary] * n
        l1 = array.get("layer1x1", {"active": True, "groups": 1})
        h1 = array.get("head1x1", {"active": False, "out_channels": channels, "groups": 1})
        if array.get("head") is not None:
            head = array["head"]
            head_size, head_kernel = head["out_channels"], head["kernel_size"]
            head_dilation, head_bias = head.get("head_dilation", 1), head["bias"]
        else:
            head_size, head_kernel, head_dilation, head_bias = array["head_size"], 1, 1, array["head_bias"]
        films = {k: film_settings(array, k) for k in FILM_KEYS}

        rechannel = w.conv(array["input_size"], channels, 1, False)
        layers = []
        for i in range(n):
            m = 1 if modes[i] == "none" else 2
            layer = {"m": m, "mode": modes[i], "k": kernels[i], "d": dilations[i],
                     "act": activation(acts[i]),
                     "sec": activation(secondary[i]) if m == 2 else None}
            layer["conv"] = w.conv(channels, m * bottleneck, kernels[i], True)
            layer["mixin"] = w.conv(cs, m * bottleneck, 1, False)
            layer["l1"] = w.conv(bottleneck, channels, 1, True) if l1["active"] else None
            layer["h1"] = w.conv(bottleneck, h1["out_channels"], 1, True) if h1["active"] else None
            sizes = {"conv_pre_film": channels, "conv_post_film": m * bottleneck, "input_mixin_pre_film": cs,
                     "input_mixin_post_film": m * bottleneck, "activation_pre_film": m * bottleneck,
                     "activation_post_film": bottleneck, "layer1x1_post_film": channels,
                     "head1x1_post_film": h1["out_channels"]}
            layer["films"] = {}
            for key in FILM_KEYS:
                if films[key] is None:
                    continue
                if key == "layer1x1_post_film" and not l1["active"]:
                    continue
                if key == "head1x1_post_film" and not h1["active"]:
                    continue
                shift, groups = films[key]
                t = sizes[key]
                layer["films"][key] = (t, shift, groups, w.conv(cs, t * (2 if shift else 1), 1, True, groups))
            layers.append(layer)
        head_width = h1["out_channels"] if h1["active"] else bottleneck
        head_conv = w.conv(head_width, head_size, head_kernel, head_bias)

        def film(layer, key, signal):
            if key not in layer["films"]:
                return signal
            t, shift, groups, wb = layer["films"][key]
            s = causal_conv(cond, wb, groups=groups)
            out = signal * s[:t]
            return out + s[t:] if shift else out

        h = causal_conv(layer_input, rechannel)
        skip = torch.zeros(head_width, x.shape[1], dtype=torch.float64) if head_inputs is None else head_inputs.clone()
        for layer in layers:
            conv_in = film(layer, "conv_pre_film", h)
            c_out = film(layer, "conv_post_film", causal_conv(conv_in, layer["conv"], layer["d"]))
            mix_in = film(layer, "input_mixin_pre_film", cond)
            mix_out = film(layer, "input_mixin_post_film", causal_conv(mix_in, layer["mixin"]))
            z = film(layer, "activation_pre_film", c_out + mix_out)
            if layer["mode"] == "none":
                a = layer["act"](z)
            elif layer["mode"] == "gated":
                a = layer["act"](z[:bottleneck]) * layer["sec"](z[bottleneck:])
            else:
                alpha = layer["sec"](z[bottleneck:])
                a = alpha * layer["act"](z[:bottleneck]) + (1 - alpha) * z[:bottleneck]
            a = film(layer, "activation_post_film", a)
            if layer["h1"] is not None:
                skip = skip + film(layer, "head1x1_post_film", causal_conv(a, layer["h1"]))
            else:
                skip = skip + a
            if layer["l1"] is not None:
                h = h + film(layer, "layer1x1_post_film", causal_conv(a, layer["l1"]))
        head_inputs = causal_conv(skip, head_conv, head_dilation)
        layer_input = h

    out = head_inputs
    post = config.get("head")
    post_convs = []
    if post is not None:
        ks = post["kernel_sizes"]
        for i, k in enumerate(ks):
            cin = head_inputs.shape[0] if i == 0 else post["channels"]
            cout = post["out_channels"] if i == len(ks) - 1 else post["channels"]
            post_convs.append(w.conv(cin, cout, k, True))
    head_scale = float(w.take(1)[0])
    assert w.pos == len(weights), "weight list too long"
    out = head_scale * out
    if post is not None:
        act = activation(post["activation"])
        for wb in post_convs:
            out = causal_conv(act(out), wb)
    return out


def consumed(config, in_channels):
    """The model's weight count: runs it on a long dummy list and reads how far it got."""
    holder = {}
    original = Weights.__init__

    def init(self, values):
        original(self, values)
        holder.setdefault("w", self)

    Weights.__init__ = init
    try:
        try:
            run_wavenet(config, [0.0] * 100000, torch.zeros(in_channels, 1, dtype=torch.float64))
        except AssertionError:
            pass
    finally:
        Weights.__init__ = original
    return holder["w"].pos  # head_scale is taken before the length check fails


def random_weights(generator, count, scale=0.4):
    w = (torch.rand(count, generator=generator, dtype=torch.float32) * 2 - 1) * scale
    return [float(v) for v in w]


def document(config, weights):
    return {"version": "0.7.0", "architecture": "WaveNet", "config": config, "sample_rate": 48000,
            "weights": weights}


def small_array(**overrides):
    a = {"input_size": 1, "condition_size": 1, "channels": 3, "bottleneck": 3, "kernel_size": 2,
         "dilations": [1, 3], "activation": "Tanh", "head": {"out_channels": 1, "kernel_size": 2, "bias": True}}
    a.update(overrides)
    return a


def cases():
    films_shift = {k: {} for k in FILM_KEYS}
    films_plain = {k: {"shift": False} for k in FILM_KEYS}
    nested = {"layers": [small_array(channels=2, bottleneck=2, dilations=[1, 2], activation="Softsign",
                                     head=None, head_size=2, head_bias=True)], "head_scale": 1.0}
    return [
        ("gated_blended", {"layers": [small_array(
            bottleneck=2, kernel_size=None, kernel_sizes=[3, 2, 3], dilations=[1, 2, 4],
            activation=["Tanh", {"type": "LeakyReLU", "negative_slope": 0.2}, "ReLU"],
            gating_mode=["gated", "blended", "none"], secondary_activation=["Sigmoid", "Hardtanh", None])],
            "head_scale": 0.7}),
        ("film_shift", {"layers": [small_array(
            gating_mode=["gated", "none"], head1x1={"active": True, "out_channels": 2, "groups": 1},
            head={"out_channels": 1, "kernel_size": 1, "bias": False}, **films_shift)], "head_scale": 1.0}),
        ("film_no_shift", {"layers": [small_array(
            gating_mode="blended", head1x1={"active": True, "out_channels": 2, "groups": 1}, **films_plain)],
            "head_scale": 1.0}),
        ("condition_model", {"condition_dsp": nested, "layers": [small_array(condition_size=2, activation="Sigmoid")],
                             "head_scale": 1.0}),
        ("post_stack_head", {"layers": [small_array(head={"out_channels": 2, "kernel_size": 2, "bias": True})],
                             "head": {"channels": 3, "out_channels": 1, "kernel_sizes": [3, 1],
                                      "activation": "Tanh"}, "head_scale": 1.0}),
        ("two_arrays", {"layers": [
            small_array(channels=4, bottleneck=4, activation="ReLU",
                        head={"out_channels": 2, "kernel_size": 1, "bias": True}),
            small_array(input_size=4, channels=2, bottleneck=2, dilations=[2, 1], activation="Softsign",
                        head={"out_channels": 1, "kernel_size": 3, "head_dilation": 2, "bias": True})],
            "head_scale": 1.0}),
        ("legacy_head", {"layers": [small_array(head=None, head_size=1, head_bias=True,
                                                layer1x1={"active": False, "groups": 1})], "head_scale": 1.0}),
    ]


def clean(config):
    """Drops keys set to None by the case table (they mean 'absent')."""
    if isinstance(config, dict):
        return {k: clean(v) for k, v in config.items() if v is not None or k in ("head", "secondary_activation")}
    if isinstance(config, list):
        return [clean(v) for v in config]
    return config


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/nam/wavenet"
    os.makedirs(out_dir, exist_ok=True)
    generator = torch.Generator().manual_seed(SEED)
    for name, config in cases():
        config = clean(config)
        if config.get("head") is None:
            config.pop("head", None)
        for array in config["layers"]:
            if array.get("head") is None:
                array.pop("head", None)
        if "condition_dsp" in config:
            nested = config["condition_dsp"]
            nested_weights = random_weights(generator, consumed(nested, 1))
            config["condition_dsp"] = document(nested, nested_weights)
        in_channels = config.get("in_channels", 1)
        weights = random_weights(generator, consumed(config, in_channels))
        x = (torch.rand(in_channels, NUM_FRAMES, generator=generator, dtype=torch.float32) - 0.5)
        y = run_wavenet(config, weights, x.double())
        doc = document(config, weights)
        doc["reference_input"] = [[float(v) for v in row] for row in x]
        doc["reference_output"] = [[round(float(v), 12) for v in row] for row in y]
        doc["generator"] = {"tool": "tools/reference/wavenet_reference.py", "seed": SEED, "torch": torch.__version__}
        with open(os.path.join(out_dir, name + ".nam"), "w") as f:
            json.dump(doc, f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    main()
