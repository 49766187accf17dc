#include "nam/wavenet/a2_fast_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nam
{
namespace wavenet
{
namespace a2_fast
{
namespace
{
constexpr float kSlope = 0.01f;

int nextPowerOfTwo(int value)
{
  int power = 1;
  while (power < value)
    power *= 2;
  return power;
}

// Reads the weight stream front to back; never past its end.
class WeightReader
{
public:
  explicit WeightReader(const std::vector<float>& weights) : mIt(weights.begin()), mEnd(weights.end()) {}
  float next()
  {
    if (mIt == mEnd)
      throw std::runtime_error("A2FastModel: weight stream exhausted");
    return *(mIt++);
  }
  long remaining() const { return static_cast<long>(mEnd - mIt); }

private:
  std::vector<float>::const_iterator mIt;
  std::vector<float>::const_iterator mEnd;
};

// Stores n frames of C floats at the ring's write index, wrapping at the capacity, then
// refreshes the mirrored tail (frames 0 .. n-1 copied behind the capacity). Returns the old
// write index.
template <int C>
int writeRing(float* ring, int capacity, int mask, int& write, const float* frames, int n)
{
  const int start = write;
  const int first = std::min(n, capacity - start);
  std::memcpy(ring + static_cast<size_t>(start) * C, frames, sizeof(float) * static_cast<size_t>(first) * C);
  if (first < n)
    std::memcpy(ring, frames + static_cast<size_t>(first) * C, sizeof(float) * static_cast<size_t>(n - first) * C);
  std::memcpy(ring + static_cast<size_t>(capacity) * C, ring, sizeof(float) * static_cast<size_t>(n) * C);
  write = (start + n) & mask;
  return start;
}

#if defined(__SSE2__)
// _mm_shuffle_ps with the four source lanes in reading order: {a[i0], a[i1], b[i2], b[i3]}.
template <int i0, int i1, int i2, int i3>
inline __m128 shuffle(__m128 a, __m128 b)
{
  return _mm_shuffle_ps(a, b, _MM_SHUFFLE(i3, i2, i1, i0));
}

// Four frames of three channels, frame-interleaved in 12 floats, to one vector per channel:
//   [a0 b0 c0 a1][b1 c1 a2 b2][c2 a3 b3 c3]  ->  [a0 a1 a2 a3] [b0 b1 b2 b3] [c0 c1 c2 c3]
inline void deinterleave3(const float* p, __m128& x0, __m128& x1, __m128& x2)
{
  const __m128 v0 = _mm_loadu_ps(p);
  const __m128 v1 = _mm_loadu_ps(p + 4);
  const __m128 v2 = _mm_loadu_ps(p + 8);
  x0 = shuffle<0, 3, 0, 2>(v0, shuffle<2, 0, 1, 0>(v1, v2));
  x1 = shuffle<0, 2, 0, 2>(shuffle<1, 0, 0, 0>(v0, v1), shuffle<3, 0, 2, 0>(v1, v2));
  x2 = shuffle<0, 2, 0, 2>(shuffle<2, 0, 1, 0>(v0, v1), shuffle<0, 0, 3, 0>(v2, v2));
}

// The inverse of deinterleave3.
inline void interleave3(float* p, __m128 x0, __m128 x1, __m128 x2)
{
  _mm_storeu_ps(p, shuffle<0, 2, 0, 2>(shuffle<0, 0, 0, 0>(x0, x1), shuffle<0, 0, 1, 0>(x2, x0)));
  _mm_storeu_ps(p + 4, shuffle<0, 2, 0, 2>(shuffle<1, 0, 1, 0>(x1, x2), shuffle<2, 0, 2, 0>(x0, x1)));
  _mm_storeu_ps(p + 8, shuffle<0, 2, 0, 2>(shuffle<2, 0, 3, 0>(x2, x0), shuffle<3, 0, 3, 0>(x1, x2)));
}

// a_o += sum_i w[i][o] * x_i with w as 4-float vectors in [i][o] order.
inline void multiplyAdd3(const float* w, __m128 x0, __m128 x1, __m128 x2, __m128& a0, __m128& a1, __m128& a2)
{
  a0 = _mm_add_ps(a0, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(w), x0),
                                 _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(w + 12), x1), _mm_mul_ps(_mm_loadu_ps(w + 24), x2))));
  a1 = _mm_add_ps(a1, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(w + 4), x0),
                                 _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(w + 16), x1), _mm_mul_ps(_mm_loadu_ps(w + 28), x2))));
  a2 = _mm_add_ps(a2, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(w + 8), x0),
                                 _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(w + 20), x1), _mm_mul_ps(_mm_loadu_ps(w + 32), x2))));
}
#endif

// out_o += sum_i w[i][o] * in_i for one frame of three channels.
inline void frameProduct3(float* __restrict out, const float* __restrict in, const float* __restrict w)
{
  const float x0 = in[0], x1 = in[1], x2 = in[2];
  out[0] += w[0] * x0 + w[3] * x1 + w[6] * x2;
  out[1] += w[1] * x0 + w[4] * x1 + w[7] * x2;
  out[2] += w[2] * x0 + w[5] * x1 + w[8] * x2;
}

void repeatFour(const float* values, int count, float* vectors)
{
  for (int v = 0; v < count; ++v)
    for (int lane = 0; lane < 4; ++lane)
      vectors[v * 4 + lane] = values[v];
}
} // namespace

template <int C>
A2FastModel<C>::A2FastModel(const std::vector<float>& weights, double expectedSampleRate)
: DSP(1, 1, expectedSampleRate)
{
  for (int l = 0; l < kNumLayers; ++l)
  {
    Layer& layer = _layers[static_cast<size_t>(l)];
    layer.kernel_size = kKernelSizes[static_cast<size_t>(l)];
    layer.dilation = kDilations[static_cast<size_t>(l)];
    layer.span = layer.dilation * (layer.kernel_size - 1);
    layer.conv_weights.assign(static_cast<size_t>(layer.kernel_size) * C * C, 0.0f);
  }

  // The general engine's order for this shape; every value lands at its transposed place.
  WeightReader reader(weights);
  for (int c = 0; c < C; ++c)
    _rechannel[c] = reader.next();
  for (Layer& layer : _layers)
  {
    const int K = layer.kernel_size;
    for (int o = 0; o < C; ++o)
      for (int i = 0; i < C; ++i)
        for (int k = 0; k < K; ++k)
          layer.conv_weights[static_cast<size_t>((k * C + i) * C + o)] = reader.next();
    for (int o = 0; o < C; ++o)
      layer.conv_bias[o] = reader.next();
    for (int o = 0; o < C; ++o)
      layer.mixin[o] = reader.next();
    for (int o = 0; o < C; ++o)
      for (int i = 0; i < C; ++i)
        layer.w1x1[i * C + o] = reader.next();
    for (int o = 0; o < C; ++o)
      layer.b1x1[o] = reader.next();
  }
  for (int c = 0; c < C; ++c)
    for (int k = 0; k < kHeadTaps; ++k)
      _head_weights[static_cast<size_t>(k * C + c)] = reader.next();
  _head_bias = reader.next();
  _head_scale = reader.next();
  if (reader.remaining() > 0)
    throw std::runtime_error("A2FastModel: weight stream has " + std::to_string(reader.remaining())
                             + " trailing bytes");

  if constexpr (C == 3)
  {
    for (Layer& layer : _layers)
    {
      layer.conv_vectors.assign(static_cast<size_t>(layer.kernel_size) * 9 * 4, 0.0f);
      repeatFour(layer.conv_weights.data(), layer.kernel_size * 9, layer.conv_vectors.data());
      repeatFour(layer.w1x1.data(), 9, layer.w1x1_vectors.data());
      repeatFour(layer.mixin.data(), 3, layer.mixin_vectors.data());
      repeatFour(layer.conv_bias.data(), 3, layer.conv_bias_vectors.data());
      repeatFour(layer.b1x1.data(), 3, layer.b1x1_vectors.data());
    }
  }

  mPrewarmSamples = kHeadTaps;
  for (const Layer& layer : _layers)
    mPrewarmSamples += layer.span;
  sizeWorkAreas(kDefaultMaxBufferSize);
}

// Zero-filled storage of exactly n floats: a model re-sized for smaller blocks gives the
// memory of its earlier, larger sizing back (not on the audio thread).
static void resetStorage(std::vector<float>& v, size_t n)
{
  std::vector<float>(n, 0.0f).swap(v);
}

template <int C>
void A2FastModel<C>::SetMaxBufferSize(int maxBufferSize)
{
  DSP::SetMaxBufferSize(maxBufferSize);
  sizeWorkAreas(maxBufferSize > 0 ? maxBufferSize : kDefaultMaxBufferSize);
}

template <int C>
void A2FastModel<C>::sizeWorkAreas(int maxBufferSize)
{
  _sized_frames = maxBufferSize;
  const size_t frames = static_cast<size_t>(maxBufferSize);
  resetStorage(_signal, frames * C);
  resetStorage(_head_acc, frames * C);
  resetStorage(_conv_acc, frames * C);
  resetStorage(_input, frames);
  resetStorage(_output, frames);
  for (Layer& layer : _layers)
  {
    layer.capacity = nextPowerOfTwo(maxBufferSize + layer.span);
    layer.mask = layer.capacity - 1;
    resetStorage(layer.ring, (frames + static_cast<size_t>(layer.capacity)) * C);
    layer.write = layer.span;
  }
  _head_capacity = nextPowerOfTwo(maxBufferSize + kHeadTaps - 1);
  _head_mask = _head_capacity - 1;
  resetStorage(_head_ring, (frames + static_cast<size_t>(_head_capacity)) * C);
  _head_write = kHeadTaps - 1;
}

template <int C>
template <int K>
void A2FastModel<C>::processLayer(Layer& layer, int n)
{
  float* ring = layer.ring.data();
  float* s = _signal.data();
  const int start = writeRing<C>(ring, layer.capacity, layer.mask, layer.write, s, n);
  float* acc = _conv_acc.data();
  float* head = _head_acc.data();
  const float* x = _input.data();

  if constexpr (C == 3)
  {
    // The head accumulator is channel-planar here: one run of N floats per channel.
    const int N = _sized_frames;
    float* h0 = head;
    float* h1 = head + N;
    float* h2 = head + 2 * N;
    int bases[K > 1 ? K - 1 : 1];
    for (int k = 0; k < K - 1; ++k)
      bases[k] = (start - layer.dilation * (K - 1 - k)) & layer.mask;
    int t = 0;
#if defined(__SSE2__)
    // Four frames per vector step: every tap window is read as 12 contiguous floats (the
    // mirrored tail keeps it unwrapped) and split into one vector per channel; the newest
    // tap (the current frame in s) is fused with the mix-in, the leaky ReLU, the head sum
    // and the in-place residual 1x1.
    const float* cv = layer.conv_vectors.data();
    const __m128 slope = _mm_set1_ps(kSlope);
    for (; t + 4 <= n; t += 4)
    {
      __m128 a0 = _mm_loadu_ps(layer.conv_bias_vectors.data());
      __m128 a1 = _mm_loadu_ps(layer.conv_bias_vectors.data() + 4);
      __m128 a2 = _mm_loadu_ps(layer.conv_bias_vectors.data() + 8);
      __m128 x0, x1, x2;
      for (int k = 0; k < K - 1; ++k)
      {
        deinterleave3(ring + static_cast<size_t>(bases[k] + t) * 3, x0, x1, x2);
        multiplyAdd3(cv + k * 36, x0, x1, x2, a0, a1, a2);
      }
      deinterleave3(s + t * 3, x0, x1, x2);
      multiplyAdd3(cv + (K - 1) * 36, x0, x1, x2, a0, a1, a2);
      const __m128 in = _mm_loadu_ps(x + t);
      const float* mv = layer.mixin_vectors.data();
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(mv), in));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(mv + 4), in));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(mv + 8), in));
      // Leaky ReLU with a slope below 1: max(z, slope * z).
      a0 = _mm_max_ps(a0, _mm_mul_ps(slope, a0));
      a1 = _mm_max_ps(a1, _mm_mul_ps(slope, a1));
      a2 = _mm_max_ps(a2, _mm_mul_ps(slope, a2));
      _mm_storeu_ps(h0 + t, _mm_add_ps(_mm_loadu_ps(h0 + t), a0));
      _mm_storeu_ps(h1 + t, _mm_add_ps(_mm_loadu_ps(h1 + t), a1));
      _mm_storeu_ps(h2 + t, _mm_add_ps(_mm_loadu_ps(h2 + t), a2));
      const float* bv = layer.b1x1_vectors.data();
      x0 = _mm_add_ps(x0, _mm_loadu_ps(bv));
      x1 = _mm_add_ps(x1, _mm_loadu_ps(bv + 4));
      x2 = _mm_add_ps(x2, _mm_loadu_ps(bv + 8));
      multiplyAdd3(layer.w1x1_vectors.data(), a0, a1, a2, x0, x1, x2);
      interleave3(s + t * 3, x0, x1, x2);
    }
#endif
    const float* w = layer.conv_weights.data();
    for (; t < n; ++t)
    {
      float z[3] = {layer.conv_bias[0], layer.conv_bias[1], layer.conv_bias[2]};
      for (int k = 0; k < K - 1; ++k)
        frameProduct3(z, ring + static_cast<size_t>(bases[k] + t) * 3, w + k * 9);
      frameProduct3(z, s + t * 3, w + (K - 1) * 9);
      float update[3];
      for (int o = 0; o < 3; ++o)
      {
        z[o] += layer.mixin[static_cast<size_t>(o)] * x[t];
        z[o] = z[o] >= 0.0f ? z[o] : kSlope * z[o];
        update[o] = layer.b1x1[static_cast<size_t>(o)];
      }
      h0[t] += z[0];
      h1[t] += z[1];
      h2[t] += z[2];
      frameProduct3(update, z, layer.w1x1.data());
      for (int o = 0; o < 3; ++o)
        s[t * 3 + o] += update[o];
    }
  }
  else
  {
    // Eight channels: frame-interleaved buffers are column-major C x n matrices, and the
    // stored W[k][i][o] is the column-major C x C matrix of tap k.
    using Frames = Eigen::Map<Eigen::Matrix<float, C, Eigen::Dynamic>>;
    using ConstFrames = Eigen::Map<const Eigen::Matrix<float, C, Eigen::Dynamic>>;
    using Weights = Eigen::Map<const Eigen::Matrix<float, C, C>>;
    using Column = Eigen::Map<const Eigen::Matrix<float, C, 1>>;
    const float* w = layer.conv_weights.data();
    Frames z(acc, C, n);
    Frames signal(s, C, n);
    Frames headSum(head, C, n);
    z.colwise() = Column(layer.conv_bias.data());
    for (int k = 0; k < K - 1; ++k)
    {
      const int base = (start - layer.dilation * (K - 1 - k)) & layer.mask;
      z.noalias() += Weights(w + k * C * C) * ConstFrames(ring + static_cast<size_t>(base) * C, C, n);
    }
    const Eigen::Map<const Eigen::Matrix<float, 1, Eigen::Dynamic>> input(x, 1, n);
    z.noalias() += Weights(w + (K - 1) * C * C) * signal;
    z.noalias() += Column(layer.mixin.data()) * input;
    z = z.cwiseMax(kSlope * z);
    headSum += z;
    signal.noalias() += Weights(layer.w1x1.data()) * z;
    signal.colwise() += Column(layer.b1x1.data());
  }
}

template <int C>
void A2FastModel<C>::processHead(int n)
{
  float* ring = _head_ring.data();
  int start = 0;
  if constexpr (C == 3)
  {
    // Interleave the channel-planar accumulator into the ring, then refresh the tail.
    const int N = _sized_frames;
    start = _head_write;
    for (int t = 0; t < n; ++t)
    {
      float* frame = ring + static_cast<size_t>((start + t) & _head_mask) * 3;
      for (int c = 0; c < 3; ++c)
        frame[c] = _head_acc[static_cast<size_t>(c * N + t)];
    }
    std::memcpy(ring + static_cast<size_t>(_head_capacity) * 3, ring, sizeof(float) * static_cast<size_t>(n) * 3);
    _head_write = (start + n) & _head_mask;
  }
  else
    start = writeRing<C>(ring, _head_capacity, _head_mask, _head_write, _head_acc.data(), n);
  float* y = _output.data();
  std::fill(y, y + n, _head_bias);
  for (int k = 0; k < kHeadTaps; ++k)
  {
    const int base = (start - (kHeadTaps - 1) + k) & _head_mask;
    const float* src = ring + static_cast<size_t>(base) * C;
    const float* w = _head_weights.data() + k * C;
    for (int t = 0; t < n; ++t)
    {
      float sum = 0.0f;
      for (int c = 0; c < C; ++c)
        sum += w[c] * src[t * C + c];
      y[t] += sum;
    }
  }
}

template <int C>
void A2FastModel<C>::process(double** input, double** output, int n)
{
  if (n <= 0)
    return;
  _pieces.run(input, output, n, _sized_frames,
              [this](double** pieceInput, double** pieceOutput, int frames) {
                processPiece(pieceInput, pieceOutput, frames);
              });
}

template <int C>
void A2FastModel<C>::processPiece(double** input, double** output, int n)
{
  float* x = _input.data();
  float* s = _signal.data();
  for (int t = 0; t < n; ++t)
  {
    x[t] = static_cast<float>(input[0][t]);
    for (int c = 0; c < C; ++c)
      s[t * C + c] = _rechannel[c] * x[t];
  }
  if constexpr (C == 3)
  {
    for (int c = 0; c < 3; ++c)
      std::fill_n(_head_acc.begin() + static_cast<long>(c) * _sized_frames, n, 0.0f);
  }
  else
    std::fill(_head_acc.begin(), _head_acc.begin() + static_cast<long>(n) * C, 0.0f);
  for (Layer& layer : _layers)
  {
    switch (layer.kernel_size)
    {
      case 6: processLayer<6>(layer, n); break;
      case 15: processLayer<15>(layer, n); break;
      default: throw std::runtime_error("A2FastModel: unexpected kernel_size " + std::to_string(layer.kernel_size));
    }
  }
  processHead(n);
  const float* y = _output.data();
  for (int t = 0; t < n; ++t)
    output[0][t] = static_cast<double>(_head_scale * y[t]);
}

template class A2FastModel<3>;
template class A2FastModel<8>;

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
