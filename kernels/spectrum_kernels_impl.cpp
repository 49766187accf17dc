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

// One stage with butterflies d < kLanes points apart, elements begin … end − 1: element i
// (i < C/2) pairs with i + C/2; its sum goes to 2i − i mod d and its difference, rotated by
// the twiddle of i − i mod d, d further on.
template <int d>
static void narrowStage(const float* xr, const float* xi, float* yr, float* yi, long size, const float* wr,
                        const float* wi, long begin, long end)
{
  const long half = size / 2;
  for (long i = begin; i < end; i += kLanes)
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

// A stage with butterflies d ≥ kLanes points apart, elements begin … end − 1: runs of d
// elements share a twiddle and their results go out as whole vectors.
static void wideStage(const float* xr, const float* xi, float* yr, float* yi, long size, long d, const float* wr,
                      const float* wi, long begin, long end)
{
  const long half = size / 2;
  if (((begin | end) & (d - 1)) == 0)
  {
    // Whole runs (every whole transform): the same operations without finding the runs.
    for (long i = begin; i < end; i += d)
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
    return;
  }
  for (long e = begin; e < end;)
  {
    const long run = e - (e & (d - 1)); // first element of e's run
    const long runEnd = run + d < end ? run + d : end;
    const vfloat twr = splat(wr[run]), twi = splat(wi[run]);
    for (; e < runEnd; e += kLanes)
    {
      const long q = e - run;
      const vfloat ar = load(xr + e), ai = load(xi + e), br = load(xr + e + half), bi = load(xi + e + half);
      const vfloat dr = ar - br, di = ai - bi;
      store(yr + 2 * run + q, ar + br);
      store(yi + 2 * run + q, ai + bi);
      store(yr + 2 * run + d + q, mul_add(dr, twr, -(di * twi)));
      store(yi + 2 * run + d + q, mul_add(dr, twi, di * twr));
    }
  }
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

// Stage s (0-based) of the complex transform (forward sign) of `size` points, elements
// begin … end − 1. The stages go back and forth between a and b, starting from a: stage s
// reads a when s is even.
static inline __attribute__((always_inline)) void complexStage(const FourierTables& t, const WorkSpace& w, int s,
                                                              long begin, long end)
{
  const long size = t.size;
  const bool fromA = s % 2 == 0;
  const float* xr = fromA ? w.ar : w.br;
  const float* xi = fromA ? w.ai : w.bi;
  float* yr = fromA ? w.br : w.ar;
  float* yi = fromA ? w.bi : w.ai;
  const long d = 1L << s;
  if (d == 1 && kLanes > 1)
    narrowStage<1>(xr, xi, yr, yi, size, t.twiddleRe, t.twiddleIm, begin, end);
  else if (d == 2 && kLanes > 2)
    narrowStage<2>(xr, xi, yr, yi, size, t.spreadRe[0], t.spreadIm[0], begin, end);
  else if (d == 4 && kLanes > 4)
    narrowStage<4>(xr, xi, yr, yi, size, t.spreadRe[1], t.spreadIm[1], begin, end);
  else if (d == 8 && kLanes > 8)
    narrowStage<8>(xr, xi, yr, yi, size, t.spreadRe[2], t.spreadIm[2], begin, end);
  else
    wideStage(xr, xi, yr, yi, size, d, t.twiddleRe, t.twiddleIm, begin, end);
}

// Where the complex transform's result lies after all its stages.
static void stagesResult(const FourierTables& t, const WorkSpace& w, float*& zr, float*& zi)
{
  const bool inB = fourier_stages(t.size) % 2 == 1;
  zr = inB ? w.br : w.ar;
  zi = inB ? w.bi : w.ai;
}

// forward_pass with its work space laid out and its stages counted, so that a whole
// transform pays for that once.
static inline void forwardPass(const FourierTables& t, const WorkSpace& w, int stages, int pass, long begin,
                               long end, const float* time, float* packed)
{
  const long size = t.size;
  if (pass == 0)
  {
    // Even samples to the real parts, odd ones to the imaginary parts.
    for (long n = begin; n < end; n += kLanes)
    {
      const vfloat first = load(time + 2 * (n - begin)), second = load(time + 2 * (n - begin) + kLanes);
      store(w.ar + n, evens(first, second, std::make_index_sequence<kLanes>()));
      store(w.ai + n, odds(first, second, std::make_index_sequence<kLanes>()));
    }
    return;
  }
  if (pass <= stages)
  {
    complexStage(t, w, pass - 1, begin, end);
    return;
  }
  float *zr, *zi;
  stagesResult(t, w, zr, zi);
  if (begin == 0)
  {
    // Z[size] is Z[0]: the partner of bin 0 (only bin 0's vector reads it).
    zr[size] = zr[0];
    zi[size] = zi[0];
  }

  // X[k] = ½ (Z[k] + Z*[C − k]) + ½ W^k (Z[k] − Z*[C − k]) / i,  W = e^(-πi / C).
  float* xr = packed;
  float* xi = packed + size;
  for (long k = begin; k < end; k += kLanes)
  {
    const vfloat pr = load(zr + k), pi = load(zi + k);
    const vfloat cr = reversed(load(zr + size - k - kLanes + 1)), ci = reversed(load(zi + size - k - kLanes + 1));
    const vfloat er = pr + cr, ei = pi - ci;
    const vfloat odr = pi + ci, odi = cr - pr; // (Z[k] − Z*[C − k]) / i
    const vfloat wr = load(t.splitRe + k), wi = load(t.splitIm + k);
    store(xr + k, 0.5f * (er + mul_add(wr, odr, -(wi * odi))));
    store(xi + k, 0.5f * (ei + mul_add(wr, odi, wi * odr)));
  }
  if (begin == 0)
    xi[0] = zr[0] - zi[0]; // the Nyquist bin, real
}

void forward_pass(const FourierTables& t, int pass, long begin, long end, const float* time, float* packed,
                  float* work)
{
  forwardPass(t, WorkSpace(work, t.size), fourier_stages(t.size), pass, begin, end, time, packed);
}

// inverse_pass, as forwardPass.
static inline void inversePass(const FourierTables& t, const WorkSpace& w, int stages, int pass, long begin,
                               long end, const float* packed, float* time)
{
  const long size = t.size;
  if (pass == 0)
  {
    // The spectrum unpacked, bins 0 … C, in b.
    for (long k = begin; k < end; k += kLanes)
    {
      store(w.br + k, load(packed + k));
      store(w.bi + k, load(packed + size + k));
    }
    if (begin == 0)
      w.bi[0] = 0.0f;
    if (end == size)
    {
      w.br[size] = packed[size];
      w.bi[size] = 0.0f;
    }
    return;
  }
  if (pass == 1)
  {
    // Z[k] = (X[k] + X*[C − k]) + i W^-k (X[k] − X*[C − k]) is 2 × the transform of
    // even + i·odd; its conjugate goes through the forward stages.
    for (long k = begin; k < end; k += kLanes)
    {
      const vfloat xr = load(w.br + k), xi = load(w.bi + k);
      const vfloat cr = reversed(load(w.br + size - k - kLanes + 1)), ci = reversed(load(w.bi + size - k - kLanes + 1));
      const vfloat sr = xr + cr, si = xi - ci;
      const vfloat dr = xr - cr, di = xi + ci;
      const vfloat wr = load(t.splitRe + k), wi = load(t.splitIm + k);
      const vfloat vr = mul_add(wr, dr, wi * di), vi = mul_add(wr, di, -(wi * dr)); // W^-k · D
      store(w.ar + k, sr - vi);
      store(w.ai + k, -(si + vr));
    }
    return;
  }
  if (pass <= stages + 1)
  {
    complexStage(t, w, pass - 2, begin, end);
    return;
  }
  float *zr, *zi;
  stagesResult(t, w, zr, zi);
  for (long n = begin; n < end; n += kLanes)
  {
    const vfloat re = load(zr + n), im = -load(zi + n);
    store(time + 2 * (n - begin), interleave<1, 0>(re, im));
    store(time + 2 * (n - begin) + kLanes, interleave<1, 1>(re, im));
  }
}

void inverse_pass(const FourierTables& t, int pass, long begin, long end, const float* packed, float* time,
                  float* work)
{
  inversePass(t, WorkSpace(work, t.size), fourier_stages(t.size), pass, begin, end, packed, time);
}

// Memory lines of a run of floats, asked for (a hint: nothing is read or written).
static inline void prefetchRun(const float* p, long floats)
{
  constexpr long lineFloats = 16;
  for (long i = 0; i < floats; i += lineFloats)
    __builtin_prefetch(p + i);
}

// What complexStage(s) reads and writes for elements begin … end − 1.
static void prefetchStage(const FourierTables& t, const WorkSpace& w, int s, long begin, long end)
{
  const long half = t.size / 2, d = 1L << s, n = end - begin;
  const bool fromA = s % 2 == 0;
  const float* xr = fromA ? w.ar : w.br;
  const float* xi = fromA ? w.ai : w.bi;
  const float* yr = fromA ? w.br : w.ar;
  const float* yi = fromA ? w.bi : w.ai;
  prefetchRun(xr + begin, n);
  prefetchRun(xi + begin, n);
  prefetchRun(xr + begin + half, n);
  prefetchRun(xi + begin + half, n);
  const long out = 2 * (begin - (begin & (d - 1))) + (begin & (d - 1)); // where the sums go
  prefetchRun(yr + out, n);
  prefetchRun(yi + out, n);
  prefetchRun(yr + out + (d < kLanes ? n : d), n);
  prefetchRun(yi + out + (d < kLanes ? n : d), n);
  prefetchRun(t.twiddleRe + (d < kLanes ? begin : begin - (begin & (d - 1))), d < kLanes ? n : 1);
  prefetchRun(t.twiddleIm + (d < kLanes ? begin : begin - (begin & (d - 1))), d < kLanes ? n : 1);
}

void forward_prefetch(const FourierTables& t, int pass, long begin, long end, const float* time,
                      const float* packed, const float* work)
{
  const long size = t.size, n = end - begin;
  const WorkSpace w(const_cast<float*>(work), size);
  const int stages = fourier_stages(size);
  if (pass == 0)
  {
    prefetchRun(time, 2 * n);
    prefetchRun(w.ar + begin, n);
    prefetchRun(w.ai + begin, n);
  }
  else if (pass <= stages)
    prefetchStage(t, w, pass - 1, begin, end);
  else
  {
    float *zr, *zi;
    stagesResult(t, w, zr, zi);
    prefetchRun(zr + begin, n);
    prefetchRun(zi + begin, n);
    prefetchRun(zr + size - end, n + 1);
    prefetchRun(zi + size - end, n + 1);
    prefetchRun(t.splitRe + begin, n);
    prefetchRun(t.splitIm + begin, n);
    prefetchRun(packed + begin, n);
    prefetchRun(packed + size + begin, n);
  }
}

void inverse_prefetch(const FourierTables& t, int pass, long begin, long end, const float* packed,
                      const float* time, const float* work)
{
  const long size = t.size, n = end - begin;
  const WorkSpace w(const_cast<float*>(work), size);
  const int stages = fourier_stages(size);
  if (pass == 0)
  {
    prefetchRun(packed + begin, n);
    prefetchRun(packed + size + begin, n);
    prefetchRun(w.br + begin, n);
    prefetchRun(w.bi + begin, n);
  }
  else if (pass == 1)
  {
    prefetchRun(w.br + begin, n);
    prefetchRun(w.bi + begin, n);
    prefetchRun(w.br + size - end, n + 1);
    prefetchRun(w.bi + size - end, n + 1);
    prefetchRun(t.splitRe + begin, n);
    prefetchRun(t.splitIm + begin, n);
    prefetchRun(w.ar + begin, n);
    prefetchRun(w.ai + begin, n);
  }
  else if (pass <= stages + 1)
    prefetchStage(t, w, pass - 2, begin, end);
  else
  {
    float *zr, *zi;
    stagesResult(t, w, zr, zi);
    prefetchRun(zr + begin, n);
    prefetchRun(zi + begin, n);
    prefetchRun(time, 2 * n);
  }
}

void real_forward(const FourierTables& t, const float* time, float* packed, float* work)
{
  const WorkSpace w(work, t.size);
  const int stages = fourier_stages(t.size);
  forwardPass(t, w, stages, 0, 0, t.size, time, packed);
  for (int s = 0; s < stages; ++s)
    complexStage(t, w, s, 0, t.size / 2);
  forwardPass(t, w, stages, stages + 1, 0, t.size, time, packed);
}

void real_inverse(const FourierTables& t, const float* packed, float* time, float* work)
{
  const WorkSpace w(work, t.size);
  const int stages = fourier_stages(t.size);
  inversePass(t, w, stages, 0, 0, t.size, packed, time);
  inversePass(t, w, stages, 1, 0, t.size, packed, time);
  for (int s = 0; s < stages; ++s)
    complexStage(t, w, s, 0, t.size / 2);
  inversePass(t, w, stages, stages + 2, 0, t.size, packed, time);
}

void multiply_accumulate(const float* const* x, const float* h, int count, long stride, float* acc, bool accumulate,
                         long begin, long end)
{
  float* accRe = acc;
  float* accIm = acc + stride;
  const long spectrum = 2 * stride;

  // Bin 0 packs two real bins (0 and Nyquist): summed apart, written over the complex
  // result at the end.
  float dc = accumulate ? accRe[0] : 0.0f;
  float nyquist = accumulate ? accIm[0] : 0.0f;
  if (begin == 0)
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
    for (long k = begin; k < end; k += kStep)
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
    for (long k = begin; k < end; ++k)
    {
      accRe[k] = 0.0f;
      accIm[k] = 0.0f;
    }
  if (begin == 0)
  {
    accRe[0] = dc;
    accIm[0] = nyquist;
  }
}

template <int shift, size_t... l>
static inline vfloat rotatedDown(vfloat v, std::index_sequence<l...>)
{
  return __builtin_shufflevector(v, v, (int)((l + shift) % kLanes)...);
}

template <int shift>
static inline vfloat rotatedDown(vfloat v)
{
  return rotatedDown<shift>(v, std::make_index_sequence<kLanes>());
}

// The sum of the lanes by halving: lane l plus lane l + kLanes/2, then plus l + kLanes/4,
// and so on; a fixed order, so every output rounds alike.
static inline float laneSum(vfloat v)
{
  if (kLanes >= 16)
    v = v + rotatedDown<8>(v);
  if (kLanes >= 8)
    v = v + rotatedDown<4>(v);
  v = v + rotatedDown<2>(v);
  v = v + rotatedDown<1>(v);
  return v[0];
}

// Shuffle indices into a ++ b for laneSums: the first halving of two vectors side by side
// (part 0: the lower halves of a and b, part 1: the upper ones), and the second halving of
// two such vectors (four quarters of lanes, one per original vector).
constexpr int halvesIndex(int part, int l)
{
  const int h = kLanes / 2;
  return (l < h ? l : kLanes + l - h) + part * h;
}
constexpr int quartersIndex(int part, int l)
{
  const int h = kLanes / 2, q = kLanes / 4;
  const int group = l / q;
  return (group >= 2 ? kLanes : 0) + (group % 2) * h + l % q + part * q;
}

template <int part, size_t... l>
static inline vfloat halves(vfloat a, vfloat b, std::index_sequence<l...>)
{
  return __builtin_shufflevector(a, b, halvesIndex(part, (int)l)...);
}

template <int part, size_t... l>
static inline vfloat quarters(vfloat a, vfloat b, std::index_sequence<l...>)
{
  return __builtin_shufflevector(a, b, quartersIndex(part, (int)l)...);
}

// laneSum of four vectors at once, each added in exactly laneSum's pairs: the first two
// halvings on the four side by side, the others within each quarter. The sums land in lanes
// 0, kLanes/4, kLanes/2 and 3·kLanes/4.
static inline vfloat laneSums(vfloat s0, vfloat s1, vfloat s2, vfloat s3)
{
  const auto lanes = std::make_index_sequence<kLanes>();
  const vfloat a = halves<0>(s0, s1, lanes) + halves<1>(s0, s1, lanes);
  const vfloat b = halves<0>(s2, s3, lanes) + halves<1>(s2, s3, lanes);
  vfloat c = quarters<0>(a, b, lanes) + quarters<1>(a, b, lanes);
  if (kLanes >= 16)
    c = c + rotatedDown<2>(c);
  if (kLanes >= 8)
    c = c + rotatedDown<1>(c);
  return c;
}

void direct_convolution(const float* reversedTaps, long taps, const float* x, float* y, long n)
{
  // Each output is one multiply-add chain over the taps and one laneSum, computed alike
  // wherever it falls in a call; eight at a time are eight independent chains, enough to
  // hide the multiply-add latency, and load each vector of taps once.
  long i = 0;
  for (; i + 8 <= n; i += 8)
  {
    vfloat s[8];
    for (int j = 0; j < 8; ++j)
      s[j] = splat(0.0f);
    for (long k = 0; k < taps; k += kLanes)
    {
      const vfloat h = load(reversedTaps + k);
      for (int j = 0; j < 8; ++j)
        s[j] = mul_add(h, load(x + i + j + k), s[j]);
    }
    const vfloat low = laneSums(s[0], s[1], s[2], s[3]), high = laneSums(s[4], s[5], s[6], s[7]);
    for (int j = 0; j < 4; ++j)
    {
      y[i + j] = low[j * (kLanes / 4)];
      y[i + 4 + j] = high[j * (kLanes / 4)];
    }
  }
  for (; i < n; ++i)
  {
    vfloat sum = splat(0.0f);
    for (long k = 0; k < taps; k += kLanes)
      sum = mul_add(load(reversedTaps + k), load(x + i + k), sum);
    y[i] = laneSum(sum);
  }
}
} // namespace

extern const SpectrumKernels spectrum_table;
const SpectrumKernels spectrum_table = {real_forward,     real_inverse,        forward_pass,
                                        inverse_pass,     forward_prefetch,    inverse_prefetch,
                                        multiply_accumulate, direct_convolution};

} // namespace KERNEL_ISA
} // namespace kernels
