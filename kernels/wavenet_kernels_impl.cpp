// The fused WaveNet kernels of one instruction-set level; compiled once per level with
// KERNEL_ISA naming it (see nam/CMakeLists.txt).
//
// Products are register-blocked: a block of OB output rows times VB vectors of frames is
// held in OB·VB accumulators while every input row streams past once; each input row costs
// VB vector loads and OB weight broadcasts for OB·VB multiply-adds. Every lane (frame) gets
// the same sequence of operations whatever the block shape, so a frame's result does not
// depend on where a block boundary falls.

#include "kernels/wavenet_kernels.h"
#include "kernels/simd.h"

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
static_assert(kLanes <= kRowPaddingFrames + 1, "a whole-vector read must stay inside a row's padding");
static_assert(kLayerTileFrames % kLanes == 0, "tiles hold whole vectors");

// Accumulators and output rows of one register block: 32 vector registers with AVX-512,
// 16 below, minus the input vectors and the broadcast weight.
#if defined(__AVX512F__)
constexpr int kMaxAccumulators = 24;
constexpr int kMaxBlockRows = 12;
#else
constexpr int kMaxAccumulators = 12;
constexpr int kMaxBlockRows = 6;
#endif

constexpr int vectorsPerGroup(int rows)
{
  const int fit = kMaxAccumulators / rows;
  return fit >= 8 ? 8 : fit >= 4 ? 4 : fit >= 2 ? 2 : 1;
}

// Row accessors: the address of frame 0 of row r.
struct PointerRows
{
  const float* const* rows;
  long offset;
  const float* operator()(int r) const { return rows[r] + offset; }
};

struct StridedRows
{
  const float* base;
  long stride;
  const float* operator()(int r) const { return base + r * stride; }
};

struct OutPointerRows
{
  float* const* rows;
  long offset;
  float* operator()(int r) const { return rows[r] + offset; }
};

struct OutStridedRows
{
  float* base;
  long stride;
  float* operator()(int r) const { return base + r * stride; }
};

inline void storeFirst(float* p, vfloat v, int count)
{
  float lanes[kLanes];
  store(lanes, v);
  for (int i = 0; i < count; ++i)
    p[i] = lanes[i];
}

// Output rows [o0, o0 + OB) for the VB vectors of frames starting at t; the last of them
// holds lastValid frames (kLanes when whole).
template <int OB, int VB, class In, class Add, class Out>
inline __attribute__((always_inline)) void productGroup(const In& in, int inCount, const float* weights, int outCount,
                                                        int o0, const float* bias, const Add* add, const Out& out,
                                                        long t, int lastValid)
{
  vfloat acc[OB][VB];
  for (int o = 0; o < OB; ++o)
  {
    const vfloat b = bias != nullptr ? splat(bias[o0 + o]) : splat(0.0f);
    for (int v = 0; v < VB; ++v)
      acc[o][v] = add != nullptr ? b + load((*add)(o0 + o) + t + v * kLanes) : b;
  }
  const float* w = weights + o0;
  for (int r = 0; r < inCount; ++r, w += outCount)
  {
    const float* x = in(r) + t;
    vfloat xv[VB];
    for (int v = 0; v < VB; ++v)
      xv[v] = load(x + v * kLanes);
    for (int o = 0; o < OB; ++o)
    {
      const vfloat wv = splat(w[o]);
      for (int v = 0; v < VB; ++v)
        acc[o][v] += wv * xv[v];
    }
  }
  for (int o = 0; o < OB; ++o)
  {
    float* y = out(o0 + o) + t;
    for (int v = 0; v + 1 < VB; ++v)
      store(y + v * kLanes, acc[o][v]);
    if (lastValid == kLanes)
      store(y + (VB - 1) * kLanes, acc[o][VB - 1]);
    else
      storeFirst(y + (VB - 1) * kLanes, acc[o][VB - 1], lastValid);
  }
}

template <int OB, class In, class Add, class Out>
void productRows(const In& in, int inCount, const float* weights, int outCount, int o0, const float* bias,
                 const Add* add, const Out& out, long frames)
{
  constexpr int VB = vectorsPerGroup(OB);
  const long vectors = (frames + kLanes - 1) / kLanes;
  const int lastValid = static_cast<int>(frames - (vectors - 1) * kLanes);
  long v = 0;
  for (; v + VB <= vectors; v += VB)
    productGroup<OB, VB>(in, inCount, weights, outCount, o0, bias, add, out, v * kLanes,
                         v + VB == vectors ? lastValid : kLanes);
  for (; v < vectors; ++v)
    productGroup<OB, 1>(in, inCount, weights, outCount, o0, bias, add, out, v * kLanes,
                        v + 1 == vectors ? lastValid : kLanes);
}

// All outCount rows, in blocks of at most kMaxBlockRows rows of (nearly) equal height.
template <class In, class Add, class Out>
void productAll(const In& in, int inCount, const float* weights, int outCount, const float* bias, const Add* add,
                const Out& out, long frames)
{
  if (frames <= 0 || outCount <= 0)
    return;
  const int blocks = (outCount + kMaxBlockRows - 1) / kMaxBlockRows;
  const int height = (outCount + blocks - 1) / blocks;
  for (int o0 = 0; o0 < outCount; o0 += height)
  {
    const int rows = outCount - o0 < height ? outCount - o0 : height;
    switch (rows)
    {
#define NAM_PRODUCT_ROWS(n)                                                                                            \
  case n: productRows<n>(in, inCount, weights, outCount, o0, bias, add, out, frames); break;
      NAM_PRODUCT_ROWS(1)
      NAM_PRODUCT_ROWS(2)
      NAM_PRODUCT_ROWS(3)
      NAM_PRODUCT_ROWS(4)
      NAM_PRODUCT_ROWS(5)
      NAM_PRODUCT_ROWS(6)
#if defined(__AVX512F__)
      NAM_PRODUCT_ROWS(7)
      NAM_PRODUCT_ROWS(8)
      NAM_PRODUCT_ROWS(9)
      NAM_PRODUCT_ROWS(10)
      NAM_PRODUCT_ROWS(11)
      NAM_PRODUCT_ROWS(12)
#endif
#undef NAM_PRODUCT_ROWS
      default: break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Activations over whole vectors of a run (the run is padded to whole vectors).

template <class F>
inline __attribute__((always_inline)) void eachVector(float* data, long vectors, F f)
{
  for (long i = 0; i < vectors; ++i)
    store(data + i * kLanes, f(load(data + i * kLanes)));
}

void activateRun(const FusedActivationSpec& s, float* data, long vectors)
{
  switch (s.kind)
  {
    case FusedActivation::tanh: eachVector(data, vectors, [](vfloat x) { return vtanh(x); }); break;
    case FusedActivation::fast_tanh: eachVector(data, vectors, [](vfloat x) { return vfast_tanh(x); }); break;
    case FusedActivation::sigmoid: eachVector(data, vectors, [](vfloat x) { return vsigmoid(x); }); break;
    case FusedActivation::silu: eachVector(data, vectors, [](vfloat x) { return vsilu(x); }); break;
    case FusedActivation::relu: eachVector(data, vectors, [](vfloat x) { return vrelu(x); }); break;
    case FusedActivation::leaky_relu:
    {
      const vfloat slope = splat(s.slope);
      eachVector(data, vectors, [slope](vfloat x) { return vleaky_relu(x, slope); });
      break;
    }
    case FusedActivation::hardtanh: eachVector(data, vectors, [](vfloat x) { return vhardtanh(x); }); break;
    case FusedActivation::leaky_hardtanh:
      eachVector(data, vectors,
                 [&s](vfloat x) { return vleaky_hardtanh(x, s.minVal, s.maxVal, s.minSlope, s.maxSlope); });
      break;
    case FusedActivation::softsign: eachVector(data, vectors, [](vfloat x) { return vsoftsign(x); }); break;
    case FusedActivation::hardswish: eachVector(data, vectors, [](vfloat x) { return vhardswish(x); }); break;
  }
}

// The activated signal a into rows [0, B) of the tile z (row stride kLayerTileFrames).
void activateTile(const LayerArgs& a, float* z, float* raw, long vectors)
{
  const int b = a.bottleneck;
  const long stride = kLayerTileFrames;
  if (a.gating == FusedGating::blended)
    for (int r = 0; r < b; ++r)
      for (long i = 0; i < vectors; ++i)
        store(raw + r * stride + i * kLanes, load(z + r * stride + i * kLanes));
  for (int r = 0; r < b; ++r)
    activateRun(a.primary, z + r * stride, vectors);
  if (a.gating == FusedGating::none)
    return;
  for (int r = 0; r < b; ++r)
    activateRun(a.secondary, z + (b + r) * stride, vectors);
  for (int r = 0; r < b; ++r)
  {
    float* top = z + r * stride;
    const float* gate = z + (b + r) * stride;
    const float* rawRow = raw + r * stride;
    if (a.gating == FusedGating::gated)
      for (long i = 0; i < vectors; ++i)
        store(top + i * kLanes, load(top + i * kLanes) * load(gate + i * kLanes));
    else
      for (long i = 0; i < vectors; ++i)
      {
        const vfloat alpha = load(gate + i * kLanes);
        store(top + i * kLanes,
              alpha * load(top + i * kLanes) + (1.0f - alpha) * load(rawRow + i * kLanes));
      }
  }
}

// y[t] = (s ? s[t] : 0) + a[t] for t < n; whole vectors are read, only n frames written.
inline void addRow(float* y, const float* s, const float* a, long n)
{
  long t = 0;
  for (; t + kLanes <= n; t += kLanes)
    store(y + t, s != nullptr ? load(s + t) + load(a + t) : load(a + t));
  if (t < n)
    storeFirst(y + t, s != nullptr ? load(s + t) + load(a + t) : load(a + t), static_cast<int>(n - t));
}

// head[r][t] = (seed ? seed[r][t] : 0) + a[r][t] for the n frames of a tile.
void addActivated(const float* const* seed, float* const* head, int rows, long t0, const float* z, long n)
{
  for (int r = 0; r < rows; ++r)
    addRow(head[r] + t0, seed != nullptr ? seed[r] + t0 : nullptr, z + r * static_cast<long>(kLayerTileFrames), n);
}

void productKernel(const ProductArgs& p)
{
  const PointerRows add{p.add, 0};
  productAll(PointerRows{p.in, 0}, p.inCount, p.weights, p.outCount, p.bias, p.add != nullptr ? &add : nullptr,
             OutPointerRows{p.out, 0}, p.frames);
}

void layerKernel(const LayerArgs& a)
{
  const long stride = kLayerTileFrames;
  float* z = a.scratch;
  float* raw = a.scratch + a.mixed * stride;
  const int b = a.bottleneck;
  for (long t0 = 0; t0 < a.frames; t0 += stride)
  {
    const long n = a.frames - t0 < stride ? a.frames - t0 : stride;
    const long vectors = (n + kLanes - 1) / kLanes;
    productAll(PointerRows{a.in, t0}, a.inCount, a.convWeights, a.mixed, a.convBias,
               static_cast<const PointerRows*>(nullptr), OutStridedRows{z, stride}, n);
    activateTile(a, z, raw, vectors);

    const StridedRows activated{z, stride};
    if (a.head1x1Weights != nullptr)
    {
      const PointerRows seed{a.headSeed, t0};
      productAll(activated, b, a.head1x1Weights, a.headRows, a.head1x1Bias, a.headSeed != nullptr ? &seed : nullptr,
                 OutPointerRows{a.head, t0}, n);
    }
    else
      addActivated(a.headSeed, a.head, a.headRows, t0, z, n);

    if (a.layer1x1Weights != nullptr)
    {
      const PointerRows residual{a.residual, t0};
      productAll(activated, b, a.layer1x1Weights, a.channels, a.layer1x1Bias, &residual,
                 OutPointerRows{a.out, t0}, n);
    }
    else
      for (int c = 0; c < a.channels; ++c)
        if (a.out[c] != a.residual[c])
          addRow(a.out[c] + t0, nullptr, a.residual[c] + t0, n);
  }
}
} // namespace

extern const WaveNetKernels wavenet_table;
const WaveNetKernels wavenet_table = {productKernel, layerKernel};

} // namespace KERNEL_ISA
} // namespace kernels
