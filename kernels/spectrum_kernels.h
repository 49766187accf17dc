#pragma once

// The real transforms, the spectrum multiply-accumulate and the direct head of partitioned
// FFT convolution, one table per instruction-set level (kernels/isa.h).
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

/// The radix-2 stages of the complex transform inside a real transform of 2·size samples.
constexpr int fourier_stages(long size)
{
  return __builtin_ctzl((unsigned long)size); // size is a power of two
}

/// A transform run in passes (see SpectrumKernels::forward_pass): the passes of each
/// direction and the elements each pass has.
///   forward: 0 gathers the input (size elements), 1 … stages the complex stages (size / 2
///            each), stages + 1 splits into the packed spectrum (size).
///   inverse: 0 copies the packed spectrum in (size), 1 merges it into the complex signal
///            (size), 2 … stages + 1 the complex stages (size / 2 each), stages + 2 writes
///            the output (size).
constexpr int forward_passes(long size)
{
  return fourier_stages(size) + 2;
}
constexpr int inverse_passes(long size)
{
  return fourier_stages(size) + 3;
}
constexpr long forward_pass_elements(long size, int pass)
{
  return pass == 0 || pass == fourier_stages(size) + 1 ? size : size / 2;
}
constexpr long inverse_pass_elements(long size, int pass)
{
  return pass < 2 || pass == fourier_stages(size) + 2 ? size : size / 2;
}

/// Ranges of a pass's elements (and of the bins of a product) start and end on multiples of
/// this: a whole number of vectors at every level.
constexpr long pass_granule()
{
  return 32;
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

  /// real_forward in pieces, so that one transform's work can be spread over several calls:
  /// the passes (forward_passes) in order, each over all its elements in ranges [begin, end)
  /// (multiples of pass_granule()) in any order. The work space carries the transform from
  /// one piece to the next. Pass 0 reads samples 2·begin … 2·end − 1 of the input from
  /// time[0 …]; the last pass writes the bins begin … end − 1 (and, with bin 0, the Nyquist
  /// bin) into `packed`. The results are real_forward's, bit for bit. No allocation.
  void (*forward_pass)(const FourierTables& t, int pass, long begin, long end, const float* time, float* packed,
                       float* work);
  /// real_inverse in pieces (inverse_passes), as forward_pass: pass 0 reads `packed`, the
  /// last pass writes samples 2·begin … 2·end − 1 of the result to time[0 …].
  void (*inverse_pass)(const FourierTables& t, int pass, long begin, long end, const float* packed, float* time,
                       float* work);

  /// Asks for the memory that forward_pass / inverse_pass with the same arguments read and
  /// write, without computing anything: a caller that runs a transform in small pieces far
  /// apart in time asks for the next piece's memory after each one.
  void (*forward_prefetch)(const FourierTables& t, int pass, long begin, long end, const float* time,
                           const float* packed, const float* work);
  void (*inverse_prefetch)(const FourierTables& t, int pass, long begin, long end, const float* packed,
                           const float* time, const float* work);

  /// acc = (accumulate ? acc : 0) + Σ_{p < count} x[p] · h[p], bin by bin, for the bins
  /// begin … end − 1 (multiples of spectrum_alignment()). x[p] points to a packed spectrum;
  /// h holds `count` packed spectra one after the other (2 · stride floats each); acc is
  /// packed too. Any split of the bins gives the same results. No allocation.
  void (*multiply_accumulate)(const float* const* x, const float* h, int count, long stride, float* acc,
                              bool accumulate, long begin, long end);

  /// Direct convolution: y[i] = Σ_{k < taps} reversed[k] · x[i + k] for i < n, where x
  /// holds n + taps − 1 samples and `taps` is a multiple of pass_granule() / 2. Each output
  /// is computed alike however many there are. No allocation.
  void (*direct_convolution)(const float* reversed, long taps, const float* x, float* y, long n);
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
