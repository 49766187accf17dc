#pragma once

// Shared argument checks of the grouped convolutions (Conv1D, Conv1x1).

#include <stdexcept>
#include <string>

namespace nam
{

/// Throws std::runtime_error unless groups >= 1, both channel counts are non-negative and
/// both are multiples of groups (the input count is checked first).
inline void check_channel_groups(int in_channels, int out_channels, int groups)
{
  if (groups < 1)
    throw std::runtime_error("numGroups (" + std::to_string(groups) + ") must be at least 1");
  if (in_channels < 0 || out_channels < 0)
    throw std::runtime_error("Channel counts must not be negative (in_channels " + std::to_string(in_channels)
                             + ", out_channels " + std::to_string(out_channels) + ")");
  if (in_channels % groups != 0)
    throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups ("
                             + std::to_string(groups) + ")");
  if (out_channels % groups != 0)
    throw std::runtime_error("out_channels (" + std::to_string(out_channels) + ") must be divisible by numGroups ("
                             + std::to_string(groups) + ")");
}

} // namespace nam
