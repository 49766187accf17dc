// The general WaveNet model: construction checks, weight loading, sizing and the block.

#include <sstream>
#include <stdexcept>
#include <string>

#include "nam/limits.h"
#include "nam/wavenet/wavenet.h"
#include "nam/wavenet/fused_stack.h"

namespace nam
{
namespace wavenet
{
namespace
{
// Gives the model's output width: the post-stack head's out_channels when with_head is set and its
// config is present, otherwise the last array's head_size, whose scaled head output is written
// straight to the outputs. with_head without a config falls through to head_size here, and the
// constructor then refuses that combination.
int outputChannelCount(const std::vector<LayerArrayParams>& arrays, bool withHead,
                       const std::optional<HeadParams>& headParams)
{
  // Refused here, inside the base initialiser, so that every later arrays.back() and
  // layer_array_params.back() reads a non-empty vector.
  if (arrays.empty())
    throw std::runtime_error("WaveNet requires at least one layer array");
  if (withHead && headParams)
    return headParams->out_channels;
  return arrays.back().head_size;
}

std::string text(int value)
{
  return std::to_string(value);
}

// Sizes below zero are refused by the convolutions; here they count as zero, so that every
// sum and product below stays far inside 64 bits once each size has passed its upper limit.
int64_t size(int64_t value)
{
  return value > 0 ? value : 0;
}

// Samples a convolution looks back: dilation * (kernel size - 1).
int64_t lookback(int dilation, int kernelSize)
{
  // Example: dilation 4 and kernel size 3 look back 4 * 2 = 8 samples; a kernel size of 0 counts
  // as size(-1) = 0 rather than a negative lookback.
  return size(dilation) * size(static_cast<int64_t>(kernelSize) - 1);
}

// Floats one convolution stores: a depthwise one a vector per tap, any other a full
// out x in matrix per tap (grouped ones block-diagonal), plus the bias.
int64_t convStorage(int64_t inChannels, int64_t outChannels, int64_t kernelSize, bool bias, int64_t groups)
{
  // Depthwise only when in, out and groups all agree. Example: 16 in, 16 out, 16 groups stores 16
  // floats per tap, while 16 in, 16 out, 2 groups stores the full 256, zeros of the block-diagonal
  // included.
  const bool depthwise = inChannels == outChannels && inChannels == groups;
  const int64_t perTap = depthwise ? size(inChannels) : size(inChannels) * size(outChannels);
  // Example: kernel size 3, 16 in, 32 out, with bias and one group: 3 * 512 + 32 = 1568 floats.
  return size(kernelSize) * perTap + (bias ? size(outChannels) : 0);
}

int64_t filmStorage(const _FiLMParams& film, int64_t conditionSize, int64_t channels)
{
  if (!film.active)
    return 0;
  // A FiLM is counted as a biased 1x1 convolution from the condition to a scale row per channel,
  // plus a shift row per channel when shift is set. Example: condition 1, 8 channels, shift: 1 *
  // 16 + 16 = 32 floats.
  return convStorage(conditionSize, film.shift ? 2 * channels : channels, 1, true, film.groups);
}

// Refuses absurd sizes before any layer is built: every size on its own, then the
// receptive field and the weight storage they add up to.
void checkLimits(int inChannels, int outChannels, const std::vector<LayerArrayParams>& arrays,
                 const std::optional<HeadParams>& head)
{
  using limits::check;
  const char* model = "WaveNet";
  check(model, "layer array count", static_cast<int64_t>(arrays.size()), limits::kMaxLayerArrays);
  check(model, "input channel count", inChannels, limits::kMaxIoChannels);
  check(model, "output channel count", outChannels, limits::kMaxIoChannels);
  // Widths are also multiplied (by 2 for gating and FiLM shifts) before the convolutions
  // would refuse a negative one.
  auto width = [&](const char* what, int value) {
    // The lower bound is checked first, so a negative width is refused before it is doubled or
    // multiplied below.
    limits::check_at_least(model, what, value, 0);
    check(model, what, value, limits::kMaxChannels);
  };
  for (const LayerArrayParams& p : arrays)
  {
    check(model, "layer count", static_cast<int64_t>(p.num_layers()), limits::kMaxLayers);
    width("input size", p.input_size);
    width("condition size", p.condition_size);
    width("channel count", p.channels);
    width("bottleneck", p.bottleneck);
    width("head size", p.head_size);
    width("head 1x1 channel count", p.head1x1.out_channels);
    check(model, "head kernel size", p.head_kernel_size, limits::kMaxKernelSize);
    check(model, "head dilation", p.head_dilation, limits::kMaxDilation);
    for (size_t l = 0; l < p.num_layers(); ++l)
    {
      check(model, "kernel size", p.kernel_sizes[l], limits::kMaxKernelSize);
      check(model, "dilation", p.dilations[l], limits::kMaxDilation);
    }
  }
  if (head)
  {
    check(model, "post-stack head layer count", static_cast<int64_t>(head->kernel_sizes.size()), limits::kMaxLayers);
    width("post-stack head channel count", head->channels);
    for (int kernelSize : head->kernel_sizes)
      check(model, "post-stack head kernel size", kernelSize, limits::kMaxKernelSize);
  }

  // Starts at 1 for the current sample. Example: one array with kernel size 3 at dilations 1 and 2
  // and a head kernel of 1 gives 1 + 2 + 4 + 0 = 7.
  int64_t receptiveField = 1;
  for (const LayerArrayParams& p : arrays)
  {
    for (size_t l = 0; l < p.num_layers(); ++l)
      receptiveField += lookback(p.dilations[l], p.kernel_sizes[l]);
    receptiveField += lookback(p.head_dilation, p.head_kernel_size);
  }
  if (head)
    for (int kernelSize : head->kernel_sizes)
      receptiveField += lookback(1, kernelSize);
  check(model, "receptive field", receptiveField, limits::kMaxReceptiveField);

  int64_t storage = 1; // the head scale
  for (const LayerArrayParams& p : arrays)
  {
    storage += convStorage(p.input_size, p.channels, 1, false, 1);
    for (size_t l = 0; l < p.num_layers(); ++l)
    {
      // Any gating mode other than NONE doubles the rows the dilated convolution and the input
      // mixin produce, e.g. bottleneck 8 becomes 16 rows.
      const int64_t mixed = (p.gating_modes[l] == GatingMode::NONE ? 1 : 2) * static_cast<int64_t>(p.bottleneck);
      const int64_t cs = p.condition_size;
      // The dilated convolution is biased and maps channels to the mixed rows; the input mixin
      // maps the condition to the same rows without bias.
      storage += convStorage(p.channels, mixed, p.kernel_sizes[l], true, p.groups_input);
      storage += convStorage(cs, mixed, 1, false, p.groups_input_mixin);
      if (p.layer1x1.active)
        storage += convStorage(p.bottleneck, p.channels, 1, true, p.layer1x1.groups);
      if (p.head1x1.active)
        storage += convStorage(p.bottleneck, p.head1x1.out_channels, 1, true, p.head1x1.groups);
      // Each FiLM is sized by the signal it modulates: channels before the convolution, mixed rows
      // after it and after the input mixin, condition rows before the input mixin, bottleneck rows
      // after the activation.
      storage += filmStorage(p.conv_pre_film, cs, p.channels) + filmStorage(p.conv_post_film, cs, mixed)
                 + filmStorage(p.input_mixin_pre_film, cs, cs) + filmStorage(p.input_mixin_post_film, cs, mixed)
                 + filmStorage(p.activation_pre_film, cs, mixed) + filmStorage(p.activation_post_film, cs, p.bottleneck);
      if (p.layer1x1.active)
        storage += filmStorage(p.layer1x1_post_film, cs, p.channels);
      if (p.head1x1.active)
        storage += filmStorage(p.head1x1_post_film, cs, p.head1x1.out_channels);
    }
    // The array's head convolution, from the head accumulator width to head_size.
    storage += convStorage(p.head_width(), p.head_size, p.head_kernel_size, p.head_bias, 1);
  }
  if (head)
    for (size_t i = 0; i < head->kernel_sizes.size(); ++i)
    {
      // The first post-stack convolution reads in_channels and the last writes out_channels; with
      // a single kernel size both apply to the same convolution, e.g. in_channels straight to
      // out_channels.
      const int64_t in = i == 0 ? head->in_channels : head->channels;
      const int64_t out = i + 1 == head->kernel_sizes.size() ? head->out_channels : head->channels;
      storage += convStorage(in, out, head->kernel_sizes[i], true, 1);
    }
  check(model, "weight storage", storage, limits::kMaxWeightStorage);
}

// Runs in the base initialiser: the limits must hold before the first member sized by them
// (the block pieces' per-output-channel pointers) allocates.
int checkedOutputChannelCount(int inChannels, const std::vector<LayerArrayParams>& arrays, bool withHead,
                              const std::optional<HeadParams>& headParams)
{
  const int outChannels = outputChannelCount(arrays, withHead, headParams);
  // The post-stack head is only counted when with_head is set; a head config given without it is
  // refused by the constructor.
  checkLimits(inChannels, outChannels, arrays, withHead ? headParams : std::nullopt);
  return outChannels;
}
} // namespace

WaveNet::WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale,
                 bool with_head, std::optional<HeadParams> head_params, std::vector<float> weights,
                 std::unique_ptr<DSP> condition_dsp, double expected_sample_rate)
: DSP(in_channels, checkedOutputChannelCount(in_channels, layer_array_params, with_head, head_params),
      expected_sample_rate)
, _pieces(in_channels, NumOutputChannels())
, _condition_dsp(std::move(condition_dsp))
, _head_scale(head_scale)
{
  // The condition model reads the same input block as the layer arrays, so its input width must
  // equal in_channels.
  if (_condition_dsp && _condition_dsp->NumInputChannels() != in_channels)
  {
    std::ostringstream message;
    message << "input channels of WaveNet (" << in_channels << ") don't match input channels of condition DSP ("
            << _condition_dsp->NumInputChannels() << "!\n";
    throw std::runtime_error(message.str());
  }
  if (with_head)
  {
    if (!head_params)
      throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
    // The post-stack head sums nothing itself: it reads the last array's head output, so its input
    // width is tied to that array's head_size.
    if (head_params->in_channels != layer_array_params.back().head_size)
      throw std::runtime_error("WaveNet head in_channels (" + text(head_params->in_channels)
                               + ") must match last layer array head_size ("
                               + text(layer_array_params.back().head_size) + ")");
    _post_head.emplace(*head_params);
  }
  else if (head_params)
    throw std::runtime_error("WaveNet: head configuration provided but with_head is false");

  // Without a condition model the condition is the raw input, so its width is in_channels.
  const int conditionRows = _condition_dsp ? _condition_dsp->NumOutputChannels() : in_channels;
  for (size_t i = 0; i < layer_array_params.size(); ++i)
  {
    const LayerArrayParams& params = layer_array_params[i];
    if (_condition_dsp && params.condition_size != conditionRows)
    {
      std::ostringstream message;
      message << "condition_size of layer " << i << " (" << params.condition_size
              << ") doesn't match output channels of condition DSP (" << conditionRows << "!\n";
      throw std::runtime_error(message.str());
    }
    // Each array is built before its channel check, so its own constructor checks run first and
    // may throw first.
    _layer_arrays.emplace_back(params);
    if (i > 0 && params.channels != layer_array_params[i - 1].head_size)
    {
      std::ostringstream message;
      message << "channels of layer " << i << " (" << params.channels << ") doesn't match head_size of preceding layer ("
              << layer_array_params[i - 1].head_size << "!\n";
      throw std::runtime_error(message.str());
    }
  }
  // Widths that process() relies on: a mismatch would read or write outside the buffers.
  for (size_t i = 0; i < layer_array_params.size(); ++i)
  {
    const LayerArrayParams& params = layer_array_params[i];
    const std::string array = "WaveNet: layer array " + std::to_string(i);
    // Array 0 reads the model input; every later array reads the previous array's layer output,
    // which has that array's channels rows.
    const int expectedInput = i == 0 ? in_channels : layer_array_params[i - 1].channels;
    if (params.input_size != expectedInput)
      throw std::runtime_error(array + " input_size (" + text(params.input_size) + ") must equal "
                               + (i == 0 ? "in_channels (" : "channels of the previous array (")
                               + text(expectedInput) + ")");
    if (params.condition_size != conditionRows)
      throw std::runtime_error(array + " condition_size (" + text(params.condition_size)
                               + ") must equal the condition width (" + text(conditionRows) + ")");
    // Later arrays seed their head accumulator with the previous array's head output, so the
    // widths must agree for the copy in LayerArray::Process.
    if (i > 0 && params.head_width() != layer_array_params[i - 1].head_size)
      throw std::runtime_error(array + " head accumulator width (" + text(params.head_width())
                               + ") must equal head_size of the previous array ("
                               + text(layer_array_params[i - 1].head_size) + ")");
  }

  // The fused stack is created before set_weights_, which copies the loaded weights into it.
  if (detail::FusedStack::supports(_layer_arrays))
    _fused = std::make_unique<detail::FusedStack>(_layer_arrays, in_channels, conditionRows);
  set_weights_(weights);

  // The warm-up length is the condition model's own warm-up (or 1 without one), plus every array's
  // receptive field, plus the post-stack head's receptive field less one.
  mPrewarmSamples = _condition_dsp ? _condition_dsp->GetPrewarmSamples() : 1;
  for (const detail::LayerArray& array : _layer_arrays)
    mPrewarmSamples += array.get_receptive_field();
  if (_post_head)
    mPrewarmSamples += _post_head->receptive_field() - 1;
  // Sized for the default block until the host calls SetMaxBufferSize.
  _size_work_areas(kDefaultMaxBufferSize);
}

WaveNet::~WaveNet() = default;

void WaveNet::use_general_path()
{
  // While the fused stack existed, _size_work_areas skipped the layer arrays' work areas;
  // re-sizing at the current frame count allocates them before the general path runs.
  _fused.reset();
  _size_work_areas(_sized_frames);
}

void WaveNet::set_weights_(std::vector<float>& weights)
{
  // Starts at 1 for the head scale, as the storage estimate in checkLimits does.
  long expected = 1; // the head scale
  for (const detail::LayerArray& array : _layer_arrays)
    expected += array.get_num_weights();
  if (_post_head)
    expected += _post_head->get_num_weights();
  const long provided = static_cast<long>(weights.size());
  // Checked up front so that no value beyond the end of the list is ever read.
  if (provided < expected)
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(provided)
                             + " weights, but the model expects more.");
  auto it = weights.begin();
  for (detail::LayerArray& array : _layer_arrays)
    array.set_weights_(it);
  if (_post_head)
    _post_head->set_weights_(it);
  // The head scale is read after every array and the post-stack head, so it is the last expected
  // value.
  _head_scale = *(it++);
  // The fused stack copies from the arrays' weights, so this must follow their loading.
  if (_fused)
    _fused->load_weights(_layer_arrays);
  // Surplus weights are reported only after every expected value is loaded, so the constructor
  // throws on a list that is too long as well as one too short.
  if (provided > expected)
    throw std::runtime_error("Weight mismatch: assigned " + std::to_string(expected) + " weights, but "
                             + std::to_string(provided) + " were provided.");
}

void WaveNet::SetPrewarmOnReset(bool prewarmOnReset)
{
  DSP::SetPrewarmOnReset(prewarmOnReset);
  if (_condition_dsp)
    _condition_dsp->SetPrewarmOnReset(prewarmOnReset);
}

void WaveNet::SetMaxBufferSize(int maxBufferSize)
{
  DSP::SetMaxBufferSize(maxBufferSize);
  // A non-positive size falls back to kDefaultMaxBufferSize.
  _size_work_areas(maxBufferSize > 0 ? maxBufferSize : kDefaultMaxBufferSize);
}

void WaveNet::_size_work_areas(int maxBufferSize)
{
  // Both the column count of every work matrix and the longest piece process() hands to
  // _process_piece.
  _sized_frames = maxBufferSize;
  _condition_input.setZero(mInputChannels, maxBufferSize);
  if (_condition_dsp)
  {
    _condition_dsp->SetMaxBufferSize(maxBufferSize);
    const int outputs = _condition_dsp->NumOutputChannels();
    _condition.setZero(outputs, maxBufferSize);
    // The condition model takes double channel pointers, so its input and output are staged in
    // double vectors; the pointer lists are rebuilt after each assign because assign may move the
    // storage.
    _condition_input_staging.assign(static_cast<size_t>(mInputChannels),
                                    std::vector<double>(static_cast<size_t>(maxBufferSize), 0.0));
    _condition_output_staging.assign(static_cast<size_t>(outputs),
                                     std::vector<double>(static_cast<size_t>(maxBufferSize), 0.0));
    _condition_input_pointers.clear();
    for (auto& channel : _condition_input_staging)
      _condition_input_pointers.push_back(channel.data());
    _condition_output_pointers.clear();
    for (auto& channel : _condition_output_staging)
      _condition_output_pointers.push_back(channel.data());
  }
  else
    _condition.setZero(mInputChannels, maxBufferSize);
  // The general path's work areas are only needed without the fused path.
  if (_fused)
    _fused->SetMaxBufferSize(maxBufferSize);
  else
    for (detail::LayerArray& array : _layer_arrays)
      array.SetMaxBufferSize(maxBufferSize);
  if (_post_head)
  {
    _post_head->SetMaxBufferSize(maxBufferSize);
    // Its rows are the post-stack head's in_channels, which the constructor tied to the last
    // array's head_size.
    _head_input.setZero(_post_head->get_in_channels(), maxBufferSize);
  }
}

void WaveNet::_set_condition_array(double** input, int n)
{
  for (int ch = 0; ch < mInputChannels; ++ch)
    for (int t = 0; t < n; ++t)
      _condition_input(ch, t) = static_cast<float>(input[ch][t]);
}

void WaveNet::_process_condition(int n)
{
  if (!_condition_dsp)
  {
    // Without a condition model the condition is a copy of the input block.
    _condition.leftCols(n) = _condition_input.leftCols(n);
    return;
  }
  for (int ch = 0; ch < mInputChannels; ++ch)
    for (int t = 0; t < n; ++t)
      _condition_input_staging[static_cast<size_t>(ch)][static_cast<size_t>(t)] = _condition_input(ch, t);
  // The condition model processes the same n frames, filling one output row per condition row.
  _condition_dsp->process(_condition_input_pointers.data(), _condition_output_pointers.data(), n);
  for (long ch = 0; ch < _condition.rows(); ++ch)
    for (int t = 0; t < n; ++t)
      _condition(ch, t) = static_cast<float>(_condition_output_staging[static_cast<size_t>(ch)][static_cast<size_t>(t)]);
}

void WaveNet::process(double** input, double** output, int n)
{
  // Empty or negative blocks do nothing, and the outputs are not written.
  if (n <= 0)
    return;
  // A block longer than _sized_frames reaches _process_piece in pieces of at most that many
  // frames, so no work matrix is read past its columns.
  _pieces.run(input, output, n, _sized_frames,
              [this](double** pieceInput, double** pieceOutput, int frames) {
                _process_piece(pieceInput, pieceOutput, frames);
              });
}

void WaveNet::_process_piece(double** input, double** output, int n)
{
  _set_condition_array(input, n);
  _process_condition(n);
  if (_fused)
  {
    _process_fused(output, n);
    return;
  }
  // The first array's head accumulator starts from zero; each later array is seeded with the
  // previous array's head output and reads its layer output as input.
  _layer_arrays.front().Process(_condition_input, _condition, n);
  for (size_t i = 1; i < _layer_arrays.size(); ++i)
    _layer_arrays[i].Process(_layer_arrays[i - 1].GetLayerOutputs(), _condition,
                             _layer_arrays[i - 1].GetHeadOutputs(), n);
  const Eigen::MatrixXf& last = _layer_arrays.back().GetHeadOutputs();
  if (_post_head)
  {
    // The head scale is applied before the post-stack head, not after it; only the head's
    // in_channels rows of the last head output are used.
    _head_input.leftCols(n) = _head_scale * last.topRows(_head_input.rows()).leftCols(n);
    _post_head->process(_head_input, n);
    const Eigen::MatrixXf& result = _post_head->GetOutput();
    for (int ch = 0; ch < mOutputChannels; ++ch)
      for (int t = 0; t < n; ++t)
        output[ch][t] = static_cast<double>(result(ch, t));
    return;
  }
  // Without a post-stack head the output width is the last array's head_size, so each output
  // channel is one scaled head row.
  for (int ch = 0; ch < mOutputChannels; ++ch)
    for (int t = 0; t < n; ++t)
      output[ch][t] = static_cast<double>(_head_scale * last(ch, t));
}

void WaveNet::_process_fused(double** output, int n)
{
  for (int ch = 0; ch < mInputChannels; ++ch)
  {
    // The fused path keeps its own row buffers, so the input and the condition are copied into
    // them before it runs.
    float* row = _fused->input_row(ch);
    for (int t = 0; t < n; ++t)
      row[t] = _condition_input(ch, t);
  }
  for (int ch = 0; ch < static_cast<int>(_condition.rows()); ++ch)
  {
    float* row = _fused->condition_row(ch);
    for (int t = 0; t < n; ++t)
      row[t] = _condition(ch, t);
  }
  _fused->process(n);
  if (_post_head)
  {
    for (int ch = 0; ch < static_cast<int>(_head_input.rows()); ++ch)
    {
      const float* last = _fused->head_output_row(ch);
      for (int t = 0; t < n; ++t)
        _head_input(ch, t) = _head_scale * last[t];
    }
    _post_head->process(_head_input, n);
    const Eigen::MatrixXf& result = _post_head->GetOutput();
    for (int ch = 0; ch < mOutputChannels; ++ch)
      for (int t = 0; t < n; ++t)
        output[ch][t] = static_cast<double>(result(ch, t));
    return;
  }
  for (int ch = 0; ch < mOutputChannels; ++ch)
  {
    const float* last = _fused->head_output_row(ch);
    for (int t = 0; t < n; ++t)
      output[ch][t] = static_cast<double>(_head_scale * last[t]);
  }
}

} // namespace wavenet
} // namespace nam
