// The spectrum kernels of one instruction-set level; compiled once per level with
// KERNEL_ISA naming it (see nam/CMakeLists.txt).
//
// Transforms: a real signal of 2·C samples is transformed as the complex signal of its C
// even and C odd samples (even + i·odd), whose spectrum is then split into the real
// signal's. The complex transform is a radix-2 Stockham transform on planar data (real
// parts and imaginary parts in separate arrays): every stage reads a[i] and a[i + C/2] and
// writes the sum and the rotated difference in natural order, so no bit reversal is ever
// needed. Stages whose butterflies lie closer than a vector's width interleave the two
// results with shuffles; wider ones write whole vectors. The inverse runs the same forward
// stages on the conjugate.
//
// Bins go in the vector lanes, four vectors of bins at a time, and the sum over the
// partitions stays in registers: eight independent multiply-add chains (real and imaginary
// part of four vectors), two multiply-adds deep per partition, which covers the adder's
// latency at two multiply-adds per cycle.

#include "kernels/simd.h"
#include "kernels/spectrum_kernels.h"

#include <utility>

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
constexpr int kVectors = 4;
constexpr long kStep = kVectors * kLanes;
constexpr int kGroup = 8;
static_assert(spectrum_alignment() % kStep == 0, "a stride holds whole steps");

// Lane l of the first (part 0) or second (part 1) vector of the sequence made of chunks of
// d lanes taken from a and b in turn, as a shuffle index into a ++ b.
constexpr int interleaved(int d, int part, int l)
{
  const int o = part * kLanes + l;
  const int chunk = o / d;
  return (chunk % 2 == 1 ? kLanes : 0) + (chunk / 2) * d + o % d;
}

template <int d, int part, size_t... l>
static inline vfloat interleave(vfloat a, vfloat b, std::index_sequence<l...>)
{
  return __builtin_shufflevector(a, b, interleaved(d, part, (int)l)...);
}

template <int d, int part>
static inline vfloat interleave(vfloat a, vfloat b)
{
  return interleave<d, part>(a, b, std::make_index_sequence<kLanes>());
}

template <size_t... l>
static inline vfloat evens(vfloat a, vfloat b, std::index_sequence<l...>)
{
  return __builtin_shufflevector(a, b, (int)(2 * l)...);
}

template <size_t... l>
static inline vfloat odds(vfloat a, vfloat b, std::index_sequence<l...>)
{
  return __builtin_shufflevector(a, b, (int)(2 * l + 1)...);
}

template <size_t... l>
static inline vfloat reversed(vfloat a, std::index_sequence<l...>)
{
  return __builtin_shufflevector(a, a, (int)(kLanes - 1 - l)...);
}

static inline vfloat reversed(vfloat a)
{
  return reversed(a, std::make_index_sequence<kLanes>());
}

// One stage with butterflies d < kLanes points apart: element i (i < C/2) pairs with
// i + C/2; its sum goes to 2i − i mod d and its difference, rotated by the twiddle of
// i − i mod d, d further on.
template <int d>
static void narrowStage(const float* xr, const float* xi, float* yr, float* yi, long size, const float* wr,
                        const float* wi)
{
  const long half = size / 2;
  for (long i = 0; i < half; i += kLanes)
  {
    const vfloat ar = load(xr + i), ai = load(xi + i), br = load(xr + i + half), bi = load(xi + i + half);
    const vfloat dr = ar - br, di = ai - bi;
    const vfloat twr = load(wr + i), twi = load(wi + i);
    const vfloat sr = ar + br, si = ai + bi;
    const vfloat tr = mul_add(dr, twr, -(di * twi)), ti = mul_add(dr, twi, di * twr);
    store(yr + 2 * i, interleave<d, 0>(sr, tr));
    store(yr + 2 * i + kLanes, interleave<d, 1>(sr, tr));
    store(yi + 2 * i, interleave<d, 0>(si, ti));
    store(yi + 2 * i + kLanes, interleave<d, 1>(si, ti));
  }
}

// A stage with butterflies d ≥ kLanes points apart: runs of d elements share a twiddle and
// their results go out as whole vectors.
static void wideStage(const float* xr, const float* xi, float* yr, float* yi, long size, long d, const float* wr,
                      const float* wi)
{
  const long half = size / 2;
  for (long i = 0; i < half; i += d)
  {
    const vfloat twr = splat(wr[i]), twi = splat(wi[i]);
    for (long q = 0; q < d; q += kLanes)
    {
      const long e = i + q;
      const vfloat ar = load(xr + e), ai = load(xi + e), br = load(xr + e + half), bi = load(xi + e + half);
      const vfloat dr = ar - br, di = ai - bi;
      store(yr + 2 * i + q, ar + br);
      store(yi + 2 * i + q, ai + bi);
      store(yr + 2 * i + d + q, mul_add(dr, twr, -(di * twi)));
      store(yi + 2 * i + d + q, mul_add(dr, twi, di * twr));
    }
  }
}

// The complex transform (forward sign) of (ar, ai), `size` points, using (br, bi) as the
// other half of each stage; returns which pair holds the result: false for a, true for b.
static bool complexForward(const FourierTables& t, float* ar, float* ai, float* br, float* bi)
{
  const long size = t.size;
  float* xr = ar;
  float* xi = ai;
  float* yr = br;
  float* yi = bi;
  bool inB = false;
  for (long d = 1; d < size; d *= 2)
  {
    if (d == 1 && kLanes > 1)
      narrowStage<1>(xr, xi, yr, yi, size, t.twiddleRe, t.twiddleIm);
    else if (d == 2 && kLanes > 2)
      narrowStage<2>(xr, xi, yr, yi, size, t.spreadRe[0], t.spreadIm[0]);
    else if (d == 4 && kLanes > 4)
      narrowStage<4>(xr, xi, yr, yi, size, t.spreadRe[1], t.spreadIm[1]);
    else if (d == 8 && kLanes > 8)
      narrowStage<8>(xr, xi, yr, yi, size, t.spreadRe[2], t.spreadIm[2]);
    else
      wideStage(xr, xi, yr, yi, size, d, t.twiddleRe, t.twiddleIm);
    std::swap(xr, yr);
    std::swap(xi, yi);
    inB = !inB;
  }
  return inB;
}

// The transforms' work space (fourier_work_floats): two planar signals a and b of
// size + 16 floats per part, the padding holding bin `size` for the split.
struct WorkSpace
{
  float *ar, *ai, *br, *bi;

  WorkSpace(float* work, long size)
  {
    const long span = fourier_work_floats(size) / 4;
    ar = work;
    ai = work + span;
    br = work + 2 * span;
    bi = work + 3 * span;
  }
};

void real_forward(const FourierTables& t, const float* time, float* packed, float* work)
{
  const long size = t.size;
  const WorkSpace w(work, size);
  float *ar = w.ar, *ai = w.ai, *br = w.br, *bi = w.bi;
  for (long n = 0; n < size; n += kLanes)
  {
    const vfloat first = load(time + 2 * n), second = load(time + 2 * n + kLanes);
    store(ar + n, evens(first, second, std::make_index_sequence<kLanes>()));
    store(ai + n, odds(first, second, std::make_index_sequence<kLanes>()));
  }
  const bool inB = complexForward(t, ar, ai, br, bi);
  float* zr = inB ? br : ar;
  float* zi = inB ? bi : ai;
  // Z[size] is Z[0]: the partner of bin 0.
  zr[size] = zr[0];
  zi[size] = zi[0];

  // X[k] = ½ (Z[k] + Z*[C − k]) + ½ W^k (Z[k] − Z*[C − k]) / i,  W = e^(-πi / C).
  float* xr = packed;
  float* xi = packed + size;
  for (long k = 0; k < size; k += kLanes)
  {
    const vfloat pr = load(zr + k), pi = load(zi + k);
    const vfloat cr = reversed(load(zr + size - k - kLanes + 1)), ci = reversed(load(zi + size - k - kLanes + 1));
    const vfloat er = pr + cr, ei = pi - ci;
    const vfloat odr = pi + ci, odi = cr - pr; // (Z[k] − Z*[C − k]) / i
    const vfloat wr = load(t.splitRe + k), wi = load(t.splitIm + k);
    store(xr + k, 0.5f * (er + mul_add(wr, odr, -(wi * odi))));
    store(xi + k, 0.5f * (ei + mul_add(wr, odi, wi * odr)));
  }
  xi[0] = zr[0] - zi[0]; // the Nyquist bin, real
}

void real_inverse(const FourierTables& t, const float* packed, float* time, float* work)
{
  const long size = t.size;
  const WorkSpace w(work, size);
  float *ar = w.ar, *ai = w.ai, *br = w.br, *bi = w.bi;
  // The spectrum unpacked, bins 0 … C, in b.
  for (long k = 0; k < size; k += kLanes)
  {
    store(br + k, load(packed + k));
    store(bi + k, load(packed + size + k));
  }
  br[size] = packed[size];
  bi[size] = 0.0f;
  bi[0] = 0.0f;

  // Z[k] = (X[k] + X*[C − k]) + i W^-k (X[k] − X*[C − k]) is 2 × the transform of
  // even + i·odd; its conjugate goes through the forward stages.
  for (long k = 0; k < size; k += kLanes)
  {
    const vfloat xr = load(br + k), xi = load(bi + k);
    const vfloat cr = reversed(load(br + size - k - kLanes + 1)), ci = reversed(load(bi + size - k - kLanes + 1));
    const vfloat sr = xr + cr, si = xi - ci;
    const vfloat dr = xr - cr, di = xi + ci;
    const vfloat wr = load(t.splitRe + k), wi = load(t.splitIm + k);
    const vfloat vr = mul_add(wr, dr, wi * di), vi = mul_add(wr, di, -(wi * dr)); // W^-k · D
    store(ar + k, sr - vi);
    store(ai + k, -(si + vr));
  }
  const bool inB = complexForward(t, ar, ai, br, bi);
  const float* zr = inB ? br : ar;
  const float* zi = inB ? bi : ai;
  for (long n = 0; n < size; n += kLanes)
  {
    const vfloat re = load(zr + n), im = -load(zi + n);
    store(time + 2 * n, interleave<1, 0>(re, im));
    store(time + 2 * n + kLanes, interleave<1, 1>(re, im));
  }
}

void multiply_accumulate(const float* const* x, const float* h, int count, long stride, float* acc, bool accumulate)
{
  float* accRe = acc;
  float* accIm = acc + stride;
  const long spectrum = 2 * stride;

  // Bin 0 packs two real bins (0 and Nyquist): summed apart, written over the complex
  // result at the end.
  float dc = accumulate ? accRe[0] : 0.0f;
  float nyquist = accumulate ? accIm[0] : 0.0f;
  for (int p = 0; p < count; ++p)
  {
    dc += x[p][0] * h[p * spectrum];
    nyquist += x[p][stride] * h[p * spectrum + stride];
  }

  // Partitions in groups: a group's signal and response spectra are 2·kGroup streams
  // through memory, few enough for the hardware prefetchers when the spectra no longer fit
  // the first-level cache; the sums go through `acc` once per group.
  for (int first = 0; first < count; first += kGroup)
  {
    const int last = first + kGroup < count ? first + kGroup : count;
    const bool fresh = first == 0 && !accumulate;
    for (long k = 0; k < stride; k += kStep)
    {
      vfloat re[kVectors], im[kVectors];
      for (int v = 0; v < kVectors; ++v)
      {
        re[v] = fresh ? splat(0.0f) : load(accRe + k + v * kLanes);
        im[v] = fresh ? splat(0.0f) : load(accIm + k + v * kLanes);
      }
      const float* hp = h + first * spectrum + k;
      for (int p = first; p < last; ++p, hp += spectrum)
      {
        const float* xp = x[p] + k;
        for (int v = 0; v < kVectors; ++v)
        {
          const vfloat xr = load(xp + v * kLanes), xi = load(xp + stride + v * kLanes);
          const vfloat hr = load(hp + v * kLanes), hi = load(hp + stride + v * kLanes);
          re[v] = mul_add(xr, hr, re[v]);
          im[v] = mul_add(xr, hi, im[v]);
          re[v] = mul_add(-xi, hi, re[v]);
          im[v] = mul_add(xi, hr, im[v]);
        }
      }
      for (int v = 0; v < kVectors; ++v)
      {
        store(accRe + k + v * kLanes, re[v]);
        store(accIm + k + v * kLanes, im[v]);
      }
    }
  }
  if (count == 0 && !accumulate)
    for (long k = 0; k < 2 * stride; ++k)
      acc[k] = 0.0f;
  accRe[0] = dc;
  accIm[0] = nyquist;
}
} // namespace

extern const SpectrumKernels spectrum_table;
const SpectrumKernels spectrum_table = {real_forward, real_inverse, multiply_accumulate};

} // namespace KERNEL_ISA
} // namespace kernels
