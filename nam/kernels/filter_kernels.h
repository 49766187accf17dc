#pragma once

// Cascades of second-order filter sections for the plug-in's chain, one table per
// instruction-set level (nam/kernels/isa.h). Every level computes each section with the
// same float operations in the same order, without fused multiply-adds, so all levels give
// the same bits.

#include "nam/kernels/isa.h"

namespace nam
{
namespace kernels
{

/// Four sections in series for each of two channels. Section k of channel c is lane 2k + c.
/// A section in transposed direct form II: y = b0·x + s0, then s0 ← (b1·x + s1) − a1·y and
/// s1 ← b2·x − a2·y.
struct StereoCascade
{
  float b0[8], b1[8], b2[8], a1[8], a2[8];
  float s0[8], s1[8];
};

struct FilterKernels
{
  /// Runs n samples of left and right (doubles, converted to float) through the cascade:
  /// section 0 takes the input, section k the output of section k − 1, the last section
  /// the output of the third multiplied by `gainBeforeLast`. Writes the last sections'
  /// outputs to outLeft and, unless it is null, outRight; the states carry over. Returns
  /// false when an output was not finite. The same results however a stream is cut into
  /// calls. No allocation.
  bool (*stereo_cascade)(StereoCascade& cascade, const double* left, const double* right, float* outLeft,
                         float* outRight, int n, float gainBeforeLast);
};

/// The table of the process's active level.
const FilterKernels& filter_kernels();
/// The table of a given level, for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const FilterKernels& filter_kernels(Isa isa);

} // namespace kernels
} // namespace nam
