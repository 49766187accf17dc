#pragma once

// Five-point Lagrange interpolation of a resampler, one table per instruction-set level
// (kernels/isa.h). Every level computes each output with the same float operations in the
// same order, without fused multiply-adds, so all levels give the same bits (those of
// juce::LagrangeInterpolator, which this kernel was written to match operation for
// operation).

#include "kernels/isa.h"

namespace kernels
{

struct InterpolationKernels
{
  /// out[i] = the interpolated value at offset[i] in [0, 1) past the middle of the five
  /// samples source[start[i]] … source[start[i] + 4], for i < count. The window of output i
  /// is w = source + start[i] and its value is Σ_k w[k] · Π_{j≠k} (j − 2 − offset) / (j − k),
  /// each product taken factor by factor, j ascending, each factor as (j − 2 − offset) times
  /// the float 1 / (j − k), and the sum k ascending from 0. Starts never decrease. No
  /// allocation. Reads only source[start[i]] … source[start[i] + 4] and, to gather faster,
  /// source[start[i]] … source[readable − 1]: `readable` is how many samples from source[0]
  /// on may be read (at least start[count − 1] + 5).
  void (*lagrange5)(const float* source, int readable, const int* start, const float* offset, float* out,
                    int count);
};

/// The table of the process's active level.
const InterpolationKernels& interpolation_kernels();
/// The table of a given level, for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const InterpolationKernels& interpolation_kernels(Isa isa);

} // namespace kernels
