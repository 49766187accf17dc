#include "nam/ring_buffer.h"

namespace nam
{

void RingBuffer::Reset(int channels, int maxBufferSize)
{
  _max_buffer_size = maxBufferSize;
  _storage.setZero(channels, 2 * _max_lookback + maxBufferSize);
  _write_pos = _max_lookback;
}

void RingBuffer::Write(const Eigen::MatrixXf& input, int num_frames)
{
  if (NeedsRewind(num_frames))
    Rewind();
  _storage.middleCols(_write_pos, num_frames) = input.leftCols(num_frames);
}

void RingBuffer::Rewind()
{
  // The source starts at write position - L >= L (a rewind only happens past 2L), so the
  // two ranges do not overlap.
  if (_max_lookback > 0)
    _storage.leftCols(_max_lookback) = _storage.middleCols(_write_pos - _max_lookback, _max_lookback);
  _write_pos = _max_lookback;
}

} // namespace nam
