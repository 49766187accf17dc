#pragma once

// The multiply-accumulate of partitioned FFT convolution (conditioning/
// partitioned_convolution.h), one table per instruction-set level (nam/kernels/isa.h).
//
// A spectrum is the transform of 2·stride real samples, packed and planar: stride real
// parts, then stride imaginary parts, where the imaginary part of bin 0 (always 0 for a real
// signal) holds the real value of bin `stride` (the Nyquist bin). Bins 0 and `stride`
// therefore multiply as two real numbers, every other bin as a complex one. Strides are
// powers of two of at least spectrum_alignment() floats.

#include "nam/kernels/isa.h"

namespace nam
{
namespace kernels
{

struct SpectrumKernels
{
  /// acc = (accumulate ? acc : 0) + Σ_{p < count} x[p] · h[p], bin by bin. x[p] points to a
  /// packed spectrum; h holds `count` packed spectra one after the other (2 · stride floats
  /// each); acc is packed too. No allocation.
  void (*multiply_accumulate)(const float* const* x, const float* h, int count, long stride, float* acc,
                              bool accumulate);
};

/// The table of the process's active level.
const SpectrumKernels& spectrum_kernels();
/// The table of a given level, for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const SpectrumKernels& spectrum_kernels(Isa isa);

/// The smallest stride (a multiple of every level's step through the bins).
constexpr long spectrum_alignment()
{
  return 64;
}

} // namespace kernels
} // namespace nam
