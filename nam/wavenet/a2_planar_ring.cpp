#include "nam/wavenet/a2_planar_ring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nam/kernels/a2_kernels.h"

namespace nam
{
namespace wavenet
{
namespace a2_fast
{

void PlanarRing::size(int channels, int maxFrames, int span)
{
  constexpr long kAlignFloats = 16; // 64 bytes
  const long overhang = kernels::kA2MaxOverhang;
  mChannels = channels;
  mCapacity = 1;
  while (mCapacity < maxFrames + span + overhang)
    mCapacity *= 2;
  mMask = mCapacity - 1;
  mTail = maxFrames + overhang;
  mStride = (mCapacity + mTail + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
  // A fresh vector, not a resize: a ring sized smaller than before gives the memory back.
  std::vector<float>(static_cast<size_t>(mStride * channels + kAlignFloats), 0.0f).swap(mStorage);
  const auto address = reinterpret_cast<std::uintptr_t>(mStorage.data());
  mOffset = static_cast<size_t>((-address & 63u) / sizeof(float));
  mWrite = 0;
}

void PlanarRing::mirror(long written)
{
  const long start = mWrite;
  const long end = start + written;
  // Frames that ran past the capacity belong at the front.
  const long wrappedFrom = std::max(start, mCapacity);
  // Frames at the front that the tail repeats.
  const long mirroredTo = std::min(end, mTail);
  for (int c = 0; c < mChannels; ++c)
  {
    float* run = data() + c * mStride;
    if (end > mCapacity)
      std::memcpy(run + (wrappedFrom - mCapacity), run + wrappedFrom,
                  sizeof(float) * static_cast<size_t>(end - wrappedFrom));
    if (start < mirroredTo)
      std::memcpy(run + mCapacity + start, run + start, sizeof(float) * static_cast<size_t>(mirroredTo - start));
  }
}

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
