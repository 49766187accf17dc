// The inner parts of the general WaveNet: one layer, one layer array, the post-stack head.

#include <stdexcept>
#include <string>

#include "nam/wavenet/layer.h"

namespace nam
{
namespace wavenet
{
namespace detail
{
namespace
{
int gatingMultiplier(GatingMode mode)
{
  // Gated and blended layers double the rows of the convolution, and the upper half becomes the
  // gate or the blend. For example, bottleneck 8 in gated mode gives 16 mixed rows.
  return mode == GatingMode::NONE ? 1 : 2;
}

void buildFiLM(std::optional<FiLM>& film, const _FiLMParams& params, int conditionSize, int channels)
{
  if (params.active)
    film.emplace(conditionSize, channels, params.shift, params.groups);
}
} // namespace

// The convolution and the bias-free input mix-in both produce bottleneck × multiplier rows, so
// Process can add their outputs row for row.
Layer::Layer(const LayerParams& p)
: _conv(p.channels, p.bottleneck * gatingMultiplier(p.gating_mode), p.kernel_size, 1, p.dilation, p.groups_input)
, _input_mixin(p.condition_size, p.bottleneck * gatingMultiplier(p.gating_mode), false, p.groups_input_mixin)
, _gating_mode(p.gating_mode)
, _bottleneck(p.bottleneck)
, _head_is_pre_activation(p.gating_mode == GatingMode::NONE && !p.head1x1.active)
{
  // These checks run before any 1x1 or FiLM is built, so an invalid combination throws
  // std::invalid_argument and no layer is made.
  if (!p.layer1x1.active)
  {
    if (p.bottleneck != p.channels)
      throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(p.bottleneck)
                                  + ") must equal channels (" + std::to_string(p.channels) + ")");
    if (p.layer1x1_post_film.active)
      throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
  }
  if (!p.head1x1.active && p.head1x1_post_film.active)
    throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
  if (p.layer1x1.active)
    _layer1x1.emplace(p.bottleneck, p.channels, true, p.layer1x1.groups);
  if (p.head1x1.active)
    _head1x1.emplace(p.bottleneck, p.head1x1.out_channels, true, p.head1x1.groups);
  // A null result means the activation name was not recognized. Rejecting it here means Process
  // never calls through a null pointer.
  _activation = activations::Activation::get_activation(p.activation);
  if (!_activation)
    throw std::invalid_argument("WaveNet layer: unsupported activation");
  if (p.gating_mode != GatingMode::NONE)
  {
    _secondary_activation = activations::Activation::get_activation(p.secondary_activation);
    if (!_secondary_activation)
      throw std::invalid_argument("WaveNet layer: unsupported secondary activation");
    // Both modes take _activation as the input activation and the secondary activation as the gate
    // or the blend. Exactly one of _gating and _blending is set when the mode is not NONE, and
    // Process relies on that to choose.
    if (p.gating_mode == GatingMode::GATED)
      _gating.emplace(_activation, _secondary_activation, p.bottleneck);
    else
      _blending.emplace(_activation, _secondary_activation, p.bottleneck);
  }
  // Each FiLM is sized to the signal it modulates. The conv pre-FiLM covers the channels of the
  // input. The conv post-FiLM, mix-in post-FiLM and activation pre-FiLM cover the mixed rows. The
  // activation post-FiLM covers bottleneck rows. For example, bottleneck 8 gated gives 16 and 8.
  const int mixed = p.bottleneck * gatingMultiplier(p.gating_mode);
  buildFiLM(_conv_pre_film, p.conv_pre_film, p.condition_size, p.channels);
  buildFiLM(_conv_post_film, p.conv_post_film, p.condition_size, mixed);
  buildFiLM(_input_mixin_pre_film, p.input_mixin_pre_film, p.condition_size, p.condition_size);
  buildFiLM(_input_mixin_post_film, p.input_mixin_post_film, p.condition_size, mixed);
  buildFiLM(_activation_pre_film, p.activation_pre_film, p.condition_size, mixed);
  buildFiLM(_activation_post_film, p.activation_post_film, p.condition_size, p.bottleneck);
  // A post-1x1 FiLM is built only when its 1x1 exists; the constructor has already thrown for the
  // other combinations.
  if (_layer1x1)
    buildFiLM(_layer1x1_post_film, p.layer1x1_post_film, p.condition_size, p.channels);
  if (_head1x1)
    buildFiLM(_head1x1_post_film, p.head1x1_post_film, p.condition_size, p.head1x1.out_channels);
}

void Layer::SetMaxBufferSize(int maxBufferSize)
{
  _conv.SetMaxBufferSize(maxBufferSize);
  _input_mixin.SetMaxBufferSize(maxBufferSize);
  if (_layer1x1)
    _layer1x1->SetMaxBufferSize(maxBufferSize);
  if (_head1x1)
    _head1x1->SetMaxBufferSize(maxBufferSize);
  for (auto* film : {&_conv_pre_film, &_conv_post_film, &_input_mixin_pre_film, &_input_mixin_post_film,
                     &_activation_pre_film, &_activation_post_film, &_layer1x1_post_film, &_head1x1_post_film})
    if (*film)
      (*film)->SetMaxBufferSize(maxBufferSize);
  // _z holds the mixed rows of the convolution, the next-layer output has the layer's input
  // channels, and the head output has either the head 1x1's outputs or bottleneck rows.
  _z.setZero(_conv.get_out_channels(), maxBufferSize);
  _output_next_layer.setZero(_conv.get_in_channels(), maxBufferSize);
  _output_head.setZero(_head1x1 ? _head1x1->get_out_channels() : _bottleneck, maxBufferSize);
}

// The iterator is advanced by reference in a fixed order: convolution, mix-in, the 1x1s, then the
// FiLMs in the listed order. The next layer continues where this one stops, so this order must
// match the flat weight list.
void Layer::set_weights_(std::vector<float>::iterator& weights)
{
  _conv.set_weights_(weights);
  _input_mixin.set_weights_(weights);
  if (_layer1x1)
    _layer1x1->set_weights_(weights);
  if (_head1x1)
    _head1x1->set_weights_(weights);
  for (auto* film : {&_conv_pre_film, &_conv_post_film, &_input_mixin_pre_film, &_input_mixin_post_film,
                     &_activation_pre_film, &_activation_post_film, &_layer1x1_post_film, &_head1x1_post_film})
    if (*film)
      (*film)->set_weights_(weights);
}

long Layer::get_num_weights() const
{
  long count = _conv.get_num_weights() + _input_mixin.get_num_weights();
  if (_layer1x1)
    count += _layer1x1->get_num_weights();
  if (_head1x1)
    count += _head1x1->get_num_weights();
  for (const auto* film : {&_conv_pre_film, &_conv_post_film, &_input_mixin_pre_film, &_input_mixin_post_film,
                           &_activation_pre_film, &_activation_post_film, &_layer1x1_post_film, &_head1x1_post_film})
    if (*film)
      count += (*film)->get_num_weights();
  return count;
}

// Only the first n columns of x and condition are read. x has the layer's channels as rows.
void Layer::Process(const Eigen::MatrixXf& x, const Eigen::MatrixXf& condition, int n)
{
  if (_conv_pre_film)
  {
    _conv_pre_film->Process(x, condition, n);
    _conv.Process(_conv_pre_film->GetOutput(), n);
  }
  else
    _conv.Process(x, n);
  // The post-FiLMs modulate their inputs in place, after the convolution and the mix-in have
  // finished.
  if (_conv_post_film)
    _conv_post_film->Process_(_conv.GetOutput().leftCols(n), condition, n);

  if (_input_mixin_pre_film)
  {
    _input_mixin_pre_film->Process(condition, condition, n);
    _input_mixin.process_(_input_mixin_pre_film->GetOutput(), n);
  }
  else
    _input_mixin.process_(condition, n);
  if (_input_mixin_post_film)
    _input_mixin_post_film->Process_(_input_mixin.GetOutput().leftCols(n), condition, n);

  _z.leftCols(n).noalias() = _conv.GetOutput().leftCols(n) + _input_mixin.GetOutput().leftCols(n);
  if (_activation_pre_film)
    _activation_pre_film->Process_(_z.leftCols(n), condition, n);

  // a, the activated signal, is the top B rows of z in every mode.
  if (_gating_mode == GatingMode::NONE)
    _activation->apply(_z.data(), _z.rows() * static_cast<long>(n));
  else if (_gating)
    _gating->apply(_z.leftCols(n), _z.topRows(_bottleneck).leftCols(n));
  else
    _blending->apply(_z.leftCols(n), _z.topRows(_bottleneck).leftCols(n));
  // The post-activation FiLM sees only the top bottleneck rows, which hold the activated signal in
  // every mode.
  if (_activation_post_film)
    _activation_post_film->Process_(_z.topRows(_bottleneck).leftCols(n), condition, n);
  // This is a view into _z that both 1x1s read, so _z must not be written again before the end of
  // Process.
  const auto activated = _z.topRows(_bottleneck).leftCols(n);

  if (_layer1x1)
  {
    _layer1x1->process_(activated, n);
    if (_layer1x1_post_film)
      _layer1x1_post_film->Process_(_layer1x1->GetOutput().leftCols(n), condition, n);
  }

  if (_head1x1)
  {
    _head1x1->process_(activated, n);
    if (_head1x1_post_film)
      _head1x1_post_film->Process_(_head1x1->GetOutput().leftCols(n), condition, n);
    // Skip output from the head 1x1 after its optional FiLM.
    _output_head.leftCols(n) = _head1x1->GetOutput().leftCols(n);
  }
  else if (!_head_is_pre_activation)
    _output_head.leftCols(n) = activated;

  // Without a layer 1x1 the layer passes its input on unchanged and contributes only
  // through its skip output.
  if (_layer1x1)
    _output_next_layer.leftCols(n).noalias() = x.leftCols(n) + _layer1x1->GetOutput().leftCols(n);
  else
    _output_next_layer.leftCols(n) = x.leftCols(n);
}

LayerArray::LayerArray(const LayerArrayParams& params)
: _rechannel(params.input_size, params.channels, false, 1)
, _head_width(params.head_width())
{
  // Reserving first keeps the vector from reallocating while the layers are constructed in place.
  _layers.reserve(params.num_layers());
  for (size_t i = 0; i < params.num_layers(); ++i)
    _layers.emplace_back(params.layer(i));
  // The head convolution takes the accumulated skip sum of head_width rows; head_bias selects
  // whether it has a bias.
  _head = Conv1D(_head_width, params.head_size, params.head_kernel_size, params.head_bias ? 1 : 0,
                 params.head_dilation, 1);
}

void LayerArray::SetMaxBufferSize(int maxBufferSize)
{
  _rechannel.SetMaxBufferSize(maxBufferSize);
  _head.SetMaxBufferSize(maxBufferSize);
  for (Layer& layer : _layers)
    layer.SetMaxBufferSize(maxBufferSize);
  _layer_outputs.setZero(_get_channels(), maxBufferSize);
  _head_inputs.setZero(_head_width, maxBufferSize);
}

void LayerArray::set_weights_(std::vector<float>::iterator& weights)
{
  _rechannel.set_weights_(weights);
  for (Layer& layer : _layers)
    layer.set_weights_(weights);
  _head.set_weights_(weights);
}

long LayerArray::get_num_weights() const
{
  long count = _rechannel.get_num_weights() + _head.get_num_weights();
  for (const Layer& layer : _layers)
    count += layer.get_num_weights();
  return count;
}

int LayerArray::get_receptive_field() const
{
  // The head contributes dilation × (kernel − 1) frames. For example, kernel 3 at dilation 2 adds
  // 4, and each layer then adds its own field.
  int field = _head.get_dilation() * (static_cast<int>(_head.get_kernel_size()) - 1);
  for (const Layer& layer : _layers)
    field += layer.get_receptive_field();
  return field;
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n)
{
  // With no head inputs from an earlier array, the accumulator starts at silence.
  _head_inputs.setZero();
  ProcessInner(input, condition, n);
}

void LayerArray::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition,
                         const Eigen::MatrixXf& head_inputs, int n)
{
  // Only the first head_width rows of the earlier array's head signal seed the accumulator.
  _head_inputs.leftCols(n) = head_inputs.topRows(_head_width).leftCols(n);
  ProcessInner(input, condition, n);
}

// The rechannel maps the input to the array's channels. Each layer then reads the previous layer's
// next-layer output and adds its skip output into the accumulator, and the head convolution runs
// on the total.
void LayerArray::ProcessInner(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n)
{
  _rechannel.process_(input, n);
  const Eigen::MatrixXf* layerInput = &_rechannel.GetOutput();
  for (Layer& layer : _layers)
  {
    layer.Process(*layerInput, condition, n);
    _head_inputs.leftCols(n) += layer.GetOutputHead().leftCols(n);
    layerInput = &layer.GetOutputNextLayer();
  }
  // The last layer's residual output is copied out so that the next array can read it as its
  // input.
  _layer_outputs.leftCols(n) = layerInput->leftCols(n);
  _head.Process(_head_inputs, n);
}

Head::Head(const HeadParams& params)
: _in_channels(params.in_channels)
, _out_channels(params.out_channels)
{
  // An empty list would give a head with no convolutions, so construction throws
  // std::runtime_error instead.
  if (params.kernel_sizes.empty())
    throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  const size_t count = params.kernel_sizes.size();
  for (size_t i = 0; i < count; ++i)
  {
    if (params.kernel_sizes[i] < 1)
      throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    // The chain runs in_channels → channels → … → out_channels. For example, kernel sizes {3, 1}
    // give in→channels and then channels→out, and a single entry gives in→out directly.
    const int in = i == 0 ? params.in_channels : params.channels;
    const int out = i + 1 == count ? params.out_channels : params.channels;
    _convs.emplace_back(in, out, params.kernel_sizes[i], 1, 1, 1);
    auto activation = activations::Activation::get_activation(params.activation);
    if (!activation)
      throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    _activations.push_back(std::move(activation));
  }
}

void Head::SetMaxBufferSize(int maxBufferSize)
{
  for (Conv1D& conv : _convs)
    conv.SetMaxBufferSize(maxBufferSize);
}

void Head::set_weights_(std::vector<float>::iterator& weights)
{
  for (Conv1D& conv : _convs)
    conv.set_weights_(weights);
}

long Head::get_num_weights() const
{
  long count = 0;
  for (const Conv1D& conv : _convs)
    count += conv.get_num_weights();
  return count;
}

void Head::process(Eigen::MatrixXf& x, int n)
{
  Eigen::MatrixXf* input = &x;
  for (size_t i = 0; i < _convs.size(); ++i)
  {
    // The activation comes before each convolution, and it rewrites the first rows·n floats of its
    // input in place, the caller's x on the first pass. This relies on columns being contiguous,
    // so those floats are exactly the first n frames.
    _activations[i]->apply(input->data(), input->rows() * static_cast<long>(n));
    _convs[i].Process(*input, n);
    input = &_convs[i].GetOutput();
  }
}

int Head::receptive_field() const
{
  // Every convolution in the head uses dilation 1, so each adds kernel − 1 frames. For example,
  // {3, 1} gives 1 + 2 + 0 = 3.
  int field = 1;
  for (const Conv1D& conv : _convs)
    field += static_cast<int>(conv.get_kernel_size()) - 1;
  return field;
}

} // namespace detail
} // namespace wavenet
} // namespace nam
