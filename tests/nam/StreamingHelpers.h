#pragma once

// Streaming helpers for model tests: run a model over multichannel input in blocks, and
// measure signal level.

#include <algorithm>
#include <cmath>
#include <vector>

#include "nam/dsp.h"

namespace halvorn_test
{

using Channels = std::vector<std::vector<double>>;

/// Runs `model` over `input` (one vector per input channel, equal lengths) in consecutive
/// blocks of `blockSize` frames (the last one shorter) and returns its output channels.
inline Channels runInBlocks(nam::DSP& model, const Channels& input, int blockSize)
{
  const size_t frames = input.at(0).size();
  Channels in = input;
  Channels out(static_cast<size_t>(model.NumOutputChannels()), std::vector<double>(frames, -99.0));
  std::vector<double*> inputs(in.size()), outputs(out.size());
  for (size_t position = 0; position < frames; position += static_cast<size_t>(blockSize))
  {
    const int n = static_cast<int>(std::min(frames - position, static_cast<size_t>(blockSize)));
    for (size_t c = 0; c < in.size(); ++c)
      inputs[c] = in[c].data() + position;
    for (size_t c = 0; c < out.size(); ++c)
      outputs[c] = out[c].data() + position;
    model.process(inputs.data(), outputs.data(), n);
  }
  return out;
}

inline double rms(const std::vector<double>& signal)
{
  double sum = 0.0;
  for (double v : signal)
    sum += v * v;
  return signal.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(signal.size()));
}

/// Largest |a - b| over all samples of all channels; both of one shape.
inline double maxAbsDifference(const Channels& a, const Channels& b)
{
  double worst = 0.0;
  for (size_t c = 0; c < a.size(); ++c)
    for (size_t t = 0; t < a[c].size(); ++t)
      worst = std::max(worst, std::abs(a[c][t] - b[c][t]));
  return worst;
}

} // namespace halvorn_test
