#pragma once

// The history of one signal of the A2 model (a layer's input, or the head's input): C
// channels, each its own power-of-two ring followed by a mirrored tail, so that any window
// of up to maxFrames + kA2MaxOverhang frames starting inside the ring is one contiguous run.
//
//   channel c, at data() + c * stride():
//   [ pad | frame 0 | frame 1 | ... | frame cap-1 | copy of frames 0 .. tail-1 | pad ]
//           tail = maxFrames + kA2MaxOverhang, pad = kA2MaxStepFrames
//
// A block of n frames is written at write() .. write() + m - 1 (m = n rounded up to whole
// vectors, m <= tail), straight into the tail where it runs past the capacity. The kernel
// that writes it also writes the copy that keeps front and tail equal (mirrorFor(m)), then
// advance(n) moves the write index on. The m - n frames past the block are scratch: the
// capacity leaves room for them (cap >= maxFrames + span + kA2MaxOverhang) so they never
// overwrite history a tap still reads, and the next block overwrites them before any tap
// reads them. The pads take the whole-step overshoot of those copies.
//
// The capacity is also at least twice the tail, so a block never needs a copy both ways
// (into the tail and, having run past the capacity, to the front).
//
// Channel runs start on 64-byte boundaries and the write index starts at 0, so with block
// sizes that are multiples of 16 every write is aligned.

#include <cstddef>
#include <vector>

#include "kernels/a2_kernels.h"

namespace nam
{
namespace wavenet
{
namespace a2_fast
{

class PlanarRing
{
public:
  /// Sizes for blocks of up to maxFrames frames and taps up to `span` frames back, and
  /// clears the history. Allocates; loader thread or prepareToPlay.
  void size(int channels, int maxFrames, int span);

  float* data() { return mStorage.data() + mOffset; }
  const float* data() const { return mStorage.data() + mOffset; }
  /// Floats from one channel's run to the next (a multiple of 16).
  long stride() const { return mStride; }
  /// Where the current block's first frame goes: 0 .. capacity - 1.
  long write() const { return mWrite; }
  /// Index of the frame lookBack frames before the current block's first (0 <= lookBack <= span).
  long tapStart(long lookBack) const { return (mWrite - lookBack) & mMask; }

  /// The copy to make while frames write() .. write() + written - 1 are stored (written <=
  /// the tail length): what lands at the front is repeated in the tail, what runs past the
  /// capacity is repeated at the front.
  kernels::A2Mirror mirrorFor(long written) const;
  /// Moves the write index on by a block of n frames. Audio thread.
  void advance(long n) { mWrite = (mWrite + n) & mMask; }

private:
  std::vector<float> mStorage;
  size_t mOffset = 0; // floats from mStorage.data() to channel 0's frame 0
  long mStride = 0;
  long mCapacity = 0;
  long mMask = 0;
  long mTail = 0;
  long mWrite = 0;
};

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
