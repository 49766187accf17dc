#pragma once

// Per-frame linear map (a 1x1 convolution): output column = W * input column + bias,
// optionally grouped (block-diagonal W) or depthwise (in = out = groups: one weight per
// channel, applied as a diagonal product).
//
// Weight layout in the flat model weight list (G groups, opg = out/G, ipg = in/G):
//   general:   for g, for o < opg, for i < ipg:  W(g*opg + o, g*ipg + i)
//   depthwise: one weight per channel
//   then out_channels bias values when bias is used.

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace nam
{

class Conv1x1
{
public:
  Conv1x1() = default;
  /// Throws std::runtime_error for channel counts not divisible by groups, groups below 1,
  /// or negative channel counts.
  Conv1x1(int in_channels, int out_channels, bool bias, int groups = 1);

  void set_weights_(std::vector<float>::iterator& weights);
  /// Sizes the output for blocks of up to maxBufferSize frames. Allocates.
  void SetMaxBufferSize(int maxBufferSize);

  /// Allocates its result: not for the audio path.
  Eigen::MatrixXf process(const Eigen::MatrixXf& input, int num_frames) const;
  /// Writes GetOutput().leftCols(num_frames). Audio thread, no allocation.
  void process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames);

  const Eigen::MatrixXf& GetOutput() const { return _output; }
  Eigen::MatrixXf& GetOutput() { return _output; }

  long get_in_channels() const { return _is_depthwise ? _channels_depthwise : _weight.cols(); }
  long get_out_channels() const { return _is_depthwise ? _channels_depthwise : _weight.rows(); }
  long get_num_weights() const;
  bool is_depthwise() const { return _is_depthwise; }
  /// The out x in matrix (general form; grouped ones block-diagonal).
  const Eigen::MatrixXf& get_weight() const { return _weight; }
  /// The bias (out_channels values when bias is used, else empty).
  const Eigen::VectorXf& get_bias() const { return _bias; }

private:
  Eigen::MatrixXf _weight;
  Eigen::VectorXf _weight_depthwise;
  bool _is_depthwise = false;
  int32_t _channels_depthwise = 0;
  Eigen::VectorXf _bias;
  int32_t _num_groups = 1;
  Eigen::MatrixXf _output;
  bool _do_bias = false;
};

} // namespace nam
