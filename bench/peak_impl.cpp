// One core's multiply-add peak at one instruction-set level, compiled once per level (see
// bench/CMakeLists.txt): independent accumulator chains of full-width vectors, enough to
// cover the multiply-add latency on every pipe and few enough to stay in registers (16
// with 32 vector registers, 12 with 16: more would be spilled to memory every step). At the baseline level (SSE2, no
// fused multiply-add) each step is a multiply and an add; above it, one fused multiply-add.

#include "Peak.h"

namespace halvorn_bench
{
namespace PEAK_LEVEL
{
namespace
{
#if defined(__AVX512F__)
constexpr int kLanes = 16;
#elif defined(__AVX__)
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif
typedef float vfloat __attribute__ ((vector_size (kLanes * sizeof (float))));
#if defined(__AVX512F__)
constexpr int kChains = 16;
#else
constexpr int kChains = 12;
#endif
} // namespace

double multiplyAdds (long steps, float seed)
{
    vfloat acc[kChains];
    for (int c = 0; c < kChains; ++c)
        acc[c] = vfloat {} + (seed + (float) c);
    const vfloat m = vfloat {} + 0.999999f;
    const vfloat a = vfloat {} + 1.0e-7f;
    for (long s = 0; s < steps; ++s)
        for (int c = 0; c < kChains; ++c)
            acc[c] = acc[c] * m + a;
    vfloat sum = vfloat {};
    for (int c = 0; c < kChains; ++c)
        sum += acc[c];
    float total = 0.0f;
    for (int l = 0; l < kLanes; ++l)
        total += sum[l];
    sink = total;
    return (double) steps * kChains * kLanes;
}

float sink = 0.0f;
} // namespace PEAK_LEVEL
} // namespace halvorn_bench
