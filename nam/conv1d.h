#pragma once

// Causal, dilated, optionally grouped 1-D convolution over a stream of multichannel frames
// (rows = channels, columns = frames). Tap k of K meets the frame dilation * (K - 1 - k)
// frames back, so the last tap sees the current frame.
//
// Weight layout in the flat model weight list (G groups, opg = out/G, ipg = in/G):
//   general:   for g, for o < opg, for i < ipg, for k < K:  W[k](g*opg + o, g*ipg + i)
//   depthwise: for c, for k < K:                            w[k](c)        (in = out = G)
//   then out_channels bias values when the convolution has a bias.
// Grouped weights are stored as full out x in matrices whose off-group blocks stay zero:
//
//       in:  g0  g1
//   out g0 [ W0  0 ]
//       g1 [ 0  W1 ]

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "nam/ring_buffer.h"

namespace nam
{

class Conv1D
{
public:
  Conv1D() = default;
  /// bias != 0 adds a bias. Throws std::runtime_error for channel counts not divisible by
  /// groups, groups below 1, kernel size or dilation below 1, or negative channel counts.
  Conv1D(int in_channels, int out_channels, int kernel_size, int bias, int dilation, int groups = 1);

  void set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups = 1);
  /// Consumes get_num_weights() floats in the layout above and advances the iterator.
  void set_weights_(std::vector<float>::iterator& weights);
  void set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                             int groups, std::vector<float>::iterator& weights);

  /// Sizes the history and output for blocks of up to maxBufferSize frames and clears the
  /// history to silence. Allocates; call before the first Process.
  void SetMaxBufferSize(int maxBufferSize);
  /// Convolves the first num_frames columns of input (num_frames <= max buffer size) with
  /// the history; the result is in GetOutput().leftCols(num_frames). Audio thread, no
  /// allocation.
  void Process(const Eigen::MatrixXf& input, int num_frames);
  /// The same convolution without the ring buffer: output columns j_start.. j_start + ncols
  /// from input columns starting at i_start, which needs dilation * (K - 1) columns of
  /// history before it.
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long ncols,
                long j_start) const;

  const Eigen::MatrixXf& GetOutput() const { return _output; }
  Eigen::MatrixXf& GetOutput() { return _output; }

  long get_in_channels() const;
  long get_out_channels() const;
  long get_kernel_size() const;
  long get_num_weights() const;
  int get_dilation() const { return _dilation; }
  int get_groups() const { return _num_groups; }
  bool has_bias() const { return _bias.size() > 0; }
  bool is_depthwise() const { return _is_depthwise; }
  /// Tap k's out x in matrix (general form; grouped ones block-diagonal).
  const Eigen::MatrixXf& get_weight(long k) const { return _weight[static_cast<size_t>(k)]; }
  /// The bias, empty without one.
  const Eigen::VectorXf& get_bias() const { return _bias; }

private:
  std::vector<Eigen::MatrixXf> _weight;
  std::vector<Eigen::VectorXf> _weight_depthwise;
  bool _is_depthwise = false;
  int32_t _channels_depthwise = 0;
  Eigen::VectorXf _bias;
  int32_t _dilation = 1;
  int32_t _num_groups = 1;
  RingBuffer _input_buffer;
  Eigen::MatrixXf _output;
  int32_t _max_buffer_size = 0;
};

} // namespace nam
