/*
 * Implements the modulation declared in the header: the constructor sizes the 1x1 convolution for
 * T scale rows, plus T shift rows when shift is on. SetMaxBufferSize must run before either
 * Process, and Process_ runs Process, then copies the result back.
 */
#include "nam/wavenet/film.h"

namespace nam
{

FiLM::FiLM(int condition_size, int channels, bool shift, int groups)
: _conv(condition_size, shift ? 2 * channels : channels, true, groups)
, _channels(channels)
, _shift(shift)
{
}

void FiLM::SetMaxBufferSize(int maxBufferSize)
{
  _conv.SetMaxBufferSize(maxBufferSize);
  // Process writes only the first num_frames columns of this T x maxBufferSize matrix, so
  // num_frames must not exceed the size given here.
  _output.setZero(_channels, maxBufferSize);
}

void FiLM::set_weights_(std::vector<float>::iterator& weights)
{
  _conv.set_weights_(weights);
}

void FiLM::Process(const ConstView& input, const Eigen::MatrixXf& condition, int num_frames)
{
  _conv.process_(condition, num_frames);
  const auto scaleShift = _conv.GetOutput().leftCols(num_frames);
  auto output = _output.leftCols(num_frames);
  output = input.leftCols(num_frames).cwiseProduct(scaleShift.topRows(_channels));
  if (_shift)
    output += scaleShift.bottomRows(_channels);
}

void FiLM::Process_(View signal, const Eigen::MatrixXf& condition, int num_frames)
{
  Process(signal, condition, num_frames);
  signal.leftCols(num_frames) = _output.leftCols(num_frames);
}

} // namespace nam
