// The A2 kernels of one instruction-set level; compiled once per level with NAM_KERNEL_ISA
// naming it (see nam/CMakeLists.txt).
//
// Frames go in the vector lanes and weights are broadcast: one vector holds kLanes
// consecutive frames of one channel, so a multiply-add of a broadcast weight by a tap
// vector advances one output channel by kLanes frames. A step takes F consecutive vectors
// (F * kLanes frames) through the whole layer, keeping its C x F accumulators in registers
// across all K * C tap inputs:
//
//   for each tap k, input channel i:          loads: F tap vectors + C weight broadcasts
//     x[f] = history_i(tapStarts[k] + t + f * kLanes)
//     acc[o][f] += W[k][i][o] * x[f]          C * F multiply-adds
//   then, still in registers: + mix-in, leaky ReLU, head sum (load, add, store), and the
//   residual 1x1 into the output (C * C * F multiply-adds)
//
// F is chosen per level and channel count so that the accumulators, one tap vector and the
// C broadcast weights fit the register file (16 vector registers below AVX-512, 32 with
// it) and there are enough independent accumulators to hide the multiply-add latency (about
// 4 cycles at 2 per cycle: 8 or more).

#include "nam/kernels/a2_kernels.h"
#include "nam/kernels/simd.h"

namespace nam
{
namespace kernels
{
namespace NAM_KERNEL_ISA
{
namespace
{
constexpr float kSlope = 0.01f;

#if defined(__AVX512F__)
constexpr int kLayerStep3 = 4; // 12 accumulators: 64 frames per step
constexpr int kLayerStep8 = 2; // 16 accumulators: 32 frames per step
#else
constexpr int kLayerStep3 = 3; // 9 accumulators
constexpr int kLayerStep8 = 1; // 8 accumulators
#endif
constexpr int kHeadStep = 8; // one output: 8 accumulators

// The runs a layer step touches, at frame 0. Taps and channels share one stride, so one
// pointer per tap suffices (a channel is an add away, not a load).
template <int C, int K>
struct LayerRuns
{
  const float* tap[K]; // channel 0; tap[K-1] is the layer's input at the block's own frames
  long stride;         // history channel to channel, in floats
  const float* mix;
  float* head[C];
  float* output[C];
};

// Each tap vector feeds C multiply-adds: keep it in a register rather than let the
// compiler fold the load into every one of them (C loads instead of one).
static inline vfloat loadOnce(const float* p)
{
  vfloat v = load(p);
  __asm__("" : "+v"(v));
  return v;
}

// acc[o][f] += W[i][o] * x[f] for one tap and input channel.
template <int C, int F>
inline __attribute__((always_inline)) void tapProduct(vfloat (&acc)[C][F], const vfloat (&x)[F], const float* w)
{
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    const vfloat wv = splat(w[o]);
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
      acc[o][f] = mul_add(wv, x[f], acc[o][f]);
  }
}

// Whether a step of `frames` frames from frame t on has a mirrored copy to write.
static inline bool mirrors(const A2Mirror& m, long t, long frames)
{
  return m.offset != 0 && t < m.to && t + frames > m.from;
}

// F vectors of the layer from frame t on.
template <int C, int K, int F>
inline __attribute__((always_inline)) void layerStep(const A2LayerArgs& a, const LayerRuns<C, K>& r, long t)
{
  vfloat acc[C][F];
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    const vfloat bias = splat(a.convBias[o]);
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
      acc[o][f] = bias;
  }
  // The older taps.
#pragma GCC unroll 15
  for (int k = 0; k < K - 1; ++k)
  {
    const float* tap = r.tap[k] + t;
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
    {
      vfloat x[F];
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f)
        x[f] = loadOnce(tap + i * r.stride + f * kLanes);
      tapProduct<C, F>(acc, x, a.convWeights + (k * C + i) * C);
    }
  }
  // The newest tap, the layer's input at these frames: kept for the residual.
  vfloat input[C][F];
  {
    const float* tap = r.tap[K - 1] + t;
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
    {
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f)
        input[i][f] = loadOnce(tap + i * r.stride + f * kLanes);
      tapProduct<C, F>(acc, input[i], a.convWeights + ((K - 1) * C + i) * C);
    }
  }
  {
    vfloat mix[F];
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
      mix[f] = load(r.mix + t + f * kLanes);
#pragma GCC unroll 8
    for (int o = 0; o < C; ++o)
    {
      const vfloat wv = splat(a.mixWeights[o]);
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f)
      {
        const vfloat z = mul_add(wv, mix[f], acc[o][f]);
        // Leaky ReLU with a slope below 1: max(z, slope * z).
        acc[o][f] = vmax(z, z * kSlope);
      }
    }
  }
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    float* h = r.head[o] + t;
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
      store(h + f * kLanes, load(h + f * kLanes) + acc[o][f]);
  }
  // The residual 1x1, output by output so that only C of its weights are live at a time.
  const bool mirrored = mirrors(a.outputMirror, t, F * kLanes);
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    vfloat w[C];
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
      w[i] = splat(a.w1x1[i * C + o]);
    const vfloat bias = splat(a.b1x1[o]);
    float* out = r.output[o] + t;
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
    {
      vfloat sum = input[o][f] + bias;
#pragma GCC unroll 8
      for (int i = 0; i < C; ++i)
        sum = mul_add(w[i], acc[i][f], sum);
      store(out + f * kLanes, sum);
      if (mirrored)
        store(out + f * kLanes + a.outputMirror.offset, sum);
    }
  }
}

// The last vectors < F of a block, one step of their own.
template <int C, int K, int R>
inline __attribute__((always_inline)) void layerRest(const A2LayerArgs& a, const LayerRuns<C, K>& r, long t, long rest)
{
  if constexpr (R > 0)
  {
    if (rest == R)
      layerStep<C, K, R>(a, r, t);
    else
      layerRest<C, K, R - 1>(a, r, t, rest);
  }
}

template <int C, int K, int F>
void layerRun(const A2LayerArgs& a)
{
  LayerRuns<C, K> r;
  for (int k = 0; k < K; ++k)
    r.tap[k] = a.history + a.tapStarts[k];
  r.stride = a.historyStride;
  r.mix = a.mix;
  for (int o = 0; o < C; ++o)
  {
    r.head[o] = a.headSum + o * a.headStride;
    r.output[o] = a.output + o * a.outputStride;
  }
  const long vectors = (a.frames + kLanes - 1) / kLanes;
  long v = 0;
  for (; v + F <= vectors; v += F)
    layerStep<C, K, F>(a, r, v * kLanes);
  layerRest<C, K, F - 1>(a, r, v * kLanes, vectors - v);
}

template <int C, int F>
void layer(const A2LayerArgs& a)
{
  // The shape allows no other kernel sizes; the model refuses them before calling.
  if (a.kernelSize == 6)
    layerRun<C, 6, F>(a);
  else if (a.kernelSize == 15)
    layerRun<C, 15, F>(a);
}

void layer3(const A2LayerArgs& a)
{
  layer<3, kLayerStep3>(a);
}

void layer8(const A2LayerArgs& a)
{
  layer<8, kLayerStep8>(a);
}

template <int C>
void input(const A2InputArgs& a)
{
  const long vectors = (a.frames + kLanes - 1) / kLanes;
  for (long t = 0; t < a.frames; ++t)
    a.mix[t] = static_cast<float>(a.input[t]);
  for (long t = a.frames; t < vectors * kLanes; ++t)
    a.mix[t] = 0.0f;
  for (int c = 0; c < C; ++c)
  {
    const vfloat weight = splat(a.rechannel[c]);
    float* signal = a.signal + c * a.signalStride;
    for (long v = 0; v < vectors; ++v)
    {
      const long t = v * kLanes;
      const vfloat value = weight * load(a.mix + t);
      store(signal + t, value);
      if (mirrors(a.signalMirror, t, kLanes))
        store(signal + t + a.signalMirror.offset, value);
    }
  }
}

void input3(const A2InputArgs& a)
{
  input<3>(a);
}

void input8(const A2InputArgs& a)
{
  input<8>(a);
}

constexpr int kHeadTaps = 16;

template <int C, int F>
inline __attribute__((always_inline)) void headStep(const A2HeadArgs& a, const float* const* tap, long t)
{
  vfloat acc[F];
#pragma GCC unroll 8
  for (int f = 0; f < F; ++f)
    acc[f] = splat(a.bias);
#pragma GCC unroll 16
  for (int k = 0; k < kHeadTaps; ++k)
  {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
    {
      const float* x = tap[k] + c * a.historyStride + t;
      const vfloat wv = splat(a.weights[k * C + c]);
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f)
        acc[f] = mul_add(wv, load(x + f * kLanes), acc[f]);
    }
  }
#pragma GCC unroll 8
  for (int f = 0; f < F; ++f)
    store(a.scratch + t + f * kLanes, acc[f] * a.scale);
}

template <int C, int R>
inline __attribute__((always_inline)) void headRest(const A2HeadArgs& a, const float* const* tap, long t, long rest)
{
  if constexpr (R > 0)
  {
    if (rest == R)
      headStep<C, R>(a, tap, t);
    else
      headRest<C, R - 1>(a, tap, t, rest);
  }
}

template <int C>
void head(const A2HeadArgs& a)
{
  const long vectors = (a.frames + kLanes - 1) / kLanes;
  // The head sum's other parts, added in part order.
  for (int c = 0; c < C; ++c)
  {
    float* sum = a.history + c * a.historyStride + a.headFrame;
    for (long v = 0; v < vectors; ++v)
    {
      const long t = v * kLanes;
      vfloat value = load(sum + t);
      for (int p = 0; p < a.partCount; ++p)
        value += load(a.parts[p] + c * a.partStride + t);
      store(sum + t, value);
      if (mirrors(a.historyMirror, t, kLanes))
        store(sum + t + a.historyMirror.offset, value);
    }
  }
  const float* tap[kHeadTaps];
  for (int k = 0; k < kHeadTaps; ++k)
    tap[k] = a.history + a.tapStarts[k];
  long v = 0;
  for (; v + kHeadStep <= vectors; v += kHeadStep)
    headStep<C, kHeadStep>(a, tap, v * kLanes);
  headRest<C, kHeadStep - 1>(a, tap, v * kLanes, vectors - v);
  for (long t = 0; t < a.frames; ++t)
    a.output[t] = static_cast<double>(a.scratch[t]);
}

void head3(const A2HeadArgs& a)
{
  head<3>(a);
}

void head8(const A2HeadArgs& a)
{
  head<8>(a);
}
} // namespace

extern const A2Kernels a2_table;
const A2Kernels a2_table = {kLanes, input3, input8, layer3, layer8, head3, head8};

} // namespace NAM_KERNEL_ISA
} // namespace kernels
} // namespace nam
