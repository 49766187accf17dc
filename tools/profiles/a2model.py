"""The A2 WaveNet in PyTorch, and its flat weight list.

Shape (fixed for every shipped profile): one layer array, C = 3 residual
channels with an equal bottleneck, 23 dilated causal layers, leaky ReLU with
slope 0.01, no gating, no FiLM, a 1x1 residual mix per layer, no head 1x1, and
a 16-tap head from the summed activations to one output, scaled by head_scale.

One layer, with x the model input and s the layer input (C channels):

    z = conv_d(s) + bias + mixin * x        (K taps, dilation d, C -> C)
    a = leaky_relu(z, 0.01)
    head_sum += a
    s_next = s + W1 a + b1                  (1x1, C -> C)

and y = head_scale * (head_conv_16(head_sum) + head_bias).

The network is evaluated "valid": every dilated layer shortens the signal by
its span d * (K - 1), the head by 15, so an input of L samples gives
L - RECEPTIVE_HISTORY outputs and output j belongs to input sample
j + RECEPTIVE_HISTORY.  Prepending RECEPTIVE_HISTORY zeros reproduces a
streaming run that starts from silent history.

Flat weight order (what the .nam file stores; 1871 values for C = 3):

    rechannel 1x1        C            (for each output o)
    per layer:
      dilated conv       C*C*K        (for each output o, each input i, each tap k oldest->newest)
      conv bias          C
      mix-in 1x1         C            (no bias)
      layer 1x1          C*C          (for each output o, each input i)
      layer 1x1 bias     C
    head conv            C*16         (for each input c, each tap k oldest->newest)
    head bias            1
    head_scale           1            (last value)

PyTorch's Conv1d weight tensor is (out, in, taps) with tap 0 applied to the
oldest sample of a causal window, so a C-order flatten of each tensor gives
exactly this order.
"""

import torch
import torch.nn as nn
import torch.nn.functional as F

CHANNELS = 3
KERNEL_SIZES = [6] * 14 + [15, 15] + [6] * 7
DILATIONS = [1, 3, 7, 17, 41, 101, 239] * 2 + [1, 13] + [1, 3, 7, 17, 41, 101, 239]
HEAD_TAPS = 16
LEAK = 0.01
LAYER_SPANS = [d * (k - 1) for k, d in zip(KERNEL_SIZES, DILATIONS)]
# Past samples one output depends on: sum of layer spans (6331) plus head taps - 1.
RECEPTIVE_HISTORY = sum(LAYER_SPANS) + HEAD_TAPS - 1
SAMPLE_RATE = 48000

assert len(KERNEL_SIZES) == 23 and len(DILATIONS) == 23
assert sum(LAYER_SPANS) == 6331 and RECEPTIVE_HISTORY == 6346


def weight_count(channels=CHANNELS):
    c = channels
    per_layer = sum(c * c * k + c + c + c * c + c for k in KERNEL_SIZES)
    return c + per_layer + c * HEAD_TAPS + 1 + 1


class A2Layer(nn.Module):
    def __init__(self, channels, kernel_size, dilation):
        super().__init__()
        self.conv = nn.Conv1d(channels, channels, kernel_size, dilation=dilation, bias=True)
        self.mixin = nn.Conv1d(1, channels, 1, bias=False)
        self.layer1x1 = nn.Conv1d(channels, channels, 1, bias=True)
        self.span = dilation * (kernel_size - 1)


class A2Model(nn.Module):
    def __init__(self, head_scale, channels=CHANNELS):
        super().__init__()
        self.channels = channels
        self.rechannel = nn.Conv1d(1, channels, 1, bias=False)
        self.layers = nn.ModuleList(
            A2Layer(channels, k, d) for k, d in zip(KERNEL_SIZES, DILATIONS))
        self.head = nn.Conv1d(channels, 1, HEAD_TAPS, bias=True)
        # Fixed per profile, not trained: the network learns its gain around it.
        self.register_buffer("head_scale", torch.tensor(float(head_scale), dtype=torch.float32))

    def head_input(self, x):
        """Summed layer activations, (B, C, L - 6331), for an input (B, 1, L)."""
        s = self.rechannel(x)
        head_sum = None
        for layer in self.layers:
            z = layer.conv(s)
            n = z.shape[-1]
            z = z + layer.mixin(x[..., -n:])
            a = F.leaky_relu(z, LEAK)
            head_sum = a if head_sum is None else head_sum[..., -n:] + a
            s = s[..., -n:] + layer.layer1x1(a)
        return head_sum

    def forward(self, x):
        """(B, 1, L) -> (B, 1, L - RECEPTIVE_HISTORY)."""
        return self.head_scale * self.head(self.head_input(x))

    def forward_cleared(self, x):
        """(B, 1, N) -> (B, 1, N) as a streaming run whose histories were all just cleared.

        A freshly sized runtime model holds zeros in every layer's history,
        not the network's response to silence (the biases make that non-zero),
        so each layer input is zero-padded here instead of the model input.
        After a pre-warm of silence the runtime matches forward() on an input
        with RECEPTIVE_HISTORY zeros prepended instead.
        """
        s = self.rechannel(x)
        head_sum = torch.zeros_like(s)
        for layer in self.layers:
            z = layer.conv(F.pad(s, (layer.span, 0))) + layer.mixin(x)
            a = F.leaky_relu(z, LEAK)
            head_sum = head_sum + a
            s = s + layer.layer1x1(a)
        return self.head_scale * self.head(F.pad(head_sum, (HEAD_TAPS - 1, 0)))

    # --- flat weight list -------------------------------------------------

    def flat_tensors(self):
        """The trainable tensors in file order (head_scale excluded)."""
        out = [self.rechannel.weight]
        for layer in self.layers:
            out += [layer.conv.weight, layer.conv.bias, layer.mixin.weight,
                    layer.layer1x1.weight, layer.layer1x1.bias]
        out += [self.head.weight, self.head.bias]
        return out

    def export_weights(self):
        """Flat list of float32 values in file order, head_scale last."""
        with torch.no_grad():
            parts = [t.detach().reshape(-1).to(torch.float32) for t in self.flat_tensors()]
            parts.append(self.head_scale.reshape(1))
            flat = torch.cat(parts)
        values = flat.tolist()
        assert len(values) == weight_count(self.channels)
        return values

    def import_weights(self, values):
        """Inverse of export_weights; head_scale is taken from the last value."""
        if len(values) != weight_count(self.channels):
            raise ValueError("expected %d weights, got %d" % (weight_count(self.channels), len(values)))
        flat = torch.tensor(values, dtype=torch.float32)
        pos = 0
        with torch.no_grad():
            for t in self.flat_tensors():
                n = t.numel()
                t.copy_(flat[pos:pos + n].reshape(t.shape))
                pos += n
            self.head_scale.fill_(float(flat[pos]))
            pos += 1
        assert pos == len(values)
