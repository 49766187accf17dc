#pragma once

// Portable SIMD for the per-level kernel sources (kernels/*_impl.cpp) only: GCC/Clang
// vector extensions whose width follows the level the source is compiled for, 4 floats
// with SSE2, 8 with AVX2, 16 with AVX-512, and element-wise maths built on them.
//
// Everything here has internal linkage (static inline, no templates with external
// linkage), and nothing calls an inline function of a library header: each level's object
// file keeps its own copy, so no copy compiled for a wider level is ever shared with a
// narrower one (see kernels/isa.h).

#if !defined(KERNEL_ISA)
#error "kernels/simd.h is for the per-level kernel sources only"
#endif

#if defined(__SSE__)
#include <immintrin.h>
#endif

namespace kernels
{
namespace KERNEL_ISA
{

#if defined(__AVX512F__)
constexpr int kLanes = 16;
#elif defined(__AVX__)
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif

typedef float vfloat __attribute__((vector_size(kLanes * sizeof(float))));
typedef int vint __attribute__((vector_size(kLanes * sizeof(int))));

static inline vfloat load(const float* p)
{
  vfloat v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

static inline void store(float* p, vfloat v)
{
  __builtin_memcpy(p, &v, sizeof v);
}

/// Every lane x: one broadcast (a broadcast load when x comes from memory), with GCC and
/// Clang alike. An addition to zero would cost an add and turn -0 into +0.
static inline vfloat splat(float x)
{
#if defined(__AVX512F__)
  return _mm512_set1_ps(x);
#elif defined(__AVX__)
  return _mm256_set1_ps(x);
#else
  return _mm_set1_ps(x);
#endif
}

/// a * b + c, fused (one rounding) where the level has FMA, else a multiply and an add.
/// Written out rather than left to the compiler's contraction, so every level's rounding is
/// the same whatever the compiler's flags.
static inline vfloat mul_add(vfloat a, vfloat b, vfloat c)
{
#if defined(__AVX512F__)
  return _mm512_fmadd_ps(a, b, c);
#elif defined(__FMA__)
  return _mm256_fmadd_ps(a, b, c);
#else
  return a * b + c;
#endif
}

static inline vfloat vmin(vfloat a, vfloat b)
{
  return a < b ? a : b;
}

static inline vfloat vmax(vfloat a, vfloat b)
{
  return a > b ? a : b;
}

static inline vint as_int(vfloat x)
{
  vint i;
  __builtin_memcpy(&i, &x, sizeof i);
  return i;
}

static inline vfloat as_float(vint i)
{
  vfloat x;
  __builtin_memcpy(&x, &i, sizeof x);
  return x;
}

static inline vfloat vabs(vfloat x)
{
  return as_float(as_int(x) & 0x7fffffff);
}

/// x with the sign of s.
static inline vfloat vcopysign(vfloat x, vfloat s)
{
  return as_float((as_int(x) & 0x7fffffff) | (as_int(s) & int(0x80000000u)));
}

/// e^x to about 2 ulp over [-87, 88] (inputs are clamped to that range): x = n ln 2 + r
/// with |r| ≤ ln 2 / 2, a degree-6 polynomial for e^r, and 2^n from the exponent bits.
static inline vfloat vexp(vfloat x)
{
  x = vmin(vmax(x, splat(-87.0f)), splat(88.0f));
  // Round to nearest through the float adder; works without a rounding instruction.
  const vfloat shifter = splat(12582912.0f); // 1.5 * 2^23
  const vfloat n = (x * 1.44269504088896341f + shifter) - shifter;
  vfloat r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  vfloat p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  const vint e = (__builtin_convertvector(n, vint) + 127) << 23;
  return p * as_float(e);
}

/// tanh to a few ulp: an odd polynomial below |x| = 0.625, 1 - 2 / (e^(2|x|) + 1) above.
static inline vfloat vtanh(vfloat x)
{
  const vfloat a = vabs(x);
  const vfloat z = x * x;
  vfloat p = splat(-5.70498872745e-3f);
  p = p * z + 2.06390887954e-2f;
  p = p * z - 5.37397155531e-2f;
  p = p * z + 1.33314422036e-1f;
  p = p * z - 3.33332819422e-1f;
  const vfloat small = x + x * z * p;
  const vfloat large = vcopysign(1.0f - 2.0f / (vexp(a + a) + 1.0f), x);
  return a < 0.625f ? small : large;
}

/// 1 / (1 + e^-x).
static inline vfloat vsigmoid(vfloat x)
{
  return 1.0f / (vexp(-x) + 1.0f);
}

/// The runtime's rational tanh (odd, exact at 0), operation for operation.
static inline vfloat vfast_tanh(vfloat x)
{
  const float n0 = 0x1.3a4e12p+1f;
  const float n2 = 0x1.c9556cp-1f;
  const float n3 = 0x1.a477d2p-1f;
  const float d0 = 0x1.38f7f0p+1f;
  const float d1 = 0x1.a118dap-1f;
  const vfloat a = vabs(x);
  const vfloat s = x * x;
  return x * (n0 + n0 * a + (n2 + n3 * a) * s) / (d0 + (d0 + s) * vabs(x + d1 * x * a));
}

/// x above 0, slope · x otherwise: both computed, one selected, no branch.
static inline vfloat vleaky_relu(vfloat x, vfloat slope)
{
  return x > 0.0f ? x : x * slope;
}

/// x · sigmoid(x).
static inline vfloat vsilu(vfloat x)
{
  return x * vsigmoid(x);
}

static inline vfloat vrelu(vfloat x)
{
  return vmax(x, splat(0.0f));
}

/// x clamped to [-1, 1].
static inline vfloat vhardtanh(vfloat x)
{
  return vmin(vmax(x, splat(-1.0f)), splat(1.0f));
}

/// Identity in [minVal, maxVal], slopes minSlope below and maxSlope above.
static inline vfloat vleaky_hardtanh(vfloat x, float minVal, float maxVal, float minSlope, float maxSlope)
{
  const vfloat below = (x - minVal) * minSlope + minVal;
  const vfloat above = (x - maxVal) * maxSlope + maxVal;
  return x < minVal ? below : (x > maxVal ? above : x);
}

/// x / (|x| + 1).
static inline vfloat vsoftsign(vfloat x)
{
  return x / (vabs(x) + 1.0f);
}

/// clip(x + 3, 0, 6) · x · 0.16666667 (a product, not a division by 6).
static inline vfloat vhardswish(vfloat x)
{
  const vfloat clipped = vmin(vmax(x + 3.0f, splat(0.0f)), splat(6.0f));
  return clipped * x * 0.16666667f;
}

} // namespace KERNEL_ISA
} // namespace kernels
