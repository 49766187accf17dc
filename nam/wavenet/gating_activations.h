#pragma once

// The two-headed activations of gated and blended WaveNet layers: a signal of 2C channels
// becomes C channels. Both work one frame (column) at a time through scratch vectors, so the
// output may be the top C rows of the input.
//
//   gated:   out = act(in[0..C)) * gate(in[C..2C))
//   blended: out = alpha * act(in[0..C)) + (1 - alpha) * in[0..C),  alpha = blend(in[C..2C))

#include <memory>

#include <Eigen/Dense>

#include "nam/activations.h"

namespace nam
{
namespace gating_activations
{

using ConstView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
using View = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

class GatingActivation
{
public:
  /// Throws std::invalid_argument when channels <= 0.
  GatingActivation(std::shared_ptr<activations::Activation> input_activation,
                   std::shared_ptr<activations::Activation> gating_activation, int channels);
  /// input: 2C x n, output: C x n (may alias the top rows of input). Audio thread, no
  /// allocation.
  void apply(const ConstView& input, View output);

private:
  std::shared_ptr<activations::Activation> _input_activation;
  std::shared_ptr<activations::Activation> _gating_activation;
  int _channels;
  Eigen::VectorXf _activated;
  Eigen::VectorXf _gate;
};

class BlendingActivation
{
public:
  /// Throws std::invalid_argument when channels <= 0 (an empty blend has no meaning).
  BlendingActivation(std::shared_ptr<activations::Activation> input_activation,
                     std::shared_ptr<activations::Activation> blending_activation, int channels);
  /// input: 2C x n, output: C x n (may alias the top rows of input). Audio thread, no
  /// allocation.
  void apply(const ConstView& input, View output);

private:
  std::shared_ptr<activations::Activation> _input_activation;
  std::shared_ptr<activations::Activation> _blending_activation;
  int _channels;
  Eigen::VectorXf _raw;
  Eigen::VectorXf _activated;
  Eigen::VectorXf _alpha;
};

} // namespace gating_activations
} // namespace nam
