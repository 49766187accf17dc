// The interpolation kernels of one instruction-set level; compiled once per level with
// KERNEL_ISA naming it (see nam/CMakeLists.txt), and without floating-point
// contraction: a multiply followed by an add must stay two roundings, as at the baseline.
//
// Outputs go in the vector lanes. Each lane's window is gathered from the source: at
// AVX-512 and AVX2, when a vector's windows lie within two vectors of consecutive samples
// (resampling steps up to about 1.7), by permutes of those two vectors; otherwise sample by
// sample.

#include "kernels/interpolation_kernels.h"
#include "kernels/simd.h"

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
// Coefficient of window sample k applied to the sample, one factor at a time.
template <int k, typename T>
static inline T weighted(T input, T offset)
{
  if constexpr (k != 0)
    input *= (-2.0f - offset) * (1.0f / (0 - k));
  if constexpr (k != 1)
    input *= (-1.0f - offset) * (1.0f / (1 - k));
  if constexpr (k != 2)
    input *= (0.0f - offset) * (1.0f / (2 - k));
  if constexpr (k != 3)
    input *= (1.0f - offset) * (1.0f / (3 - k));
  if constexpr (k != 4)
    input *= (2.0f - offset) * (1.0f / (4 - k));
  return input;
}

template <typename T>
static inline T interpolate(T w0, T w1, T w2, T w3, T w4, T offset)
{
  T result = weighted<0>(w0, offset);
  result += weighted<1>(w1, offset);
  result += weighted<2>(w2, offset);
  result += weighted<3>(w3, offset);
  result += weighted<4>(w4, offset);
  return result;
}

// Tap t of every lane's window, sample by sample.
static inline vfloat gathered(const float* source, const int* start, int tap)
{
  float lanes[kLanes];
  for (int l = 0; l < kLanes; ++l)
    lanes[l] = source[start[l] + tap];
  return load(lanes);
}

#if defined(__AVX512F__)
// The windows of lanes whose starts lie within 27 samples of the first lane's: taps picked
// from two loaded vectors of 16 samples by index.
static inline bool permuted(const float* source, int readable, const int* start, vfloat offset, float* out)
{
  const int first = start[0];
  if (start[kLanes - 1] - first > 2 * kLanes - 5 || first + 2 * kLanes > readable)
    return false;
  const __m512i one = _mm512_set1_epi32(1);
  __m512i index = _mm512_sub_epi32(_mm512_loadu_si512(start), _mm512_set1_epi32(first));
  const __m512 low = _mm512_loadu_ps(source + first), high = _mm512_loadu_ps(source + first + kLanes);
  vfloat w[5];
  for (int t = 0; t < 5; ++t, index = _mm512_add_epi32(index, one))
    w[t] = (vfloat)_mm512_permutex2var_ps(low, index, high);
  store(out, interpolate(w[0], w[1], w[2], w[3], w[4], offset));
  return true;
}
#elif defined(__AVX2__)
// As above with 8 lanes: each tap is two one-vector permutes and a blend on the index.
static inline bool permuted(const float* source, int readable, const int* start, vfloat offset, float* out)
{
  const int first = start[0];
  if (start[kLanes - 1] - first > 2 * kLanes - 5 || first + 2 * kLanes > readable)
    return false;
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i seven = _mm256_set1_epi32(7);
  __m256i index = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(start)),
                                   _mm256_set1_epi32(first));
  const __m256 low = _mm256_loadu_ps(source + first), high = _mm256_loadu_ps(source + first + kLanes);
  vfloat w[5];
  for (int t = 0; t < 5; ++t, index = _mm256_add_epi32(index, one))
  {
    const __m256 fromHigh = _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, seven));
    w[t] = (vfloat)_mm256_blendv_ps(_mm256_permutevar8x32_ps(low, index), _mm256_permutevar8x32_ps(high, index),
                                    fromHigh);
  }
  store(out, interpolate(w[0], w[1], w[2], w[3], w[4], offset));
  return true;
}
#else
static inline bool permuted(const float*, int, const int*, vfloat, float*)
{
  return false;
}
#endif

void lagrange5(const float* source, int readable, const int* start, const float* offset, float* out, int count)
{
  int i = 0;
  for (; i + kLanes <= count; i += kLanes)
  {
    const vfloat x = load(offset + i);
    if (permuted(source, readable, start + i, x, out + i))
      continue;
    store(out + i, interpolate(gathered(source, start + i, 0), gathered(source, start + i, 1),
                               gathered(source, start + i, 2), gathered(source, start + i, 3),
                               gathered(source, start + i, 4), x));
  }
  for (; i < count; ++i)
  {
    const float* w = source + start[i];
    out[i] = interpolate(w[0], w[1], w[2], w[3], w[4], offset[i]);
  }
}
} // namespace

extern const InterpolationKernels interpolation_table;
const InterpolationKernels interpolation_table = {lagrange5};

} // namespace KERNEL_ISA
} // namespace kernels
