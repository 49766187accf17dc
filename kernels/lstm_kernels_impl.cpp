// The LSTM kernels of one instruction-set level; compiled once per level with KERNEL_ISA
// naming it (see nam/CMakeLists.txt).
//
// A step is a recurrence: the next step's product needs this step's h. The product is
// therefore split into P partial sums per block of gate vectors (independent multiply-add
// chains over alternate inputs), so its latency is about (I + H) / P multiply-adds rather
// than I + H; the gate functions run on whole vectors of units.

#include "kernels/lstm_kernels.h"
#include "kernels/simd.h"

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
// Accumulators of one block (partial sums × gate vectors): 32 vector registers with
// AVX-512, 16 below.
#if defined(__AVX512F__)
constexpr int kMaxAccumulators = 16;
constexpr int kMaxBlockVectors = 8;
#else
constexpr int kMaxAccumulators = 8;
constexpr int kMaxBlockVectors = 4;
#endif

constexpr int partialSums(int vectors)
{
  const int fit = kMaxAccumulators / vectors;
  return fit >= 4 ? 4 : fit >= 2 ? 2 : 1;
}

// acc[p][v] += W[j] · src[j] over j < count, input j into partial sum j mod P.
template <int RB, int P>
inline __attribute__((always_inline)) void accumulate(vfloat (&acc)[P][RB], const float* src, int count,
                                                      const float* w, long rows)
{
  int j = 0;
  for (; j + P <= count; j += P)
    for (int p = 0; p < P; ++p)
    {
      const vfloat s = splat(src[j + p]);
      const float* wr = w + (j + p) * rows;
      for (int v = 0; v < RB; ++v)
        acc[p][v] += load(wr + v * kLanes) * s;
    }
  for (; j < count; ++j)
  {
    const vfloat s = splat(src[j]);
    const float* wr = w + j * rows;
    for (int v = 0; v < RB; ++v)
      acc[0][v] += load(wr + v * kLanes) * s;
  }
}

// Gate pre-activations of the RB vectors from vector v0 into c.gates.
template <int RB>
void gateBlock(const LstmCellData& c, const float* x, int v0)
{
  constexpr int P = partialSums(RB);
  const long rows = 4L * c.paddedHidden;
  vfloat acc[P][RB];
  for (int v = 0; v < RB; ++v)
  {
    acc[0][v] = load(c.bias + (v0 + v) * kLanes);
    for (int p = 1; p < P; ++p)
      acc[p][v] = splat(0.0f);
  }
  const float* w = c.weights + v0 * kLanes;
  accumulate<RB, P>(acc, x, c.inputSize, w, rows);
  accumulate<RB, P>(acc, c.hidden, c.hiddenSize, w + c.inputSize * rows, rows);
  for (int v = 0; v < RB; ++v)
  {
    vfloat sum = acc[0][v];
    for (int p = 1; p < P; ++p)
      sum += acc[p][v];
    store(c.gates + (v0 + v) * kLanes, sum);
  }
}

void gates(const LstmCellData& c, const float* x)
{
  const int vectors = 4 * c.paddedHidden / kLanes;
  int v0 = 0;
  for (; v0 + kMaxBlockVectors <= vectors; v0 += kMaxBlockVectors)
    gateBlock<kMaxBlockVectors>(c, x, v0);
  switch (vectors - v0)
  {
    case 1: gateBlock<1>(c, x, v0); break;
    case 2: gateBlock<2>(c, x, v0); break;
    case 3: gateBlock<3>(c, x, v0); break;
#if defined(__AVX512F__)
    case 4: gateBlock<4>(c, x, v0); break;
    case 5: gateBlock<5>(c, x, v0); break;
    case 6: gateBlock<6>(c, x, v0); break;
    case 7: gateBlock<7>(c, x, v0); break;
#endif
    default: break;
  }
}

template <bool Fast>
inline __attribute__((always_inline)) vfloat sigma(vfloat x)
{
  if (Fast)
    return 0.5f * (vfast_tanh(0.5f * x) + 1.0f);
  return vsigmoid(x);
}

template <bool Fast>
inline __attribute__((always_inline)) vfloat tanhOf(vfloat x)
{
  return Fast ? vfast_tanh(x) : vtanh(x);
}

template <bool Fast>
void stepCell(const LstmCellData& c, const float* x)
{
  gates(c, x);
  const long hp = c.paddedHidden;
  const float* z = c.gates;
  for (long u = 0; u < hp; u += kLanes)
  {
    const vfloat i = sigma<Fast>(load(z + u));
    const vfloat f = sigma<Fast>(load(z + hp + u));
    const vfloat g = tanhOf<Fast>(load(z + 2 * hp + u));
    const vfloat o = sigma<Fast>(load(z + 3 * hp + u));
    const vfloat cell = f * load(c.cell + u) + i * g;
    store(c.cell + u, cell);
    store(c.hidden + u, o * tanhOf<Fast>(cell));
  }
}

void step(const LstmCellData& cell, const float* x, bool fastTanh)
{
  if (fastTanh)
    stepCell<true>(cell, x);
  else
    stepCell<false>(cell, x);
}

// The sum of the lanes, as a tree of halvings.
inline float sumOfLanes(vfloat v)
{
  float lanes[kLanes];
  store(lanes, v);
  for (int width = kLanes / 2; width > 0; width /= 2)
    for (int i = 0; i < width; ++i)
      lanes[i] += lanes[i + width];
  return lanes[0];
}

template <bool Fast>
void processFrames(const LstmBlockArgs& a)
{
  const LstmCellData& last = a.cells[a.cellCount - 1];
  const long hp = last.paddedHidden;
  for (long t = 0; t < a.frames; ++t)
  {
    for (int ch = 0; ch < a.inputs; ++ch)
      a.x[ch] = static_cast<float>(a.input[ch][t]);
    const float* in = a.x;
    for (int l = 0; l < a.cellCount; ++l)
    {
      stepCell<Fast>(a.cells[l], in);
      in = a.cells[l].hidden;
    }
    for (int o = 0; o < a.outputs; ++o)
    {
      const float* w = a.headWeights + o * hp;
      vfloat sum = splat(0.0f);
      for (long u = 0; u < hp; u += kLanes)
        sum += load(w + u) * load(last.hidden + u);
      a.output[o][t] = static_cast<double>(sumOfLanes(sum) + a.headBias[o]);
    }
  }
}

void process(const LstmBlockArgs& args)
{
  if (args.cellCount <= 0)
    return;
  if (args.fastTanh)
    processFrames<true>(args);
  else
    processFrames<false>(args);
}
} // namespace

extern const LstmKernels lstm_table;
const LstmKernels lstm_table = {kLanes, step, process};

} // namespace KERNEL_ISA
} // namespace kernels
