#!/usr/bin/python3
"""Writes the convolution reference fixture used by the runtime's unit tests.

Every case draws float32 inputs and weights from a fixed seed, computes PyTorch's own
conv1d (causal: the input is left-padded with dilation * (kernel_size - 1) zeros) in
float64, and stores the weights flattened in the runtime's model-file order:

  general and grouped: for each output channel (group-major), for each input channel of
  its group, for each tap: weight; then the bias values.
  depthwise (in = out = groups): for each channel, for each tap: weight; then the bias.

Both orders are exactly the row-major flattening of PyTorch's (out, in / groups, kernel)
weight tensor, which this script asserts against an explicit loop.

Run by hand with Debian's python3 and python3-torch:
    /usr/bin/python3 tools/reference/conv_reference.py tests/fixtures/nam/conv_reference.json
"""

import json
import sys

import torch

SEED = 20240611
NUM_FRAMES = 40

# name, kind, in, out, kernel, dilation, groups, bias
CASES = [
    ("dilated_bias", "conv1d", 2, 3, 3, 2, 1, True),
    ("dilated_no_bias", "conv1d", 3, 2, 2, 4, 1, False),
    ("grouped_6_to_4", "conv1d", 6, 4, 2, 1, 2, True),
    ("depthwise_no_bias", "conv1d", 4, 4, 3, 3, 4, False),
    ("depthwise_bias", "conv1d", 4, 4, 2, 5, 4, True),
    ("conv1x1_grouped_bias", "conv1x1", 4, 6, 1, 1, 2, True),
    ("conv1x1_general_no_bias", "conv1x1", 3, 5, 1, 1, 1, False),
    ("conv1x1_depthwise", "conv1x1", 3, 3, 1, 1, 3, True),
]


def flatten_in_file_order(weight, bias):
    """Explicit loops of the documented order, checked against the tensor flattening."""
    out_channels, in_per_group, kernel = weight.shape
    flat = []
    for o in range(out_channels):  # output channels are numbered group by group
        for i in range(in_per_group):
            for k in range(kernel):
                flat.append(float(weight[o, i, k]))
    assert flat == [float(v) for v in weight.flatten()]
    if bias is not None:
        flat.extend(float(v) for v in bias)
    return flat


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/nam/conv_reference.json"
    generator = torch.Generator().manual_seed(SEED)
    cases = []
    for name, kind, cin, cout, kernel, dilation, groups, has_bias in CASES:
        x = torch.randn(cin, NUM_FRAMES, generator=generator, dtype=torch.float32)
        w = torch.randn(cout, cin // groups, kernel, generator=generator, dtype=torch.float32) * 0.5
        b = torch.randn(cout, generator=generator, dtype=torch.float32) if has_bias else None
        padded = torch.nn.functional.pad(x.double(), ((kernel - 1) * dilation, 0))
        y = torch.nn.functional.conv1d(padded.unsqueeze(0), w.double(), None if b is None else b.double(),
                                       dilation=dilation, groups=groups).squeeze(0)
        assert y.shape == (cout, NUM_FRAMES)
        cases.append({
            "name": name,
            "kind": kind,
            "in_channels": cin,
            "out_channels": cout,
            "kernel_size": kernel,
            "dilation": dilation,
            "groups": groups,
            "bias": has_bias,
            "input": [[float(v) for v in row] for row in x],
            "weights": flatten_in_file_order(w, b),
            "output": [[round(float(v), 10) for v in row] for row in y],
        })
    header = {"generator": "tools/reference/conv_reference.py", "seed": SEED, "torch": torch.__version__}
    with open(path, "w") as f:
        # One case per line keeps the fixture small and its diffs readable.
        f.write(json.dumps(header)[:-1] + ', "cases": [\n')
        f.write(",\n".join(json.dumps(case) for case in cases))
        f.write("\n]}\n")


if __name__ == "__main__":
    main()
