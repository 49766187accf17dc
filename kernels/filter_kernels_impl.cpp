// The filter kernels of one instruction-set level; compiled once per level with
// KERNEL_ISA naming it (see nam/CMakeLists.txt), and without floating-point
// contraction, so every level rounds as the baseline does.
//
// The eight sections of a stereo cascade share one vector of eight lanes (two SSE vectors
// at the baseline, one AVX vector above), as a skewed pipeline: at step t, section k works
// on sample t − 2k. Its input is then section k − 1's output of two steps before, so the
// dependency from one step's outputs to the next step's inputs spans two steps and does not
// bound the loop; what does is each section's own recursion. A block runs n + 6 steps: the
// first six fill the pipeline and the last six drain it, with the sections that have no
// sample at a step keeping their state, so every section ends the block at its last
// sample.
//
// The paired cascade does the same with the two sections of a mono cascade: lanes 0-3 the
// first section on pair p, lanes 4-7 the second on pair p − 1, each lane one of the four
// values a pair gives (two outputs, the next state).

#include "kernels/filter_kernels.h"

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
typedef float Lanes8 __attribute__((vector_size(32)));
typedef int Mask8 __attribute__((vector_size(32)));

static inline Lanes8 load8(const float* p)
{
  Lanes8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

static inline void store8(float* p, Lanes8 v)
{
  __builtin_memcpy(p, &v, sizeof v);
}

struct Sections
{
  Lanes8 b0, b1, b2, a1, a2, s0, s1;

  Lanes8 step(Lanes8 x)
  {
    const Lanes8 y = b0 * x + s0;
    s0 = (b1 * x + s1) - a1 * y;
    s1 = b2 * x - a2 * y;
    return y;
  }

  // The same where `advance` is set; the other lanes keep their state.
  Lanes8 step(Lanes8 x, Mask8 advance)
  {
    const Lanes8 old0 = s0, old1 = s1;
    const Lanes8 y = step(x);
    s0 = (Lanes8)(((Mask8)s0 & advance) | ((Mask8)old0 & ~advance));
    s1 = (Lanes8)(((Mask8)s1 & advance) | ((Mask8)old1 & ~advance));
    return y;
  }
};

bool stereo_cascade(StereoCascade& c, const double* left, const double* right, float* outLeft, float* outRight,
                    int n, float gainBeforeLast)
{
  if (n <= 0)
    return true;
  Sections f{load8(c.b0), load8(c.b1), load8(c.b2), load8(c.a1), load8(c.a2), load8(c.s0), load8(c.s1)};
  const Lanes8 scale = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, gainBeforeLast, gainBeforeLast};
  Lanes8 previous{}, beforePrevious{}; // the outputs of steps t − 1 and t − 2
  Lanes8 poison{};

  // Section k's input at step t: the input sample t for k = 0, else lanes 2k − 2 and
  // 2k − 1 of step t − 2's outputs.
  const auto input = [&](int t) {
    const float xl = t < n ? (float)left[t] : 0.0f;
    const float xr = t < n ? (float)right[t] : 0.0f;
    const Lanes8 fresh = {xl, xr, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    return __builtin_shufflevector(fresh, beforePrevious, 0, 1, 8, 9, 10, 11, 12, 13) * scale;
  };
  const auto emit = [&](int t, Lanes8 y) {
    // Step t's last sections hold sample t − 6.
    poison += y * 0.0f;
    outLeft[t - 6] = y[6];
    if (outRight != nullptr)
      outRight[t - 6] = y[7];
  };
  const auto masked = [&](int t) {
    Mask8 advance;
    for (int k = 0; k < 4; ++k)
    {
      const int sample = t - 2 * k;
      const int on = sample >= 0 && sample < n ? -1 : 0;
      advance[2 * k] = on;
      advance[2 * k + 1] = on;
    }
    const Lanes8 y = f.step(input(t), advance);
    beforePrevious = previous;
    previous = y;
    if (t >= 6 && t - 6 < n)
      emit(t, y);
  };

  const int fill = n < 6 ? n + 6 : 6;
  int t = 0;
  for (; t < fill; ++t)
    masked(t);
  for (; t < n; ++t)
  {
    const Lanes8 y = f.step(input(t));
    beforePrevious = previous;
    previous = y;
    emit(t, y);
  }
  for (; t < n + 6; ++t)
    masked(t);

  store8(c.s0, f.s0);
  store8(c.s1, f.s1);
  return poison[6] == 0.0f && poison[7] == 0.0f;
}
bool paired_cascade(PairedCascade& c, float* samples, int pairs)
{
  if (pairs <= 0)
    return true;
  const Lanes8 p = load8(c.p), q = load8(c.q), r = load8(c.r), t = load8(c.t);
  // The last step's values: the first section's outputs in lanes 0 and 1, its state in 2
  // and 3; the second's outputs in 4 and 5, its state in 6 and 7.
  Lanes8 last = {0.0f, 0.0f, c.s0[0], c.s1[0], 0.0f, 0.0f, c.s0[1], c.s1[1]};
  Lanes8 poison{};
  const auto step = [&](float x0, float x1) {
    const Lanes8 s0 = __builtin_shufflevector(last, last, 2, 2, 2, 2, 6, 6, 6, 6);
    const Lanes8 s1 = __builtin_shufflevector(last, last, 3, 3, 3, 3, 7, 7, 7, 7);
    const Lanes8 fresh = {x0, x1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const Lanes8 in0 = __builtin_shufflevector(fresh, last, 0, 0, 0, 0, 8, 8, 8, 8);
    const Lanes8 in1 = __builtin_shufflevector(fresh, last, 1, 1, 1, 1, 9, 9, 9, 9);
    return (p * s0 + q * s1) + (r * in0 + t * in1);
  };

  // Pair 0 through the first section only: the second keeps its state.
  {
    const Lanes8 v = step(samples[0], samples[1]);
    last = __builtin_shufflevector(v, last, 0, 1, 2, 3, 12, 13, 14, 15);
  }
  for (int pair = 1; pair < pairs; ++pair)
  {
    const Lanes8 v = step(samples[2 * pair], samples[2 * pair + 1]);
    poison += v * 0.0f;
    samples[2 * pair - 2] = v[4];
    samples[2 * pair - 1] = v[5];
    last = v;
  }
  // The last pair through the second section only.
  {
    const Lanes8 v = step(0.0f, 0.0f);
    poison += v * 0.0f;
    samples[2 * pairs - 2] = v[4];
    samples[2 * pairs - 1] = v[5];
    last = __builtin_shufflevector(last, v, 0, 1, 2, 3, 12, 13, 14, 15);
  }
  c.s0[0] = last[2];
  c.s1[0] = last[3];
  c.s0[1] = last[6];
  c.s1[1] = last[7];
  return poison[4] == 0.0f && poison[5] == 0.0f;
}
} // namespace

extern const FilterKernels filter_table;
const FilterKernels filter_table = {stereo_cascade, paired_cascade};

} // namespace KERNEL_ISA
} // namespace kernels
