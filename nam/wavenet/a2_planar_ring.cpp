/*
 * Sizes each channel's ring and mirrored tail, and works out which frames of a block must be
 * copied between the front and the tail.
 */
#include "nam/wavenet/a2_planar_ring.h"

#include <algorithm>
#include <cstdint>

namespace nam
{
namespace wavenet
{
namespace a2_fast
{

void PlanarRing::size(int channels, int maxFrames, int span)
{
  constexpr long kAlignFloats = 16; // 64 bytes
  constexpr long kPad = kernels::kA2MaxStepFrames;
  mTail = maxFrames + kernels::kA2MaxOverhang;
  mCapacity = 1;
  // Capacity is the smallest power of two holding a block plus overhang plus span, and twice the
  // tail. For example, maxFrames 512 and span 1195 give 2048 while the overhang stays under 342.
  while (mCapacity < maxFrames + span + kernels::kA2MaxOverhang || mCapacity < 2 * mTail)
    mCapacity *= 2;
  mMask = mCapacity - 1;
  mStride = (kPad + mCapacity + mTail + kPad + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
  // A fresh vector, not a resize: a ring sized smaller than before gives the memory back.
  std::vector<float>(static_cast<size_t>(mStride * channels + kAlignFloats), 0.0f).swap(mStorage);
  const auto address = reinterpret_cast<std::uintptr_t>(mStorage.data());
  // Skips to the next 64-byte boundary, then past the front pad.
  mOffset = static_cast<size_t>((-address & 63u) / sizeof(float) + kPad);
  mWrite = 0;
}

kernels::A2Mirror PlanarRing::mirrorFor(long written) const
{
  kernels::A2Mirror mirror;
  if (mWrite < mTail)
  {
    mirror.offset = mCapacity;
    mirror.from = 0;
    mirror.to = static_cast<int>(std::min(mWrite + written, mTail) - mWrite);
  }
  else if (mWrite + written > mCapacity)
  {
    // Frames past the capacity went into the tail and are copied to the front. For example,
    // capacity 2048, write 2000 and written 64 copy frames 48 to 63.
    mirror.offset = -mCapacity;
    mirror.from = static_cast<int>(mCapacity - mWrite);
    mirror.to = static_cast<int>(written);
  }
  return mirror;
}

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
