#pragma once

// Feature-wise linear modulation: a signal of T channels is multiplied element by element
// by a scale (and optionally offset by a shift) that a 1x1 convolution computes frame by
// frame from the conditioning signal.
//
//   condition (cs x n) --Conv1x1--> S (T or 2T x n)
//   output(i, t) = x(i, t) * S(i, t) [+ S(T + i, t) with shift]

#include <vector>

#include <Eigen/Dense>

#include "nam/conv1x1.h"

namespace nam
{

class FiLM
{
public:
  using ConstView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
  using View = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

  /// Throws (from the convolution) when groups do not divide the channel counts.
  FiLM(int condition_size, int channels, bool shift, int groups);

  /// Sizes the convolution and the output for blocks of up to maxBufferSize frames. Allocates.
  void SetMaxBufferSize(int maxBufferSize);
  /// Consumes the convolution's weights, then its biases.
  void set_weights_(std::vector<float>::iterator& weights);
  long get_num_weights() const { return _conv.get_num_weights(); }

  /// Writes the modulated first num_frames columns of input into GetOutput(). Audio thread.
  void Process(const ConstView& input, const Eigen::MatrixXf& condition, int num_frames);
  /// Modulates signal in place (it may be a block with an outer stride). Audio thread.
  void Process_(View signal, const Eigen::MatrixXf& condition, int num_frames);

  const Eigen::MatrixXf& GetOutput() const { return _output; }
  int get_channels() const { return _channels; }
  bool has_shift() const { return _shift; }

private:
  Conv1x1 _conv;
  Eigen::MatrixXf _output; // T x max frames
  int _channels;
  bool _shift;
};

} // namespace nam
