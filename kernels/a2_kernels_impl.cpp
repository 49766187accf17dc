// The A2 kernels of one instruction-set level; compiled once per level with KERNEL_ISA
// naming it (see nam/CMakeLists.txt).
//
// Frames go in the vector lanes and weights are broadcast: one vector holds kLanes
// consecutive frames of one channel, so a multiply-add of a broadcast weight by a tap
// vector advances one output channel by kLanes frames. A step takes F consecutive vectors
// (F * kLanes frames) through the whole layer, keeping its C x F accumulators in registers
// across all K * C tap inputs:
//
//   acc[o][f] = convBias[o]                         C broadcasts
//   for each tap k, input channel i:                F tap vector loads, C weight broadcasts
//     x[f] = history_i(tapStarts[k] + t + f * kLanes)
//     acc[o][f] += W[k][i][o] * x[f]                C * F multiply-adds
//   z = acc + mix * mixWeights[o];  a = max(z, 0.01 z)
//   headSum_o += a                                  C * F loads, adds, stores
//   output_o = newest tap_o + b1x1[o] + sum_i w1x1[i][o] * a_i     C * C * F multiply-adds,
//                                                                  C * F stores
//
// F is chosen per level and channel count so that the accumulators, one tap's vectors and
// the C broadcast weights fit the register file (16 vector registers below AVX-512, 32 with
// it) and there are enough independent accumulators to hide the multiply-add latency (about
// 4 cycles at 2 per cycle: 8 or more).
//
// Budget of one step at AVX-512, C = 3, K = 6, F = 4 (64 frames, 66 multiply-adds each):
// 264 multiply-adds and 12 multiplies (the ReLU's slope) on the two FMA pipes, 138 cycles
// at best; 72 tap loads (54 of them across a cache line, as the taps start anywhere), 72
// broadcasts, 16 other loads, 24 stores. The compiled step has no spills; it runs at about
// two thirds of the FMA bound, held back by the split loads and the stores (shifting
// aligned loads into place with valignd instead cost more than it saved; it pays in the
// head, whose 16 taps are consecutive frames).

#include "kernels/a2_kernels.h"
#include "kernels/simd.h"

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
constexpr float kSlope = 0.01f;

#if defined(__AVX512F__)
constexpr int kLayerStep3 = 4; // 12 accumulators: 64 frames per step
constexpr int kLayerStep8 = 2; // 16 accumulators: 32 frames per step
// 32 registers: the newest tap's C x F vectors stay in registers for the residual.
constexpr bool kKeepNewestTap = true;
#else
constexpr int kLayerStep3 = 3; // 9 accumulators
constexpr int kLayerStep8 = 1; // 8 accumulators
// 16 registers: the accumulators take most of them; the residual reloads the newest tap.
constexpr bool kKeepNewestTap = false;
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
#if defined(__AVX__)
  __asm__("" : "+v"(v));
#endif
  return v;
}

// A layer's weights as its steps read them: broadcast from the caller's floats where the
// level broadcasts from memory in one load (AVX and up); below that (SSE2: a load and a
// shuffle per broadcast) copied once per call into vectors that the multiplies read as
// memory operands, on the stack: at most 1048 vectors of 16 bytes (C = 8, K = 15).
template <int C, int K>
struct LayerWeights
{
#if defined(__AVX__)
  explicit LayerWeights(const A2LayerArgs& a)
  : mConv(a.convWeights), mConvBias(a.convBias), mMix(a.mixWeights), mW1x1(a.w1x1), mB1x1(a.b1x1)
  {
  }
  vfloat conv(int j) const { return splat(mConv[j]); }
  vfloat convBias(int o) const { return splat(mConvBias[o]); }
  vfloat mix(int o) const { return splat(mMix[o]); }
  vfloat w1x1(int j) const { return splat(mW1x1[j]); }
  vfloat b1x1(int o) const { return splat(mB1x1[o]); }

private:
  const float* mConv;
  const float* mConvBias;
  const float* mMix;
  const float* mW1x1;
  const float* mB1x1;
#else
  explicit LayerWeights(const A2LayerArgs& a)
  {
    for (int j = 0; j < K * C * C; ++j)
      mConv[j] = splat(a.convWeights[j]);
    for (int j = 0; j < C * C; ++j)
      mW1x1[j] = splat(a.w1x1[j]);
    for (int o = 0; o < C; ++o)
    {
      mConvBias[o] = splat(a.convBias[o]);
      mMix[o] = splat(a.mixWeights[o]);
      mB1x1[o] = splat(a.b1x1[o]);
    }
  }
  vfloat conv(int j) const { return mConv[j]; }
  vfloat convBias(int o) const { return mConvBias[o]; }
  vfloat mix(int o) const { return mMix[o]; }
  vfloat w1x1(int j) const { return mW1x1[j]; }
  vfloat b1x1(int o) const { return mB1x1[o]; }

private:
  vfloat mConv[K * C * C];
  vfloat mConvBias[C];
  vfloat mMix[C];
  vfloat mW1x1[C * C];
  vfloat mB1x1[C];
#endif
};

// acc[o][f] += W[k][i][o] * x[f] for one tap and input channel; `first` = (k * C + i) * C.
template <int C, int K, int F>
inline __attribute__((always_inline)) void tapProduct(vfloat (&acc)[C][F], const vfloat (&x)[F],
                                                      const LayerWeights<C, K>& w, int first)
{
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    const vfloat wv = w.conv(first + o);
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
inline __attribute__((always_inline)) void layerStep(const A2LayerArgs& a, const LayerWeights<C, K>& w,
                                                     const LayerRuns<C, K>& r, long t)
{
  vfloat acc[C][F];
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    const vfloat bias = w.convBias(o);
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
      tapProduct<C, K, F>(acc, x, w, (k * C + i) * C);
    }
  }
  // The newest tap, the layer's input at these frames, which the residual adds to.
  vfloat input[kKeepNewestTap ? C : 1][F];
  {
    const float* tap = r.tap[K - 1] + t;
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
    {
      vfloat x[F];
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f)
        x[f] = loadOnce(tap + i * r.stride + f * kLanes);
      tapProduct<C, K, F>(acc, x, w, ((K - 1) * C + i) * C);
      if constexpr (kKeepNewestTap)
      {
#pragma GCC unroll 8
        for (int f = 0; f < F; ++f)
          input[i][f] = x[f];
      }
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
      const vfloat wv = w.mix(o);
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
  if (a.output == nullptr)
    return;
  const bool mirrored = mirrors(a.outputMirror, t, F * kLanes);
#pragma GCC unroll 8
  for (int o = 0; o < C; ++o)
  {
    vfloat w1[C];
#pragma GCC unroll 8
    for (int i = 0; i < C; ++i)
      w1[i] = w.w1x1(i * C + o);
    const vfloat bias = w.b1x1(o);
    float* out = r.output[o] + t;
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
    {
      vfloat sum = kKeepNewestTap ? input[kKeepNewestTap ? o : 0][f] : load(r.tap[K - 1] + o * r.stride + t + f * kLanes);
      sum += bias;
#pragma GCC unroll 8
      for (int i = 0; i < C; ++i)
        sum = mul_add(w1[i], acc[i][f], sum);
      store(out + f * kLanes, sum);
      if (mirrored)
        store(out + f * kLanes + a.outputMirror.offset, sum);
    }
  }
}

// The last vectors < F of a block, one step of their own.
template <int C, int K, int R>
inline __attribute__((always_inline)) void layerRest(const A2LayerArgs& a, const LayerWeights<C, K>& w,
                                                     const LayerRuns<C, K>& r, long t, long rest)
{
  if constexpr (R > 0)
  {
    if (rest == R)
      layerStep<C, K, R>(a, w, r, t);
    else
      layerRest<C, K, R - 1>(a, w, r, t, rest);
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
    r.output[o] = a.output != nullptr ? a.output + o * a.outputStride : nullptr;
  }
  const LayerWeights<C, K> w(a);
  const long vectors = (a.frames + kLanes - 1) / kLanes;
  long v = 0;
  for (; v + F <= vectors; v += F)
    layerStep<C, K, F>(a, w, r, v * kLanes);
  layerRest<C, K, F - 1>(a, w, r, v * kLanes, vectors - v);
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

// The head's taps are 16 consecutive frames: tap k of output frame t is frame t - 15 + k,
// all inside the run that starts at the oldest tap (`oldest`, tap 0 of frame 0).
template <int C, int F>
inline __attribute__((always_inline)) void headStep(const A2HeadArgs& a, const float* oldest, long t)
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
      const float* x = oldest + c * a.historyStride + k + t;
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

#if defined(__AVX512F__)
// The same when the newest tap's frames start on a 16-frame line: one aligned vector per
// channel and 16 frames, the other 15 taps shifted out of it and the one before (valignd);
// each load then feeds 16 multiply-adds instead of one.
template <int C, int F>
inline __attribute__((always_inline)) void headStepAligned(const A2HeadArgs& a, const float* newest, long t)
{
  vfloat acc[F];
#pragma GCC unroll 8
  for (int f = 0; f < F; ++f)
    acc[f] = splat(a.bias);
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
  {
    const float* x = newest + c * a.historyStride + t;
    vfloat window[F + 1]; // window[f + 1]: the newest tap's vector f
#pragma GCC unroll 9
    for (int f = 0; f <= F; ++f)
      window[f] = load(x + (f - 1) * kLanes);
#pragma GCC unroll 16
    for (int k = 0; k < kHeadTaps; ++k)
    {
      const vfloat wv = splat(a.weights[k * C + c]);
#pragma GCC unroll 8
      for (int f = 0; f < F; ++f)
      {
        vfloat tap;
        switch (k)
        {
#define NAM_A2_HEAD_TAP(k)                                                                                               case k:                                                                                                                  tap = (vfloat)_mm512_mask_alignr_epi32((__m512i)window[f], 0xffff, (__m512i)window[f + 1], (__m512i)window[f],                                                k + 1);                                                                         break;
          NAM_A2_HEAD_TAP(0) NAM_A2_HEAD_TAP(1) NAM_A2_HEAD_TAP(2) NAM_A2_HEAD_TAP(3) NAM_A2_HEAD_TAP(4)
          NAM_A2_HEAD_TAP(5) NAM_A2_HEAD_TAP(6) NAM_A2_HEAD_TAP(7) NAM_A2_HEAD_TAP(8) NAM_A2_HEAD_TAP(9)
          NAM_A2_HEAD_TAP(10) NAM_A2_HEAD_TAP(11) NAM_A2_HEAD_TAP(12) NAM_A2_HEAD_TAP(13) NAM_A2_HEAD_TAP(14)
#undef NAM_A2_HEAD_TAP
          default: tap = window[f + 1]; break;
        }
        acc[f] = mul_add(wv, tap, acc[f]);
      }
    }
  }
#pragma GCC unroll 8
  for (int f = 0; f < F; ++f)
    store(a.scratch + t + f * kLanes, acc[f] * a.scale);
}
#endif

template <int C, int R, bool Aligned>
inline __attribute__((always_inline)) void headRest(const A2HeadArgs& a, const float* oldest, long t, long rest)
{
  if constexpr (R > 0)
  {
    if (rest == R)
    {
#if defined(__AVX512F__)
      if constexpr (Aligned)
      {
        headStepAligned<C, R>(a, oldest + kHeadTaps - 1, t);
        return;
      }
#endif
      headStep<C, R>(a, oldest, t);
    }
    else
      headRest<C, R - 1, Aligned>(a, oldest, t, rest);
  }
}

template <int C, bool Aligned>
void headRun(const A2HeadArgs& a, long vectors)
{
  const float* oldest = a.history + a.tapStarts[0];
  long v = 0;
  for (; v + kHeadStep <= vectors; v += kHeadStep)
  {
#if defined(__AVX512F__)
    if constexpr (Aligned)
    {
      headStepAligned<C, kHeadStep>(a, oldest + kHeadTaps - 1, v * kLanes);
      continue;
    }
#endif
    headStep<C, kHeadStep>(a, oldest, v * kLanes);
  }
  headRest<C, kHeadStep - 1, Aligned>(a, oldest, v * kLanes, vectors - v);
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
#if defined(__AVX512F__)
  const float* newest = a.history + a.tapStarts[0] + kHeadTaps - 1;
  if ((reinterpret_cast<unsigned long>(newest) & 63) == 0 && (a.historyStride & 15) == 0)
    headRun<C, true>(a, vectors);
  else
#endif
    headRun<C, false>(a, vectors);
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

} // namespace KERNEL_ISA
} // namespace kernels
