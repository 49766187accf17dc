#pragma once

// Column history of a multichannel stream, one column per frame. Readers look back up to
// max lookback frames from the block just written.
//
//   storage: [ lookback | ............ room for blocks ............ | lookback ]
//            0          ^ write position after Reset / a rewind       2L + maxBufferSize
//
// When a block would run past the end, the L most recent columns are copied to the front
// (at most once per block), so every read is one contiguous block and no index wraps.

#include <cstdint>

#include <Eigen/Dense>

namespace nam
{

class RingBuffer
{
public:
  /// Largest delay in frames that readers will ask for; set before Reset.
  void SetMaxLookback(long maxLookback) { _max_lookback = maxLookback; }
  long GetMaxLookback() const { return _max_lookback; }

  /// Sizes the storage for blocks of up to maxBufferSize frames and fills it with silence.
  /// Allocates: not on the audio thread.
  void Reset(int channels, int maxBufferSize);
  /// Stores the first num_frames columns at the write position (rewinding first when they
  /// would not fit); does not advance. num_frames <= the Reset block size.
  void Write(const Eigen::MatrixXf& input, int num_frames);
  bool NeedsRewind(int num_frames) const { return _write_pos + num_frames > _storage.cols(); }
  void Rewind();
  /// View of num_frames columns starting lookback frames before the write position.
  Eigen::Block<Eigen::MatrixXf, -1, -1, true> Read(int num_frames, long lookback)
  {
    return _storage.middleCols(_write_pos - lookback, num_frames);
  }
  void Advance(int num_frames) { _write_pos += num_frames; }

  long GetStorageSize() const { return _storage.cols(); }
  long GetWritePosition() const { return _write_pos; }
  int GetMaxBufferSize() const { return _max_buffer_size; }

private:
  Eigen::MatrixXf _storage;
  int64_t _write_pos = 0;
  int64_t _max_lookback = 0;
  int32_t _max_buffer_size = 0;
};

} // namespace nam
