#!/usr/bin/python3
"""Writes Linear, ConvNet and LSTM reference model files for the runtime's unit tests.

Each case is a complete model file (version, architecture, config, sample rate, weights)
with two extra top-level keys that loaders ignore: "reference_input" (one list per input
channel, float32 values) and "reference_output" (one list per output channel). PyTorch
computes the output in float64 from the float32 weights over the whole input at once,
following the model descriptions independently of the C++ runtime:

  Linear:  y[t] = bias + sum_m tap[m] x[t - m]           (conv1d with the taps flipped)
  ConvNet: per dilation d: causal Conv1d(kernel 2, dilation d, groups) -> BatchNorm1d
           (eval, running statistics) or conv bias -> activation; then a Linear head.
  LSTM:    torch.nn.LSTM (gates i, f, g, o) started from the trained (h0, c0), then a
           Linear head on the last layer's hidden state.

Weight orders (the flat list, front to back):
  Linear:  rf taps (tap 0 multiplies the current sample), then the bias if any.
  ConvNet: per block the conv weight (out, in/groups, 2) flattened, its bias only without
           batch norm; with batch norm: running mean, running var, gamma, beta, eps. Then the
           head weight (out, channels) row by row and its bias.
  LSTM:    per layer the (4H, I + H) matrix [W_ih | W_hh] row by row, the 4H biases
           (b_ih + b_hh), h0 (H), c0 (H); then the head weight (out, H) and bias.

Run by hand with Debian's python3 and python3-torch:
    /usr/bin/python3 tools/reference/other_models_reference.py tests/fixtures/nam/other_models
"""

import json
import os
import sys

import torch
import torch.nn.functional as F

SEED = 20240923
NUM_FRAMES = 96


def random_f32(generator, shape, scale):
    return ((torch.rand(shape, generator=generator, dtype=torch.float64) * 2 - 1) * scale).float()


def to_list(tensor):
    return [float(v) for v in tensor.flatten()]


# ---------------------------------------------------------------------------------------
# Linear

def linear_case(generator, rf, bias, frames):
    envelope = torch.exp(-3.0 * torch.arange(rf, dtype=torch.float64) / rf)
    taps = (random_f32(generator, (rf,), 1.0).double() * envelope).float()
    weights = to_list(taps)
    b = 0.0
    if bias:
        b = float(random_f32(generator, (1,), 0.5)[0])
        weights.append(b)
    x = random_f32(generator, (1, frames), 0.8)
    kernel = taps.double().flip(0).view(1, 1, rf)
    y = F.conv1d(F.pad(x.double().view(1, 1, frames), (rf - 1, 0)), kernel).view(1, frames) + b
    config = {"receptive_field": rf, "bias": bias}
    return "Linear", config, weights, x, y


# ---------------------------------------------------------------------------------------
# ConvNet

def activation(name):
    return {"Tanh": torch.tanh, "ReLU": torch.relu, "LeakyReLU": lambda v: F.leaky_relu(v, 0.01),
            "Sigmoid": torch.sigmoid}[name]


def convnet_case(generator, channels, dilations, batchnorm, act, groups, cin, cout):
    weights = []
    x = random_f32(generator, (cin, NUM_FRAMES), 0.8)
    h = x.double().unsqueeze(0)
    for i, d in enumerate(dilations):
        block_in = cin if i == 0 else channels
        w = random_f32(generator, (channels, block_in // groups, 2), 0.7)
        weights += to_list(w)
        h = F.conv1d(F.pad(h, (d, 0)), w.double(), dilation=d, groups=groups)
        if batchnorm:
            mean = random_f32(generator, (channels,), 0.3)
            var = random_f32(generator, (channels,), 0.5).abs() + 0.5
            gamma = random_f32(generator, (channels,), 1.0)
            beta = random_f32(generator, (channels,), 0.3)
            eps = torch.tensor([1e-3], dtype=torch.float32)
            weights += to_list(mean) + to_list(var) + to_list(gamma) + to_list(beta) + to_list(eps)
            h = F.batch_norm(h, mean.double(), var.double(), gamma.double(), beta.double(), training=False,
                             eps=float(eps[0]))
        else:
            b = random_f32(generator, (channels,), 0.2)
            weights += to_list(b)
            h = h + b.double().view(1, channels, 1)
        h = activation(act)(h)
    head_w = random_f32(generator, (cout, channels), 0.7)
    head_b = random_f32(generator, (cout,), 0.2)
    weights += to_list(head_w) + to_list(head_b)
    y = (head_w.double() @ h[0]) + head_b.double().view(cout, 1)
    config = {"channels": channels, "dilations": dilations, "batchnorm": batchnorm, "activation": act,
              "groups": groups, "in_channels": cin, "out_channels": cout}
    return "ConvNet", config, weights, x, y


# ---------------------------------------------------------------------------------------
# LSTM

def lstm_case(generator, layers, input_size, hidden, cout):
    weights = []
    lstm = torch.nn.LSTM(input_size, hidden, num_layers=layers, dtype=torch.float64)
    h0, c0 = [], []
    with torch.no_grad():
        for layer in range(layers):
            i = input_size if layer == 0 else hidden
            w = random_f32(generator, (4 * hidden, i + hidden), 0.6)
            b = random_f32(generator, (4 * hidden,), 0.4)
            hs = random_f32(generator, (hidden,), 0.5)
            cs = random_f32(generator, (hidden,), 0.5)
            weights += to_list(w) + to_list(b) + to_list(hs) + to_list(cs)
            getattr(lstm, "weight_ih_l%d" % layer).copy_(w[:, :i].double())
            getattr(lstm, "weight_hh_l%d" % layer).copy_(w[:, i:].double())
            getattr(lstm, "bias_ih_l%d" % layer).copy_(b.double())
            getattr(lstm, "bias_hh_l%d" % layer).zero_()
            h0.append(hs.double())
            c0.append(cs.double())
        head_w = random_f32(generator, (cout, hidden), 0.7)
        head_b = random_f32(generator, (cout,), 0.2)
        weights += to_list(head_w) + to_list(head_b)
        x = random_f32(generator, (input_size, NUM_FRAMES), 0.8)
        states = (torch.stack(h0).unsqueeze(1), torch.stack(c0).unsqueeze(1))
        out, _ = lstm(x.double().t().unsqueeze(1), states)  # (frames, batch 1, hidden)
        y = head_w.double() @ out[:, 0, :].t() + head_b.double().view(cout, 1)
    config = {"num_layers": layers, "input_size": input_size, "hidden_size": hidden, "in_channels": input_size,
              "out_channels": cout}
    return "LSTM", config, weights, x, y


def cases(generator):
    return {
        "linear_short_bias": linear_case(generator, 24, True, NUM_FRAMES),
        "linear_short_no_bias": linear_case(generator, 17, False, NUM_FRAMES),
        "linear_long_bias": linear_case(generator, 600, True, 900),
        "linear_long_no_bias": linear_case(generator, 300, False, 500),
        "convnet_plain": convnet_case(generator, 3, [1, 2, 4], False, "Tanh", 1, 1, 1),
        "convnet_batchnorm": convnet_case(generator, 4, [1, 2, 8], True, "ReLU", 1, 1, 1),
        "convnet_grouped": convnet_case(generator, 4, [1, 3], True, "LeakyReLU", 2, 2, 2),
        "convnet_depthwise": convnet_case(generator, 2, [2, 1], False, "Sigmoid", 2, 2, 3),
        "lstm_one_layer": lstm_case(generator, 1, 1, 4, 1),
        "lstm_two_layers": lstm_case(generator, 2, 1, 3, 1),
        "lstm_wide_multi_output": lstm_case(generator, 1, 2, 8, 3),
        "lstm_two_layers_two_outputs": lstm_case(generator, 2, 1, 6, 2),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: other_models_reference.py OUTPUT_DIRECTORY")
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    generator = torch.Generator().manual_seed(SEED)
    for name, (architecture, config, weights, x, y) in cases(generator).items():
        doc = {"version": "0.7.0", "architecture": architecture, "config": config, "sample_rate": 48000,
               "weights": weights}
        doc["reference_input"] = [[float(v) for v in row] for row in x]
        doc["reference_output"] = [[round(float(v), 12) for v in row] for row in y]
        doc["generator"] = {"tool": "tools/reference/other_models_reference.py", "seed": SEED,
                            "torch": torch.__version__}
        with open(os.path.join(directory, name + ".nam"), "w") as f:
            json.dump(doc, f, separators=(",", ":"))
        print(name, architecture, len(weights), "weights")


if __name__ == "__main__":
    main()
