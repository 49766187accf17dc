/*
 * Implements a causal dilated convolution whose taps are stored either as full block-diagonal out
 * x in matrices or, when in, out and groups are equal, as per-channel vectors. Calls must go in
 * order: set_size_ validates the shape and allocates zeroed storage, set_weights_ fills it from
 * the flat weight list, and SetMaxBufferSize sizes the ring-buffer history and output. Process
 * then writes each block into the ring buffer, sums one product per tap over delayed reads, adds
 * the bias and advances the buffer. process_ runs the same sum over a caller's matrix that already
 * holds the history.
 */
#include "nam/conv1d.h"

#include "nam/channel_groups.h"

namespace nam
{

Conv1D::Conv1D(int in_channels, int out_channels, int kernel_size, int bias, int dilation, int groups)
{
  // Any nonzero int enables the bias.
  set_size_(in_channels, out_channels, kernel_size, bias != 0, dilation, groups);
}

void Conv1D::set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation, int groups)
{
  check_channel_groups(in_channels, out_channels, groups);
  // A kernel of no taps or a dilation below 1 would read outside the history.
  if (kernel_size < 1 || dilation < 1)
    throw std::runtime_error("kernel_size (" + std::to_string(kernel_size) + ") and dilation ("
                             + std::to_string(dilation) + ") must be at least 1");

  _num_groups = groups;
  _dilation = dilation;
  // For example in = out = groups = 8 is depthwise; in = out = 8 with groups = 4 stays general
  // with a block-diagonal matrix.
  _is_depthwise = in_channels == out_channels && in_channels == groups;
  _channels_depthwise = _is_depthwise ? in_channels : 0;

  const size_t taps = static_cast<size_t>(kernel_size);
  if (_is_depthwise)
  {
    _weight.clear();
    // One vector of in_channels weights per tap.
    _weight_depthwise.assign(taps, Eigen::VectorXf::Zero(in_channels));
  }
  else
  {
    _weight_depthwise.clear();
    _weight.assign(taps, Eigen::MatrixXf::Zero(out_channels, in_channels));
  }
  // Without a bias the vector is empty, which has_bias, the weight count and the bias loops all
  // rely on.
  if (do_bias)
    _bias.setZero(out_channels);
  else
    _bias.resize(0);
}

void Conv1D::set_weights_(std::vector<float>::iterator& weights)
{
  const long taps = get_kernel_size();
  if (_is_depthwise)
  {
    // The channel loop is outer and the tap loop inner, matching the layout in conv1d.h.
    for (long c = 0; c < _channels_depthwise; ++c)
      for (long k = 0; k < taps; ++k)
        _weight_depthwise[static_cast<size_t>(k)](c) = *(weights++);
  }
  else if (taps > 0)
  {
    // For example out 8, in 4, 2 groups: opg 4 and ipg 2, so each tap gets two 4x2 blocks and the
    // off-group entries stay zero.
    const long outPerGroup = _weight[0].rows() / _num_groups;
    const long inPerGroup = _weight[0].cols() / _num_groups;
    for (long g = 0; g < _num_groups; ++g)
      for (long o = 0; o < outPerGroup; ++o)
        for (long i = 0; i < inPerGroup; ++i)
          for (long k = 0; k < taps; ++k)
            _weight[static_cast<size_t>(k)](g * outPerGroup + o, g * inPerGroup + i) = *(weights++);
  }
  // The bias values follow all the kernel weights.
  for (long o = 0; o < _bias.size(); ++o)
    _bias(o) = *(weights++);
}

void Conv1D::set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation, bool do_bias,
                                   int groups, std::vector<float>::iterator& weights)
{
  set_size_(in_channels, out_channels, kernel_size, do_bias, dilation, groups);
  set_weights_(weights);
}

void Conv1D::SetMaxBufferSize(int maxBufferSize)
{
  _max_buffer_size = maxBufferSize;
  // The lookback reaches the oldest tap: dilation 4 with 3 taps needs 8 frames of history.
  _input_buffer.SetMaxLookback(static_cast<long>(_dilation) * (get_kernel_size() - 1));
  _input_buffer.Reset(static_cast<int>(get_in_channels()), maxBufferSize);
  _output.setZero(get_out_channels(), maxBufferSize);
}

void Conv1D::Process(const Eigen::MatrixXf& input, int num_frames)
{
  _input_buffer.Write(input, num_frames);

  auto output = _output.leftCols(num_frames);
  output.setZero();
  // Tap k reads dilation * (K - 1 - k) frames back. With K = 3 and d = 4, tap 0 reads 8 back, tap
  // 1 reads 4 back and tap 2 reads the current frame.
  const long taps = get_kernel_size();
  for (long k = 0; k < taps; ++k)
  {
    const auto history = _input_buffer.Read(num_frames, _dilation * (taps - 1 - k));
    if (_is_depthwise)
      output.noalias() += _weight_depthwise[static_cast<size_t>(k)].asDiagonal() * history;
    else
      output.noalias() += _weight[static_cast<size_t>(k)] * history;
  }
  if (_bias.size() > 0)
    output.colwise() += _bias;

  // The buffer advances only after all taps have read, so every read shares the same base
  // position.
  _input_buffer.Advance(num_frames);
}

void Conv1D::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, long i_start, long ncols,
                      long j_start) const
{
  auto result = output.middleCols(j_start, ncols);
  const long taps = get_kernel_size();
  for (long k = 0; k < taps; ++k)
  {
    // i_start must be at least dilation * (K - 1), or tap 0 would read before column 0.
    const auto source = input.middleCols(i_start - _dilation * (taps - 1 - k), ncols);
    if (_is_depthwise)
    {
      // The first tap assigns instead of adding, so the output columns need no clearing
      // beforehand.
      if (k == 0)
        result.noalias() = _weight_depthwise[static_cast<size_t>(k)].asDiagonal() * source;
      else
        result.noalias() += _weight_depthwise[static_cast<size_t>(k)].asDiagonal() * source;
    }
    else
    {
      if (k == 0)
        result.noalias() = _weight[static_cast<size_t>(k)] * source;
      else
        result.noalias() += _weight[static_cast<size_t>(k)] * source;
    }
  }
  if (_bias.size() > 0)
    result.colwise() += _bias;
}

long Conv1D::get_in_channels() const
{
  if (_is_depthwise)
    return _channels_depthwise;
  // With no taps (default-constructed) the count is 0.
  return _weight.empty() ? 0 : _weight[0].cols();
}

long Conv1D::get_out_channels() const
{
  if (_is_depthwise)
    return _channels_depthwise;
  return _weight.empty() ? 0 : _weight[0].rows();
}

long Conv1D::get_kernel_size() const
{
  return static_cast<long>(_is_depthwise ? _weight_depthwise.size() : _weight.size());
}

long Conv1D::get_num_weights() const
{
  const long taps = get_kernel_size();
  if (_is_depthwise)
    return _bias.size() + _channels_depthwise * taps;
  // Only the diagonal blocks come from the weight list, hence the division. With 2 taps, out 8, in
  // 4, 2 groups and a bias: 2 * 8 * 4 / 2 + 8 = 40.
  return _bias.size() + taps * get_out_channels() * get_in_channels() / _num_groups;
}

} // namespace nam
