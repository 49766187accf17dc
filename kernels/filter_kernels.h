#pragma once

// Cascades of second-order filter sections (two channels of four sections in series, and
// one channel of two sections stepped in pairs), one table per instruction-set level
// (kernels/isa.h). Every level computes each section with the
// same float operations in the same order, without fused multiply-adds, so all levels give
// the same bits.

#include "kernels/isa.h"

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

/// Two second-order sections in series on one channel, each stepped two samples at a time.
/// A section's state s = (s0, s1) and a pair of inputs (x0, x1) give four values, each
///   v[j] = (p[j]·s0 + q[j]·s1) + (r[j]·x0 + t[j]·x1),
/// in this order: the pair's two outputs, then the state after the pair. Lanes 0-3 are the
/// first section's coefficients, 4-7 the second's, which takes the first one's outputs.
struct PairedCascade
{
  float p[8], q[8], r[8], t[8];
  float s0[2], s1[2]; // per section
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
  /// Filters 2·pairs samples in place through both sections; the states carry over.
  /// Returns false when an output was not finite. No allocation.
  bool (*paired_cascade)(PairedCascade& cascade, float* samples, int pairs);
};

/// The table of the process's active level.
const FilterKernels& filter_kernels();
/// The table of a given level, for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const FilterKernels& filter_kernels(Isa isa);

} // namespace kernels
