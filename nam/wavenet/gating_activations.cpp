/*
 * Turns a signal of 2C rows into C rows, one frame at a time, in two ways: by gating one half with
 * the other, or by blending. Each constructor sizes its scratch vectors to C once, so apply only
 * copies into them and never allocates. Apply reads both halves of a column into scratch before it
 * writes that column.
 */
#include "nam/wavenet/gating_activations.h"

#include <stdexcept>

namespace nam
{
namespace gating_activations
{

GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> input_activation,
                                   std::shared_ptr<activations::Activation> gating_activation, int channels)
: _input_activation(std::move(input_activation))
, _gating_activation(std::move(gating_activation))
, _channels(channels)
{
  // C must be known and positive before the scratch vectors are sized, so a zero or negative count
  // throws here and not on the audio thread.
  if (channels <= 0)
    throw std::invalid_argument("GatingActivation: number of input channels must be positive");
  _activated.setZero(channels);
  _gate.setZero(channels);
}

void GatingActivation::apply(const ConstView& input, View output)
{
  const long frames = input.cols();
  for (long t = 0; t < frames; ++t)
  {
    // Both halves are copied before anything is written, so output may alias input.
    _activated = input.col(t).head(_channels);
    _input_activation->apply(_activated.data(), _channels);
    _gate = input.col(t).segment(_channels, _channels);
    _gating_activation->apply(_gate.data(), _channels);
    output.col(t) = _activated.cwiseProduct(_gate);
  }
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> input_activation,
                                       std::shared_ptr<activations::Activation> blending_activation, int channels)
: _input_activation(std::move(input_activation))
, _blending_activation(std::move(blending_activation))
, _channels(channels)
{
  if (channels <= 0)
    throw std::invalid_argument("BlendingActivation: number of input channels must be positive");
  _raw.setZero(channels);
  _activated.setZero(channels);
  _alpha.setZero(channels);
}

void BlendingActivation::apply(const ConstView& input, View output)
{
  const long frames = input.cols();
  for (long t = 0; t < frames; ++t)
  {
    _raw = input.col(t).head(_channels);
    // The raw top half is kept apart from the activated copy because the second term of the blend
    // needs the value from before the activation.
    _activated = _raw;
    _input_activation->apply(_activated.data(), _channels);
    _alpha = input.col(t).segment(_channels, _channels);
    _blending_activation->apply(_alpha.data(), _channels);
    // With alpha 0.25, raw 2 and an activated value of 1, the output is 0.25·1 + 0.75·2 = 1.75.
    // Alpha is not clamped, so a blending activation outside [0, 1] extrapolates.
    output.col(t) = _alpha.cwiseProduct(_activated) + (1.0f - _alpha.array()).matrix().cwiseProduct(_raw);
  }
}

} // namespace gating_activations
} // namespace nam
