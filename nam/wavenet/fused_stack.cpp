/*
 * Turns a stack of general layer arrays into the fused kernels' form: packed input-major weights,
 * per-row pointer tables and per-signal histories. The expected order is supports, construction
 * (shapes only, zero weights), then load_weights and SetMaxBufferSize, then process for each
 * block. process reads the current frames of the input and condition histories, runs the arrays in
 * order and leaves each array's result in its output and head output histories. Each History keeps
 * a lookback of past frames in front of the current position, so dilated taps can read back
 * without wrapping.
 */
#include "nam/wavenet/fused_stack.h"

#include <algorithm>
#include <optional>
#include <typeinfo>

namespace nam
{
namespace wavenet
{
namespace detail
{
namespace
{
using kernels::FusedActivation;
using kernels::FusedActivationSpec;

// The fused kernels' form of an activation object, or nothing for one they do not compute
// (PReLU, whose slope depends on the position in a run, and lookup tables).
std::optional<FusedActivationSpec> fusedActivation(const activations::Activation* activation)
{
  // A null activation yields nothing, so supports rejects a layer that has none.
  if (activation == nullptr)
    return std::nullopt;
  FusedActivationSpec spec;
  // typeid matches the exact dynamic type, so a subclass of any listed type gets nothing rather
  // than its parent's kernel.
  const std::type_info& type = typeid(*activation);
  if (type == typeid(activations::ActivationTanh))
    spec.kind = FusedActivation::tanh;
  else if (type == typeid(activations::ActivationFastTanh))
    spec.kind = FusedActivation::fast_tanh;
  else if (type == typeid(activations::ActivationSigmoid))
    spec.kind = FusedActivation::sigmoid;
  else if (type == typeid(activations::ActivationSwish))
    spec.kind = FusedActivation::silu;
  else if (type == typeid(activations::ActivationReLU))
    spec.kind = FusedActivation::relu;
  else if (type == typeid(activations::ActivationLeakyReLU))
  {
    spec.kind = FusedActivation::leaky_relu;
    // Only the leaky variants carry parameters; every other kind leaves the spec's remaining
    // fields at their defaults.
    spec.slope = static_cast<const activations::ActivationLeakyReLU*>(activation)->get_negative_slope();
  }
  else if (type == typeid(activations::ActivationHardTanh))
    spec.kind = FusedActivation::hardtanh;
  else if (type == typeid(activations::ActivationLeakyHardTanh))
  {
    const auto* leaky = static_cast<const activations::ActivationLeakyHardTanh*>(activation);
    spec.kind = FusedActivation::leaky_hardtanh;
    spec.minVal = leaky->get_min_val();
    spec.maxVal = leaky->get_max_val();
    spec.minSlope = leaky->get_min_slope();
    spec.maxSlope = leaky->get_max_slope();
  }
  else if (type == typeid(activations::ActivationSoftsign))
    spec.kind = FusedActivation::softsign;
  else if (type == typeid(activations::ActivationHardSwish))
    spec.kind = FusedActivation::hardswish;
  else
    return std::nullopt;
  return spec;
}

kernels::FusedGating fusedGating(GatingMode mode)
{
  switch (mode)
  {
    case GatingMode::GATED: return kernels::FusedGating::gated;
    case GatingMode::BLENDED: return kernels::FusedGating::blended;
    case GatingMode::NONE: break;
  }
  // NONE, and any value outside the enum, run ungated.
  return kernels::FusedGating::none;
}

// Input-major packing of a dense out × in matrix into rows [firstRow, firstRow + in) of a
// packed (rows × out) block: packed[(firstRow + i) · out + o] = matrix(o, i).
void packInputMajor(const Eigen::MatrixXf& matrix, long firstRow, std::vector<float>& packed)
{
  // Example: a 2 x 3 matrix packed at firstRow 4 stores matrix(0, 1) at (4 + 1) * 2 + 0 = 10.
  // packed must already hold at least (firstRow + cols) * rows floats.
  const long outs = matrix.rows();
  for (long i = 0; i < matrix.cols(); ++i)
    for (long o = 0; o < outs; ++o)
      packed[static_cast<size_t>((firstRow + i) * outs + o)] = matrix(o, i);
}

void copyVector(const Eigen::VectorXf& vector, std::vector<float>& out)
{
  // Replaces the contents, so an empty bias gives an empty out, which the head product later
  // treats as no bias.
  out.assign(vector.data(), vector.data() + vector.size());
}
} // namespace

// ---------------------------------------------------------------------------------------
// History

void FusedStack::History::configure(int rows, long lookback)
{
  // Records the shape only; allocate must follow before the history is used.
  _rows = rows;
  _lookback = lookback;
}

void FusedStack::History::allocate(int maxFrames)
{
  // Example: lookback 6 and 64 frames give capacity 76; the stride is 76 plus the kernels' row
  // padding, rounded up to a multiple of 16.
  _capacity = 2 * _lookback + maxFrames;
  // Whole vectors may be read past the last frame; row offsets are multiples of 16 floats.
  _stride = (_capacity + kernels::kRowPaddingFrames + 15) / 16 * 16;
  _data.assign(static_cast<size_t>(_stride * _rows), 0.0f);
  // Starting at the lookback leaves L zeroed frames before the first block, so the first taps read
  // silence.
  _position = _lookback;
}

void FusedStack::History::prepare(int n)
{
  // Example: with L 6 and capacity 76, a position of 70 and n 64 do not fit, so the frames from 64
  // to 69 move to the front and the position returns to 6. This only fits again when n is at most
  // the allocated maximum.
  if (_position + n <= _capacity)
    return;
  // A move only happens past 2L, so the source (from position - L) and the front do not
  // overlap.
  for (int r = 0; r < _rows; ++r)
  {
    float* base = _data.data() + r * _stride;
    std::copy(base + _position - _lookback, base + _position, base);
  }
  _position = _lookback;
}

// ---------------------------------------------------------------------------------------
// FusedStack

bool FusedStack::supports(const std::vector<LayerArray>& arrays)
{
  // An empty stack has nothing to fuse.
  if (arrays.empty())
    return false;
  for (const LayerArray& array : arrays)
  {
    // Each array needs non-empty layers, positive shapes, and dense re-channel and head
    // convolutions.
    if (array._layers.empty() || array._rechannel.get_in_channels() <= 0 || array._rechannel.is_depthwise()
        || array._head.is_depthwise() || array._head_width <= 0 || array._head.get_out_channels() <= 0)
      return false;
    for (const detail::Layer& layer : array._layers)
    {
      // The fused kernels have no modulation step, so any FiLM block keeps the whole stack on the
      // general path.
      for (const auto* film : {&layer._conv_pre_film, &layer._conv_post_film, &layer._input_mixin_pre_film,
                               &layer._input_mixin_post_film, &layer._activation_pre_film,
                               &layer._activation_post_film, &layer._layer1x1_post_film, &layer._head1x1_post_film})
        if (film->has_value())
          return false;
      // A depthwise form would be expanded to a dense matrix: many times the work.
      if (layer._conv.is_depthwise() || layer._input_mixin.is_depthwise()
          || (layer._layer1x1 && layer._layer1x1->is_depthwise()) || (layer._head1x1 && layer._head1x1->is_depthwise()))
        return false;
      if (layer._conv.get_in_channels() <= 0 || layer._bottleneck <= 0)
        return false;
      if (!fusedActivation(layer._activation.get()))
        return false;
      // The secondary activation matters only for gated and blended layers.
      if (layer._gating_mode != GatingMode::NONE && !fusedActivation(layer._secondary_activation.get()))
        return false;
    }
  }
  return true;
}

// Only shapes are set here: weights stay zero until load_weights and the histories hold no storage
// until SetMaxBufferSize. The input and condition histories have no lookback because only their
// current frames are read.
FusedStack::FusedStack(const std::vector<LayerArray>& arrays, int inputRows, int conditionRows)
: _kernels(kernels::wavenet_kernels())
{
  _input.configure(inputRows, 0);
  _condition.configure(conditionRows, 0);
  _conditionRows.resize(static_cast<size_t>(conditionRows));
  _arrays.resize(arrays.size());
  for (size_t a = 0; a < arrays.size(); ++a)
  {
    const LayerArray& source = arrays[a];
    Array& array = _arrays[a];
    array.inputRows = static_cast<int>(source._rechannel.get_in_channels());
    array.channels = static_cast<int>(source._rechannel.get_out_channels());
    array.headWidth = source._head_width;
    array.headSize = static_cast<int>(source._head.get_out_channels());
    array.headKernelSize = static_cast<int>(source._head.get_kernel_size());
    array.headDilation = source._head.get_dilation();
    array.rechannelWeights.assign(static_cast<size_t>(array.inputRows * array.channels), 0.0f);
    array.rechannelIn.resize(static_cast<size_t>(array.inputRows));
    array.rechannelOut.resize(static_cast<size_t>(array.channels));
    array.output.configure(array.channels, 0);
    // The head convolution reads dilation * (kernel - 1) past frames of the accumulator; kernel 3
    // with dilation 2 keeps 4.
    array.headInput.configure(array.headWidth, static_cast<long>(array.headDilation) * (array.headKernelSize - 1));
    array.headOutput.configure(array.headSize, 0);
    array.headWeights.assign(static_cast<size_t>(array.headKernelSize) * array.headWidth * array.headSize, 0.0f);
    array.headSeed.resize(static_cast<size_t>(array.headWidth));
    array.headRows.resize(static_cast<size_t>(array.headWidth));
    array.headIn.resize(static_cast<size_t>(array.headKernelSize * array.headWidth));
    array.headOut.resize(static_cast<size_t>(array.headSize));

    array.layers.resize(source._layers.size());
    for (size_t l = 0; l < source._layers.size(); ++l)
    {
      const detail::Layer& from = source._layers[l];
      Layer& layer = array.layers[l];
      layer.kernelSize = static_cast<int>(from._conv.get_kernel_size());
      layer.dilation = from._conv.get_dilation();
      layer.channels = static_cast<int>(from._conv.get_in_channels());
      layer.mixed = static_cast<int>(from._conv.get_out_channels());
      layer.bottleneck = from._bottleneck;
      layer.conditionRows = static_cast<int>(from._input_mixin.get_in_channels());
      layer.headRows = array.headWidth;
      layer.hasLayer1x1 = from._layer1x1.has_value();
      layer.hasHead1x1 = from._head1x1.has_value();
      layer.gating = fusedGating(from._gating_mode);
      // Requires supports(arrays) to have returned true; otherwise the optional dereferenced here
      // could be empty.
      layer.primary = *fusedActivation(from._activation.get());
      if (layer.gating != kernels::FusedGating::none)
        layer.secondary = *fusedActivation(from._secondary_activation.get());
      layer.input.configure(layer.channels, static_cast<long>(layer.dilation) * (layer.kernelSize - 1));
      // The convolution taps and the input mixin share one product: kernel * channels tap rows
      // followed by the condition rows. Example: kernel 3, 16 channels and 1 condition row give 49
      // inputs.
      const size_t inCount = static_cast<size_t>(layer.kernelSize * layer.channels + layer.conditionRows);
      layer.convWeights.assign(inCount * static_cast<size_t>(layer.mixed), 0.0f);
      layer.inRows.resize(inCount);
      layer.outRows.resize(static_cast<size_t>(layer.channels));
      // Working space for one tile of kLayerTileFrames frames: the mixed rows plus the bottleneck
      // rows.
      layer.scratch.assign(static_cast<size_t>(layer.mixed + layer.bottleneck) * kernels::kLayerTileFrames, 0.0f);
    }
  }
}

// arrays must have the same shapes as those given to the constructor, since the packed sizes were
// fixed there; calling again repacks the current weights.
void FusedStack::load_weights(const std::vector<LayerArray>& arrays)
{
  for (size_t a = 0; a < arrays.size(); ++a)
  {
    const LayerArray& source = arrays[a];
    Array& array = _arrays[a];
    packInputMajor(source._rechannel.get_weight(), 0, array.rechannelWeights);
    for (long k = 0; k < array.headKernelSize; ++k)
      packInputMajor(source._head.get_weight(k), k * array.headWidth, array.headWeights);
    copyVector(source._head.get_bias(), array.headBias);

    for (size_t l = 0; l < source._layers.size(); ++l)
    {
      const detail::Layer& from = source._layers[l];
      Layer& layer = array.layers[l];
      for (long k = 0; k < layer.kernelSize; ++k)
        packInputMajor(from._conv.get_weight(k), k * layer.channels, layer.convWeights);
      // The input mixin's rows follow all taps, matching the condition pointers placed after the
      // taps in inRows.
      packInputMajor(from._input_mixin.get_weight(), static_cast<long>(layer.kernelSize) * layer.channels,
                     layer.convWeights);
      copyVector(from._conv.get_bias(), layer.convBias);
      if (layer.hasLayer1x1)
      {
        layer.layer1x1Weights.assign(static_cast<size_t>(layer.bottleneck * layer.channels), 0.0f);
        packInputMajor(from._layer1x1->get_weight(), 0, layer.layer1x1Weights);
        copyVector(from._layer1x1->get_bias(), layer.layer1x1Bias);
      }
      if (layer.hasHead1x1)
      {
        layer.head1x1Weights.assign(static_cast<size_t>(layer.bottleneck * layer.headRows), 0.0f);
        packInputMajor(from._head1x1->get_weight(), 0, layer.head1x1Weights);
        copyVector(from._head1x1->get_bias(), layer.head1x1Bias);
      }
    }
  }
}

void FusedStack::SetMaxBufferSize(int maxFrames)
{
  // Reallocating zeroes every history and resets its position, so the past frames are cleared.
  _input.allocate(maxFrames);
  _condition.allocate(maxFrames);
  for (Array& array : _arrays)
  {
    for (Layer& layer : array.layers)
      layer.input.allocate(maxFrames);
    array.output.allocate(maxFrames);
    array.headInput.allocate(maxFrames);
    array.headOutput.allocate(maxFrames);
  }
}

void FusedStack::process(int n)
{
  // Row pointers depend on the history's current position, so they are taken again on each call.
  for (int c = 0; c < _condition.rows(); ++c)
    _conditionRows[static_cast<size_t>(c)] = _condition.row(c);
  // Arrays must run in order: each reads the previous array's output and head output.
  for (size_t a = 0; a < _arrays.size(); ++a)
    processArray(a, n);
}

void FusedStack::processArray(size_t index, int n)
{
  Array& array = _arrays[index];
  // Prepare comes before any row pointer is taken, because a move changes where the current frames
  // sit.
  for (Layer& layer : array.layers)
    layer.input.prepare(n);
  array.headInput.prepare(n);

  // Re-channel into the first layer's input.
  History& source = index == 0 ? _input : _arrays[index - 1].output;
  for (int i = 0; i < array.inputRows; ++i)
    array.rechannelIn[static_cast<size_t>(i)] = source.row(i);
  for (int c = 0; c < array.channels; ++c)
    array.rechannelOut[static_cast<size_t>(c)] = array.layers.front().input.row(c);
  kernels::ProductArgs rechannel;
  rechannel.in = array.rechannelIn.data();
  rechannel.inCount = array.inputRows;
  rechannel.weights = array.rechannelWeights.data();
  rechannel.out = array.rechannelOut.data();
  rechannel.outCount = array.channels;
  rechannel.frames = n;
  _kernels.product(rechannel);

  // The first layer of the first array starts the head accumulator; a later array's starts
  // from the previous array's head output.
  for (int w = 0; w < array.headWidth; ++w)
  {
    array.headRows[static_cast<size_t>(w)] = array.headInput.row(w);
    // Only later arrays have a seed; the first array's accumulator starts without one.
    if (index > 0)
      array.headSeed[static_cast<size_t>(w)] = _arrays[index - 1].headOutput.row(w);
  }

  for (size_t l = 0; l < array.layers.size(); ++l)
  {
    Layer& layer = array.layers[l];
    const int taps = layer.kernelSize;
    for (int k = 0; k < taps; ++k)
    {
      // Example: kernel 3 with dilation 4 reads 8, 4 and 0 frames back for taps 0, 1 and 2.
      const long delay = static_cast<long>(layer.dilation) * (taps - 1 - k);
      for (int i = 0; i < layer.channels; ++i)
        layer.inRows[static_cast<size_t>(k * layer.channels + i)] = layer.input.row(i) - delay;
    }
    for (int i = 0; i < layer.conditionRows; ++i)
      layer.inRows[static_cast<size_t>(taps * layer.channels + i)] = _conditionRows[static_cast<size_t>(i)];
    // Each layer writes straight into the next layer's input history; the last writes into the
    // array output, which the next array re-channels.
    History& next = l + 1 < array.layers.size() ? array.layers[l + 1].input : array.output;
    for (int c = 0; c < layer.channels; ++c)
      layer.outRows[static_cast<size_t>(c)] = next.row(c);

    kernels::LayerArgs args;
    args.frames = n;
    args.in = layer.inRows.data();
    args.inCount = static_cast<int>(layer.inRows.size());
    args.convWeights = layer.convWeights.data();
    args.convBias = layer.convBias.data();
    args.mixed = layer.mixed;
    args.bottleneck = layer.bottleneck;
    args.gating = layer.gating;
    args.primary = layer.primary;
    args.secondary = layer.secondary;
    // The undelayed tap is the layer input at the current frames.
    args.residual = layer.inRows.data() + static_cast<size_t>((taps - 1) * layer.channels);
    args.out = layer.outRows.data();
    args.channels = layer.channels;
    if (layer.hasLayer1x1)
    {
      args.layer1x1Weights = layer.layer1x1Weights.data();
      args.layer1x1Bias = layer.layer1x1Bias.data();
    }
    // The first layer of the first array passes no seed, and the first layer of a later array
    // passes the previous head output. Each later layer passes the accumulator itself, so its skip
    // output adds onto the running sum.
    args.headSeed = l > 0 ? array.headRows.data() : (index > 0 ? array.headSeed.data() : nullptr);
    args.head = array.headRows.data();
    args.headRows = layer.headRows;
    if (layer.hasHead1x1)
    {
      args.head1x1Weights = layer.head1x1Weights.data();
      args.head1x1Bias = layer.head1x1Bias.data();
    }
    args.scratch = layer.scratch.data();
    _kernels.layer(args);
  }

  // The array head convolution over the accumulator and its history.
  const int headTaps = array.headKernelSize;
  // The head convolution reads the finished accumulator and its history with the same delay layout
  // as the layer taps.
  for (int k = 0; k < headTaps; ++k)
  {
    const long delay = static_cast<long>(array.headDilation) * (headTaps - 1 - k);
    for (int w = 0; w < array.headWidth; ++w)
      array.headIn[static_cast<size_t>(k * array.headWidth + w)] = array.headInput.row(w) - delay;
  }
  for (int o = 0; o < array.headSize; ++o)
    array.headOut[static_cast<size_t>(o)] = array.headOutput.row(o);
  kernels::ProductArgs head;
  head.in = array.headIn.data();
  head.inCount = static_cast<int>(array.headIn.size());
  head.weights = array.headWeights.data();
  head.bias = array.headBias.empty() ? nullptr : array.headBias.data();
  head.out = array.headOut.data();
  head.outCount = array.headSize;
  head.frames = n;
  _kernels.product(head);

  // Advancing only after the head product has read the accumulator makes this block's frames
  // history for the next block.
  for (Layer& layer : array.layers)
    layer.input.advance(n);
  array.headInput.advance(n);
}

} // namespace detail
} // namespace wavenet
} // namespace nam
