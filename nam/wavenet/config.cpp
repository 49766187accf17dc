/*
 * Reads a WaveNet JSON config into a WaveNetConfig and picks the engine that will run it.
 * parse_config_json builds the optional condition DSP, parses each layer array through
 * parseLayerArray and its readers, and then reads the optional post-stack head; every refusal is
 * an exception. create_config is registered under the name "WaveNet". It first hands slimmable
 * configs to the slimmable builder, then parses the config. It returns an A2FastConfig when
 * is_a2_config accepts the parse, and otherwise the WaveNetConfig itself, whose create() builds
 * the general WaveNet from the weights.
 */
#include "nam/wavenet/config.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "nam/get_dsp.h"
#include "nam/json_numbers.h"
#include "nam/registry.h"
#include "nam/slimmable_wavenet.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/a2_fast_model.h"
#include "nam/wavenet/wavenet.h"

namespace nam
{
namespace wavenet
{
namespace
{
using activations::ActivationConfig;
using nlohmann::json;

// A missing member reads as null, so a required number that is absent fails with the JSON
// library's "type must be number, but is null".
const json& member(const json& object, const char* key)
{
  // The null is static, so the reference returned for a missing key stays valid after the call
  // returns.
  static const json null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

bool present(const json& object, const char* key)
{
  // Null counts as absent, so "head": null and "condition_dsp": null switch those parts off.
  return object.contains(key) && !object[key].is_null();
}

std::string arrayPrefix(size_t i)
{
  return "Layer array " + std::to_string(i) + ": ";
}

// Absent or false: inactive. An object: "active" and "shift" default to true. Anything else
// (null, true, a number) fails with the JSON library's error for value() on a non-object.
_FiLMParams readFiLM(const json& layer, const char* key)
{
  _FiLMParams film;
  const auto found = layer.find(key);
  if (found == layer.end() || (found->is_boolean() && !found->get<bool>()))
    return film;
  film.active = found->value("active", true);
  film.shift = found->value("shift", true);
  film.groups = json_int_value(*found, "groups", 1);
  return film;
}

// The array head as read from either the "head" object or the legacy members, before it is spread
// into LayerArrayParams.
struct ArrayHead
{
  int size;
  int dilation;
  int kernelSize;
  bool bias;
};

ArrayHead readArrayHead(const json& layer, size_t i)
{
  // A non-null "head" object wins. out_channels, kernel_size and bias are required through at(),
  // and head_dilation defaults to 1.
  if (present(layer, "head"))
  {
    const json& head = layer["head"];
    if (!head.is_object())
      throw std::runtime_error(arrayPrefix(i) + "'head' must be a JSON object");
    ArrayHead result;
    result.size = json_to_int(head.at("out_channels"));
    result.dilation = json_int_value(head, "head_dilation", 1);
    result.kernelSize = json_to_int(head.at("kernel_size"));
    result.bias = head.at("bias").get<bool>();
    if (result.kernelSize <= 0)
      throw std::runtime_error(arrayPrefix(i) + "head.kernel_size must be >= 1");
    return result;
  }
  if (!layer.contains("head_size"))
    throw std::runtime_error(arrayPrefix(i)
                             + "expected 'head' object with out_channels, kernel_size, and bias, or legacy "
                               "'head_size' and 'head_bias'");
  // Legacy form: head_size and head_bias, with dilation 1 and a single tap.
  return {json_to_int(layer["head_size"]), 1, 1, layer.at("head_bias").get<bool>()};
}

std::vector<int> readKernelSizes(const json& layer, size_t i, size_t numLayers)
{
  const bool hasSingle = layer.contains("kernel_size");
  const bool hasList = layer.contains("kernel_sizes");
  if (hasSingle && hasList)
    throw std::runtime_error(arrayPrefix(i) + "only one of kernel_size (int) or kernel_sizes (array) may be provided");
  if (!hasSingle && !hasList)
    throw std::runtime_error(arrayPrefix(i) + "either kernel_size (int) or kernel_sizes (array) must be provided");
  // A single kernel_size is repeated for every layer; for example, 6 with 23 dilations gives 23
  // sixes.
  if (hasSingle)
    return std::vector<int>(numLayers, json_to_int(layer["kernel_size"]));
  const json& list = layer["kernel_sizes"];
  if (!list.is_array())
    throw std::runtime_error(arrayPrefix(i) + "kernel_sizes must be an array");
  std::vector<int> sizes;
  // Every entry is converted before the length check, so a bad entry fails with json_to_int's
  // error even when the count is also wrong.
  for (const json& entry : list)
    sizes.push_back(json_to_int(entry));
  if (sizes.size() != numLayers)
    throw std::runtime_error(arrayPrefix(i) + "kernel_sizes array size (" + std::to_string(sizes.size())
                             + ") must match dilations size (" + std::to_string(numLayers) + ")");
  return sizes;
}

std::vector<ActivationConfig> readActivations(const json& layer, size_t i, size_t numLayers)
{
  const json& activation = member(layer, "activation");
  // An array gives one config per layer. Any other value, including a missing one read as null, is
  // parsed once and copied to every layer.
  if (activation.is_array())
  {
    if (activation.size() != numLayers)
      throw std::runtime_error(arrayPrefix(i) + "activation array size (" + std::to_string(activation.size())
                               + ") must match dilations size (" + std::to_string(numLayers) + ")");
    std::vector<ActivationConfig> configs;
    for (const json& entry : activation)
      configs.push_back(ActivationConfig::from_json(entry));
    return configs;
  }
  return std::vector<ActivationConfig>(numLayers, ActivationConfig::from_json(activation));
}

// Layers without gating get a default-constructed placeholder that is never read.
void readGating(const json& layer, size_t i, size_t numLayers, std::vector<GatingMode>& modes,
                std::vector<ActivationConfig>& secondaries)
{
  const ActivationConfig sigmoid = ActivationConfig::simple(activations::ActivationType::Sigmoid);
  const bool hasSecondary = layer.contains("secondary_activation");
  const json& secondary = member(layer, "secondary_activation");
  // gating_mode wins over gated; with neither, every layer is ungated.
  if (layer.contains("gating_mode"))
  {
    const json& gating = layer["gating_mode"];
    if (gating.is_array())
    {
      for (const json& entry : gating)
      {
        // Entries must be strings, otherwise get() throws a type error, and
        // gating_mode_from_string refuses unknown names.
        const GatingMode mode = gating_mode_from_string(entry.get<std::string>());
        modes.push_back(mode);
        if (mode == GatingMode::NONE)
          secondaries.emplace_back();
        else if (hasSecondary && secondary.is_array())
        {
          // secondary[modes.size() - 1] is this layer's entry. The running check keeps the index
          // in range; for example, a gated third entry needs at least 3 secondaries. The exact
          // length is checked after the loop.
          if (secondary.size() < modes.size())
            throw std::runtime_error(arrayPrefix(i) + "secondary_activation array size must be at least "
                                     + std::to_string(modes.size()));
          secondaries.push_back(ActivationConfig::from_json(secondary[modes.size() - 1]));
        }
        else if (hasSecondary)
          secondaries.push_back(ActivationConfig::from_json(secondary));
        else
          secondaries.push_back(sigmoid);
      }
      // Lengths are checked only after the loop, so an unknown gating name in an overlong list is
      // reported first.
      if (modes.size() != numLayers)
        throw std::runtime_error(arrayPrefix(i) + "gating_mode array size (" + std::to_string(modes.size())
                                 + ") must match dilations size (" + std::to_string(numLayers) + ")");
      if (hasSecondary && secondary.is_array() && secondary.size() != numLayers)
        throw std::runtime_error(arrayPrefix(i) + "secondary_activation array size ("
                                 + std::to_string(secondary.size()) + ") must match dilations size ("
                                 + std::to_string(numLayers) + ")");
      return;
    }
    const GatingMode mode = gating_mode_from_string(gating.get<std::string>());
    modes.assign(numLayers, mode);
    if (mode == GatingMode::NONE)
      secondaries.assign(numLayers, ActivationConfig());
    else
      secondaries.assign(numLayers, hasSecondary ? ActivationConfig::from_json(secondary) : sigmoid);
    return;
  }
  // gated must be a boolean. True makes every layer GATED with sigmoid secondaries.
  if (layer.contains("gated") && layer["gated"].get<bool>())
  {
    modes.assign(numLayers, GatingMode::GATED);
    secondaries.assign(numLayers, sigmoid);
    return;
  }
  modes.assign(numLayers, GatingMode::NONE);
  secondaries.assign(numLayers, ActivationConfig());
}

LayerArrayParams parseLayerArray(const json& layer, size_t i)
{
  // The reads run in this order, which decides which error a bad file reports first. channels,
  // input_size and condition_size are required.
  const int groupsInput = json_int_value(layer, "groups_input", 1);
  const int groupsInputMixin = json_int_value(layer, "groups_input_mixin", 1);
  const int channels = json_to_int(member(layer, "channels"));
  // bottleneck defaults to channels.
  const int bottleneck = json_int_value(layer, "bottleneck", channels);
  Layer1x1Params layer1x1;
  // A present layer1x1 needs both active and groups; when it is absent, the Layer1x1Params
  // defaults stand.
  if (layer.contains("layer1x1"))
  {
    layer1x1.active = layer["layer1x1"].at("active").get<bool>();
    layer1x1.groups = json_to_int(layer["layer1x1"].at("groups"));
  }
  const int inputSize = json_to_int(member(layer, "input_size"));
  const int conditionSize = json_to_int(member(layer, "condition_size"));
  const ArrayHead head = readArrayHead(layer, i);
  const std::vector<int> dilations = json_to_int_list(member(layer, "dilations"));
  // The dilations list sets the layer count that every other per-layer list must match.
  const size_t numLayers = dilations.size();
  std::vector<int> kernelSizes = readKernelSizes(layer, i, numLayers);
  std::vector<ActivationConfig> activationConfigs = readActivations(layer, i, numLayers);
  std::vector<GatingMode> gatingModes;
  std::vector<ActivationConfig> secondaries;
  readGating(layer, i, numLayers, gatingModes, secondaries);
  // Without a head1x1 member, the head 1x1 is inactive, with out_channels equal to channels and
  // one group.
  Head1x1Params head1x1{false, channels, 1};
  if (layer.contains("head1x1"))
  {
    const json& object = layer["head1x1"];
    head1x1 = {object.at("active").get<bool>(), json_to_int(object.at("out_channels")), json_to_int(object.at("groups"))};
  }
  const _FiLMParams convPre = readFiLM(layer, "conv_pre_film");
  const _FiLMParams convPost = readFiLM(layer, "conv_post_film");
  const _FiLMParams mixinPre = readFiLM(layer, "input_mixin_pre_film");
  const _FiLMParams mixinPost = readFiLM(layer, "input_mixin_post_film");
  const _FiLMParams activationPre = readFiLM(layer, "activation_pre_film");
  const _FiLMParams activationPost = readFiLM(layer, "activation_post_film");
  const _FiLMParams layer1x1Post = readFiLM(layer, "layer1x1_post_film");
  const _FiLMParams head1x1Post = readFiLM(layer, "head1x1_post_film");
  // The only cross-member rule here: a post-1x1 FiLM needs the layer 1x1 it follows.
  if (layer1x1Post.active && !layer1x1.active)
    throw std::runtime_error(arrayPrefix(i) + "layer1x1_post_film cannot be active when layer1x1.active is false");
  return LayerArrayParams(inputSize, conditionSize, head.size, head.dilation, head.kernelSize, channels, bottleneck,
                          std::move(kernelSizes), dilations, std::move(activationConfigs), std::move(gatingModes),
                          head.bias, groupsInput, groupsInputMixin, layer1x1, head1x1, std::move(secondaries),
                          convPre, convPost, mixinPre, mixinPost, activationPre, activationPost, layer1x1Post,
                          head1x1Post);
}

HeadParams parsePostStackHead(const json& head, int lastHeadSize)
{
  HeadParams params;
  params.in_channels = lastHeadSize;
  // in_channels is optional and only checked; the value used is always the last array's head_size.
  if (present(head, "in_channels"))
  {
    const int given = json_to_int(head["in_channels"]);
    if (given != lastHeadSize)
      throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(given)
                               + ") must equal last layer's head_size (" + std::to_string(lastHeadSize) + ")");
  }
  params.channels = json_to_int(head.at("channels"));
  params.out_channels = json_to_int(head.at("out_channels"));
  params.kernel_sizes = json_to_int_list(head.at("kernel_sizes"));
  params.activation = ActivationConfig::from_json(head.at("activation"));
  // At least one head kernel size is required.
  if (params.kernel_sizes.empty())
    throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
  return params;
}

void requireSize(size_t size, size_t numLayers, const char* name)
{
  // Throws invalid_argument, for bad constructor arguments, where the parser's own refusals are
  // runtime_error.
  if (size != numLayers)
    throw std::invalid_argument("LayerArrayParams: dilations size (" + std::to_string(numLayers) + ") must match "
                                + name + " size (" + std::to_string(size) + ")");
}

} // namespace

LayerArrayParams::LayerArrayParams(
  int input_size_, int condition_size_, int head_size_, int head_dilation_, int head_kernel_size_, int channels_,
  int bottleneck_, std::vector<int> kernel_sizes_, std::vector<int> dilations_,
  std::vector<ActivationConfig> activation_configs_, std::vector<GatingMode> gating_modes_, bool head_bias_,
  int groups_input_, int groups_input_mixin_, Layer1x1Params layer1x1_, Head1x1Params head1x1_,
  std::vector<ActivationConfig> secondary_activation_configs_, _FiLMParams conv_pre_film_,
  _FiLMParams conv_post_film_, _FiLMParams input_mixin_pre_film_, _FiLMParams input_mixin_post_film_,
  _FiLMParams activation_pre_film_, _FiLMParams activation_post_film_, _FiLMParams layer1x1_post_film_,
  _FiLMParams head1x1_post_film_)
: input_size(input_size_)
, condition_size(condition_size_)
, head_size(head_size_)
, head_dilation(head_dilation_)
, head_kernel_size(head_kernel_size_)
, channels(channels_)
, bottleneck(bottleneck_)
, kernel_sizes(std::move(kernel_sizes_))
, dilations(std::move(dilations_))
, activation_configs(std::move(activation_configs_))
, gating_modes(std::move(gating_modes_))
, head_bias(head_bias_)
, groups_input(groups_input_)
, groups_input_mixin(groups_input_mixin_)
, layer1x1(layer1x1_)
, head1x1(head1x1_)
, secondary_activation_configs(std::move(secondary_activation_configs_))
, conv_pre_film(conv_pre_film_)
, conv_post_film(conv_post_film_)
, input_mixin_pre_film(input_mixin_pre_film_)
, input_mixin_post_film(input_mixin_post_film_)
, activation_pre_film(activation_pre_film_)
, activation_post_film(activation_post_film_)
, layer1x1_post_film(layer1x1_post_film_)
, head1x1_post_film(head1x1_post_film_)
{
  // The constructor rechecks what the parser enforces, so a LayerArrayParams built in code keeps
  // the same invariants. These are at least one layer, a head kernel of at least 1, and one kernel
  // size, activation, gating mode and secondary per dilation.
  if (head_kernel_size < 1)
    throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
  if (kernel_sizes.empty())
    throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
  const size_t numLayers = dilations.size();
  requireSize(kernel_sizes.size(), numLayers, "kernel_sizes");
  requireSize(activation_configs.size(), numLayers, "activation_configs");
  requireSize(gating_modes.size(), numLayers, "gating_modes");
  requireSize(secondary_activation_configs.size(), numLayers, "secondary_activation_configs");
}

LayerParams LayerArrayParams::layer(size_t i) const
{
  // Copies the array-wide members together with the i-th entry of each per-layer list. i must be
  // below dilations.size(), since the lists are indexed unchecked.
  LayerParams p;
  p.condition_size = condition_size;
  p.channels = channels;
  p.bottleneck = bottleneck;
  p.kernel_size = kernel_sizes[i];
  p.dilation = dilations[i];
  p.activation = activation_configs[i];
  p.gating_mode = gating_modes[i];
  p.groups_input = groups_input;
  p.groups_input_mixin = groups_input_mixin;
  p.layer1x1 = layer1x1;
  p.head1x1 = head1x1;
  p.secondary_activation = secondary_activation_configs[i];
  p.conv_pre_film = conv_pre_film;
  p.conv_post_film = conv_post_film;
  p.input_mixin_pre_film = input_mixin_pre_film;
  p.input_mixin_post_film = input_mixin_post_film;
  p.activation_pre_film = activation_pre_film;
  p.activation_post_film = activation_post_film;
  p.layer1x1_post_film = layer1x1_post_film;
  p.head1x1_post_film = head1x1_post_film;
  return p;
}

GatingMode gating_mode_from_string(const std::string& name)
{
  // Names are matched exactly and case-sensitively; anything else throws.
  if (name == "none")
    return GatingMode::NONE;
  if (name == "gated")
    return GatingMode::GATED;
  if (name == "blended")
    return GatingMode::BLENDED;
  throw std::runtime_error("Invalid gating_mode: " + name);
}

WaveNetConfig parse_config_json(const json& config, double sampleRate)
{
  WaveNetConfig result;
  // The condition DSP is built first, and its expected rate must equal sampleRate exactly, so a
  // mismatched nested model fails before any layer is read.
  if (present(config, "condition_dsp"))
  {
    result.condition_dsp = get_dsp(config["condition_dsp"]);
    const double conditionRate = result.condition_dsp->GetExpectedSampleRate();
    if (conditionRate != sampleRate)
    {
      std::ostringstream message;
      message << "Condition DSP expected sample rate (" << conditionRate
              << ") doesn't match WaveNet expected sample rate (" << sampleRate << "!\n";
      throw std::runtime_error(message.str());
    }
  }
  // layers is required, since at() throws when it is absent, and must be an array. An empty array
  // passes the loop and is refused below.
  const json& layers = config.at("layers");
  if (!layers.is_array())
    throw std::runtime_error("WaveNet config: 'layers' must be an array");
  for (size_t i = 0; i < layers.size(); ++i)
    result.layer_array_params.push_back(parseLayerArray(layers[i], i));
  result.with_head = present(config, "head");
  // head_scale is required and is read as a float.
  result.head_scale = config.at("head_scale").get<float>();
  result.in_channels = json_int_value(config, "in_channels", 1);
  if (result.layer_array_params.empty())
    throw std::runtime_error("WaveNet config requires at least one layer array");
  if (result.with_head)
    result.head_params = parsePostStackHead(config["head"], result.layer_array_params.back().head_size);
  return result;
}

std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double sampleRate)
{
  return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head, head_params,
                                   std::move(weights), std::move(condition_dsp), sampleRate);
}

std::unique_ptr<ModelConfig> create_config(const json& config, double sampleRate)
{
  if (config.contains("layers") && config["layers"].is_array())
  {
    // The first layer with a slimmable object naming a non-empty method decides:
    // slice_channels_uniform goes to the slimmable builder, and any other name throws. Layers
    // without a method are skipped.
    for (const json& layer : config["layers"])
    {
      if (!layer.contains("slimmable") || !layer["slimmable"].is_object())
        continue;
      const std::string method = layer["slimmable"].value("method", std::string());
      if (method.empty())
        continue;
      if (method == "slice_channels_uniform")
        return slimmable_wavenet::create_config(config, sampleRate);
      throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
    }
  }
  // The general parser reads (and refuses) every config first, and the fast path is chosen
  // from what it read: a file the general engine would refuse or build differently can
  // never take the fast model.
  WaveNetConfig parsed = parse_config_json(config, sampleRate);
  // Receives 3 or 8 only when is_a2_config accepts the parse.
  int channels = 0;
  if (a2_fast::is_a2_config(parsed, config, &channels))
    return std::make_unique<a2_fast::A2FastConfig>(channels);
  return std::make_unique<WaveNetConfig>(std::move(parsed));
}

} // namespace wavenet
} // namespace nam

namespace
{
// Static registration ties the architecture name "WaveNet" to create_config when this translation
// unit is initialised.
nam::ConfigParserHelper _register_WaveNet("WaveNet", nam::wavenet::create_config);
}
NAM_DEFINE_ARCHITECTURE_ANCHOR(wavenet)
