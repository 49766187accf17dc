#include "nam/wavenet/a2_fast_model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nam
{
namespace wavenet
{
namespace a2_fast
{
namespace
{
// The head weights cancel much of the sum of the 23 layers' activations, which magnifies
// the rounding of that sum. Three partial sums, each a third as long and smaller than one
// running sum, round less: on the shipped profiles as little as a compensated (Kahan) sum,
// without its extra loads and stores in every layer pass.
constexpr int kHeadSumParts = 3;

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

} // namespace

template <int C>
A2FastModel<C>::A2FastModel(const std::vector<float>& weights, double expectedSampleRate,
                            const kernels::A2Kernels& kernels)
: DSP(1, 1, expectedSampleRate)
, _kernels(kernels)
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
  const size_t run = static_cast<size_t>(workRun());
  resetStorage(_input, run);
  resetStorage(_output, run);
  resetStorage(_head_parts, run * C * (kHeadSumParts - 1));
  for (Layer& layer : _layers)
    layer.ring.size(C, maxBufferSize, layer.span);
  _head_ring.size(C, maxBufferSize, kHeadTaps - 1);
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
  // The kernels compute whole vectors; frames n .. padded - 1 are scratch (see PlanarRing).
  const int lanes = _kernels.lanes;
  const int padded = (n + lanes - 1) / lanes * lanes;

  PlanarRing& first = _layers.front().ring;
  kernels::A2InputArgs in;
  in.frames = n;
  in.input = input[0];
  in.mix = _input.data();
  in.rechannel = _rechannel.data();
  in.signal = first.data() + first.write();
  in.signalStride = first.stride();
  in.signalMirror = first.mirrorFor(padded);
  (C == 3 ? _kernels.input3 : _kernels.input8)(in);

  // The head sum in kHeadSumParts partial sums, layer l into part l % kHeadSumParts: part 0
  // is the head's history itself, the others work buffers that the head kernel adds in.
  float* headSums[kHeadSumParts];
  long headStrides[kHeadSumParts];
  headSums[0] = _head_ring.data() + _head_ring.write();
  headStrides[0] = _head_ring.stride();
  for (int p = 1; p < kHeadSumParts; ++p)
  {
    headSums[p] = _head_parts.data() + (p - 1) * C * workRun();
    headStrides[p] = workRun();
  }
  for (int p = 0; p < kHeadSumParts; ++p)
    for (int c = 0; c < C; ++c)
      std::fill_n(headSums[p] + c * headStrides[p], padded, 0.0f);

  void (*const layerKernel)(const kernels::A2LayerArgs&) = C == 3 ? _kernels.layer3 : _kernels.layer8;
  kernels::A2LayerArgs args;
  args.frames = n;
  args.mix = _input.data();
  long tapStarts[15];
  for (size_t l = 0; l < _layers.size(); ++l)
  {
    Layer& layer = _layers[l];
    const int K = layer.kernel_size;
    if (K != 6 && K != 15)
      throw std::runtime_error("A2FastModel: unexpected kernel_size " + std::to_string(K));
    for (int k = 0; k < K; ++k)
      tapStarts[k] = layer.ring.tapStart(static_cast<long>(layer.dilation) * (K - 1 - k));
    args.kernelSize = K;
    args.headSum = headSums[l % kHeadSumParts];
    args.headStride = headStrides[l % kHeadSumParts];
    args.history = layer.ring.data();
    args.historyStride = layer.ring.stride();
    args.tapStarts = tapStarts;
    args.convWeights = layer.conv_weights.data();
    args.convBias = layer.conv_bias.data();
    args.mixWeights = layer.mixin.data();
    args.w1x1 = layer.w1x1.data();
    args.b1x1 = layer.b1x1.data();
    if (l + 1 < _layers.size())
    {
      PlanarRing& next = _layers[l + 1].ring;
      args.output = next.data() + next.write();
      args.outputStride = next.stride();
      args.outputMirror = next.mirrorFor(padded);
    }
    else
    {
      args.output = nullptr;
      args.outputMirror = kernels::A2Mirror();
    }
    layerKernel(args);
    layer.ring.advance(n);
  }

  long headTaps[kHeadTaps];
  for (int k = 0; k < kHeadTaps; ++k)
    headTaps[k] = _head_ring.tapStart(kHeadTaps - 1 - k);
  kernels::A2HeadArgs head;
  head.frames = n;
  head.history = _head_ring.data();
  head.historyStride = _head_ring.stride();
  head.headFrame = _head_ring.write();
  head.historyMirror = _head_ring.mirrorFor(padded);
  head.parts = headSums + 1;
  head.partCount = kHeadSumParts - 1;
  head.partStride = workRun();
  head.tapStarts = headTaps;
  head.weights = _head_weights.data();
  head.bias = _head_bias;
  head.scale = _head_scale;
  head.scratch = _output.data();
  head.output = output[0];
  (C == 3 ? _kernels.head3 : _kernels.head8)(head);
  _head_ring.advance(n);
}

template class A2FastModel<3>;
template class A2FastModel<8>;

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
