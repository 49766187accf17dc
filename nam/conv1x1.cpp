/*
 * Implements a per-frame channel mix stored either as one block-diagonal out x in matrix or, when
 * in, out and groups are equal, as a per-channel vector. The constructor validates and zeroes the
 * storage, set_weights_ fills it from the flat list, and SetMaxBufferSize sizes the output that
 * process_ writes. process returns a freshly allocated result instead.
 */
#include "nam/conv1x1.h"

#include "nam/channel_groups.h"

namespace nam
{

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias, int groups)
{
  check_channel_groups(in_channels, out_channels, groups);
  _num_groups = groups;
  _do_bias = bias;
  _is_depthwise = in_channels == out_channels && in_channels == groups;
  if (_is_depthwise)
  {
    _channels_depthwise = in_channels;
    _weight_depthwise.setZero(in_channels);
  }
  else
  {
    _weight.setZero(out_channels, in_channels);
  }
  // Without bias, _bias stays empty and _do_bias keeps it from being used.
  if (bias)
    _bias.setZero(out_channels);
}

void Conv1x1::set_weights_(std::vector<float>::iterator& weights)
{
  if (_is_depthwise)
  {
    for (long c = 0; c < _channels_depthwise; ++c)
      _weight_depthwise(c) = *(weights++);
  }
  else
  {
    const long outPerGroup = _weight.rows() / _num_groups;
    const long inPerGroup = _weight.cols() / _num_groups;
    for (long g = 0; g < _num_groups; ++g)
      for (long o = 0; o < outPerGroup; ++o)
        for (long i = 0; i < inPerGroup; ++i)
          _weight(g * outPerGroup + o, g * inPerGroup + i) = *(weights++);
  }
  if (_do_bias)
    for (long o = 0; o < _bias.size(); ++o)
      _bias(o) = *(weights++);
}

void Conv1x1::SetMaxBufferSize(int maxBufferSize)
{
  // conservativeResize keeps the existing values in the overlapping region; process_ overwrites
  // the columns it uses.
  _output.conservativeResize(get_out_channels(), maxBufferSize);
}

Eigen::MatrixXf Conv1x1::process(const Eigen::MatrixXf& input, int num_frames) const
{
  Eigen::MatrixXf result;
  if (_is_depthwise)
    result = _weight_depthwise.asDiagonal() * input.leftCols(num_frames);
  else
    result = _weight * input.leftCols(num_frames);
  if (_do_bias)
    result.colwise() += _bias;
  return result;
}

void Conv1x1::process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames)
{
  auto output = _output.leftCols(num_frames);
  if (_is_depthwise)
    output.noalias() = _weight_depthwise.asDiagonal() * input.leftCols(num_frames);
  else
    output.noalias() = _weight * input.leftCols(num_frames);
  if (_do_bias)
    output.colwise() += _bias;
}

long Conv1x1::get_num_weights() const
{
  const long bias = _do_bias ? _bias.size() : 0;
  if (_is_depthwise)
    return bias + _channels_depthwise;
  // For example 6 out, 6 in, 3 groups: 36 / 3 = 12, three 2x2 blocks.
  return bias + _weight.rows() * _weight.cols() / _num_groups;
}

} // namespace nam
