#pragma once

// Sizing help for models built on nam::Buffer: grows the input histories in advance to the
// size the base's _update_buffers_ would pick for blocks of up to maxBufferSize frames, so
// that processing such blocks never allocates. Loader thread / SetMaxBufferSize only.

#include <algorithm>
#include <vector>

namespace nam
{

/// Returns true when a history grew; its contents are then silence and the caller resets
/// the history offset.
inline bool presize_buffer_histories(std::vector<std::vector<float>>& histories,
                                     std::vector<std::vector<float>>& outputScratch, int receptiveField,
                                     int maxBufferSize)
{
  // Same rule as the base: the next power of two holding 32 blocks after the window.
  const long minimumSize = 32L * std::max(maxBufferSize, 0) + receptiveField;
  bool grew = false;
  for (auto& history : histories)
  {
    if (static_cast<long>(history.size()) < minimumSize)
    {
      long newSize = 2;
      while (newSize < minimumSize)
        newSize *= 2;
      history.assign(static_cast<size_t>(newSize), 0.0f);
      grew = true;
    }
  }
  for (auto& scratch : outputScratch)
    scratch.reserve(static_cast<size_t>(std::max(maxBufferSize, 0)));
  return grew;
}

} // namespace nam
