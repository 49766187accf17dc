// The spectrum kernels of one instruction-set level; compiled once per level with
// NAM_KERNEL_ISA naming it (see nam/CMakeLists.txt).
//
// Bins go in the vector lanes, four vectors of bins at a time, and the sum over the
// partitions stays in registers: eight independent multiply-add chains (real and imaginary
// part of four vectors), two multiply-adds deep per partition, which covers the adder's
// latency at two multiply-adds per cycle.

#include "nam/kernels/simd.h"
#include "nam/kernels/spectrum_kernels.h"

namespace nam
{
namespace kernels
{
namespace NAM_KERNEL_ISA
{
namespace
{
constexpr int kVectors = 4;
constexpr long kStep = kVectors * kLanes;
constexpr int kGroup = 8;
static_assert(spectrum_alignment() % kStep == 0, "a stride holds whole steps");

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
const SpectrumKernels spectrum_table = {multiply_accumulate};

} // namespace NAM_KERNEL_ISA
} // namespace kernels
} // namespace nam
