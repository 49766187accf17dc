#pragma once

// The real transforms and the spectrum multiply-accumulate of partitioned FFT convolution,
// one table per instruction-set level (kernels/isa.h).
//
// A spectrum is the transform of 2·stride real samples, packed and planar: stride real
// parts, then stride imaginary parts, where the imaginary part of bin 0 (always 0 for a real
// signal) holds the real value of bin `stride` (the Nyquist bin). Bins 0 and `stride`
// therefore multiply as two real numbers, every other bin as a complex one. Strides are
// powers of two of at least spectrum_alignment() floats.

#include "kernels/isa.h"

namespace kernels
{

/// The twiddle factors of real transforms of 2·size samples, built once per size by the
/// caller outside real time. size is a power of two of at least spectrum_alignment(); the
/// complex transform inside has `size` points.
struct FourierTables
{
  long size = 0;
  /// e^(-2πi·j / size), j < size / 2: the twiddles of the complex transform's first stage.
  const float* twiddleRe = nullptr;
  const float* twiddleIm = nullptr;
  /// For the stages whose butterflies are 2, 4 and 8 points apart: entry j is the twiddle
  /// of entry j − j mod d (d = 2, 4, 8), j < size / 2, so a vector of butterflies loads its
  /// twiddles in one go.
  const float* spreadRe[3] = {};
  const float* spreadIm[3] = {};
  /// e^(-πi·k / size), k < size: the twiddles that split the complex transform of the even
  /// and odd samples into the real signal's spectrum.
  const float* splitRe = nullptr;
  const float* splitIm = nullptr;
};

/// Floats of work space the transforms need for tables of `size`.
constexpr long fourier_work_floats(long size)
{
  return 4 * (size + 16);
}

struct SpectrumKernels
{
  /// The packed spectrum (see above, stride = t.size) of 2·t.size real samples:
  /// X[k] = Σ_j time[j] · e^(-2πi·jk / 2·size), unscaled. `work` holds
  /// fourier_work_floats(t.size) floats. No allocation.
  void (*real_forward)(const FourierTables& t, const float* time, float* packed, float* work);
  /// The inverse, scaled by 2·size: real_inverse(real_forward(x)) = 2·size · x. `packed`
  /// is left as it was.
  void (*real_inverse)(const FourierTables& t, const float* packed, float* time, float* work);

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
