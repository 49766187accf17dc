/*
 * Decides whether a WaveNet JSON config has the single fixed A2 shape and, if it does, builds a
 * config whose create() makes the hand-specialised model instead of the general engine.
 * is_a2_shape walks the raw JSON with the helpers above it and refuses any member outside the
 * shape. is_a2_config runs that test again and then checks the general parser's WaveNetConfig
 * field by field, so a file takes the fast path only when both readings agree.
 * create_a2_fast_config runs the JSON test before parsing and then both tests.
 * A2FastConfig::create then picks the 3- or 8-channel model from the channel count the test wrote
 * out.
 */
#include "nam/wavenet/a2_fast.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "nam/json_numbers.h"
#include "nam/wavenet/a2_fast_model.h"
#include "nam/wavenet/config.h"

namespace nam
{
namespace wavenet
{
namespace a2_fast
{
namespace
{
using nlohmann::json;

bool absentOrNull(const json& object, const char* key)
{
  // Null counts as absent here, as it does in the parser's present() test.
  return !object.contains(key) || object[key].is_null();
}

template <size_t N>
bool integerListEquals(const json& layer, const char* key, const std::array<int, N>& expected)
{
  if (!layer.contains(key))
    return false;
  const json& list = layer[key];
  if (!list.is_array() || list.size() != N)
    return false;
  // Each entry must be a JSON integer, so 6.0 is refused even though it equals 6. Entries are
  // compared as long long, so no narrowing can make a large value match, and the length must be
  // exactly N.
  for (size_t i = 0; i < N; ++i)
    if (!list[i].is_number_integer() || list[i].get<long long>() != expected[i])
      return false;
  return true;
}

// The float slope the fast model hard-codes, and how far a file's may be from it.
bool isA2Slope(float slope)
{
  return std::fabs(slope - 0.01f) <= 1e-7f;
}

bool activationsAreLeakyReLU(const json& layer)
{
  if (!layer.contains("activation"))
    return false;
  const json& list = layer["activation"];
  if (!list.is_array() || list.size() != kNumLayers)
    return false;
  for (const json& entry : list)
  {
    if (!entry.is_object() || entry.value("type", std::string()) != "LeakyReLU")
      return false;
    // A missing negative_slope reads as 0, which fails the slope test.
    if (!isA2Slope(entry.value("negative_slope", 0.0f)))
      return false;
  }
  return true;
}

// Callers reach this only when key is present and not null, so the unchecked layer[key] finds a
// member. The list must hold one accepted entry per layer.
bool allEntries(const json& layer, const char* key, bool (*accept)(const json&))
{
  const json& list = layer[key];
  if (!list.is_array() || list.size() != kNumLayers)
    return false;
  for (const json& entry : list)
    if (!accept(entry))
      return false;
  return true;
}

// A FiLM block is inactive when absent, false, or an object whose "active" is false. As in
// the general parser, an object without "active" is active. (null is refused by the
// parser, so it never reaches the fast path either.)
bool filmInactive(const json& layer, const char* key)
{
  if (!layer.contains(key))
    return true;
  const json& film = layer[key];
  if (film.is_boolean() && !film.get<bool>())
    return true;
  // A true boolean, a number or a string falls through to false, so it counts as active and
  // refuses the fast path.
  return film.is_object() && !film.value("active", true);
}

constexpr const char* kFiLMKeys[] = {"conv_pre_film",         "conv_post_film",       "input_mixin_pre_film",
                                     "input_mixin_post_film", "activation_pre_film",  "activation_post_film",
                                     "layer1x1_post_film",    "head1x1_post_film"};
} // namespace

bool is_a2_shape(const json& config, int* channels)
{
  // Exactly one layer array is allowed.
  if (!config.contains("layers") || !config["layers"].is_array() || config["layers"].size() != 1)
    return false;
  // A post-stack head or a condition DSP in any non-null form keeps the general engine.
  if (!absentOrNull(config, "head") || !absentOrNull(config, "condition_dsp"))
    return false;
  // Only the presence and type of head_scale are checked, because the fast model reads its head
  // scale from the weight stream.
  if (!config.contains("head_scale") || !config["head_scale"].is_number())
    return false;
  if (json_int_value(config, "in_channels", 1) != 1)
    return false;
  const json& layer = config["layers"][0];
  if (json_int_value(layer, "input_size", 0) != 1 || json_int_value(layer, "condition_size", 0) != 1)
    return false;
  const int c = json_int_value(layer, "channels", 0);
  // Channels must equal the bottleneck and be 3 or 8, the two widths A2FastModel is instantiated
  // for. A missing channels member reads as 0 and fails.
  if (c != json_int_value(layer, "bottleneck", 0) || (c != 3 && c != 8))
    return false;
  // The parser refuses "kernel_size" beside "kernel_sizes".
  if (layer.contains("kernel_size") || !integerListEquals(layer, "kernel_sizes", kKernelSizes)
      || !integerListEquals(layer, "dilations", kDilations))
    return false;
  if (!activationsAreLeakyReLU(layer))
    return false;
  // gating_mode may be absent or null; otherwise it must be a per-layer array of "none". A single
  // string "none" is refused here, even though the parser accepts it.
  if (!absentOrNull(layer, "gating_mode")
      && !allEntries(layer, "gating_mode", [](const json& e) { return e.is_string() && e.get<std::string>() == "none"; }))
    return false;
  // gated may appear only as the boolean false; true would make the parser choose GATED when there
  // is no gating_mode.
  if (layer.contains("gated") && !(layer["gated"].is_boolean() && !layer["gated"].get<bool>()))
    return false;
  // secondary_activation must be absent, null, or an array of nulls with one entry per layer.
  if (!absentOrNull(layer, "secondary_activation")
      && !allEntries(layer, "secondary_activation", [](const json& e) { return e.is_null(); }))
    return false;
  // The parser needs all three members of a "head1x1" object and of a "layer1x1" both.
  if (layer.contains("head1x1"))
  {
    const json& head1x1 = layer["head1x1"];
    // The head 1x1 must be switched off with the literal false. A missing head1x1 also passes,
    // since the parser then defaults it to inactive.
    if (!head1x1.is_object() || !head1x1.contains("active") || !head1x1.contains("out_channels")
        || !head1x1.contains("groups") || head1x1["active"] != false)
      return false;
  }
  // layer1x1 must be present, active and ungrouped, because the fast model always applies the
  // residual 1x1.
  if (!layer.contains("layer1x1") || !layer["layer1x1"].is_object())
    return false;
  const json& layer1x1 = layer["layer1x1"];
  if (!layer1x1.contains("active") || !layer1x1.contains("groups") || layer1x1["active"] != true
      || json_to_int(layer1x1["groups"]) != 1)
    return false;
  if (!layer.contains("head") || !layer["head"].is_object())
    return false;
  const json& head = layer["head"];
  // The array head must map to one output through kHeadTaps (16) undilated taps with a bias. The
  // legacy head_size form has no "head" object and is refused above, and a missing bias reads
  // false and fails.
  if (json_int_value(head, "out_channels", 0) != 1 || json_int_value(head, "kernel_size", 0) != 16
      || json_int_value(head, "head_dilation", 1) != 1
      || !head.value("bias", false))
    return false;
  // Every one of the eight FiLM blocks must be inactive.
  for (const char* key : kFiLMKeys)
    if (!filmInactive(layer, key))
      return false;
  if (json_int_value(layer, "groups_input", 1) != 1 || json_int_value(layer, "groups_input_mixin", 1) != 1)
    return false;
  // create_config sends slimmable objects that name a method to the slimmable builder, and any
  // other non-null value keeps the general engine.
  if (!absentOrNull(layer, "slimmable"))
    return false;
  // Written only on success, so a failed test leaves the caller's value unchanged.
  if (channels != nullptr)
    *channels = c;
  return true;
}

bool is_a2_config(const WaveNetConfig& parsed, const json& config, int* channels)
{
  int c = 0;
  try
  {
    // Exceptions from the JSON reads (wrong member types, integers out of int range) become a
    // plain refusal, so this function never throws.
    if (!is_a2_shape(config, &c))
      return false;
  }
  catch (const std::exception&)
  {
    return false; // a form the parser read and the shape test cannot: the general engine's
  }
  // These checks mirror the JSON ones on the parsed structure, so the parser's reading must also
  // be exactly the A2 function.
  if (parsed.in_channels != 1 || parsed.with_head || parsed.head_params || parsed.condition_dsp
      || parsed.layer_array_params.size() != 1)
    return false;
  const LayerArrayParams& p = parsed.layer_array_params.front();
  // The parsed width must equal the c found by the JSON test.
  if (p.input_size != 1 || p.condition_size != 1 || p.channels != c || p.bottleneck != c)
    return false;
  if (p.kernel_sizes != std::vector<int>(kKernelSizes.begin(), kKernelSizes.end())
      || p.dilations != std::vector<int>(kDilations.begin(), kDilations.end()))
    return false;
  // Each layer must parse as leaky ReLU with an explicit slope near 0.01 and no gating.
  for (size_t l = 0; l < p.num_layers(); ++l)
  {
    const activations::ActivationConfig& activation = p.activation_configs[l];
    if (activation.type != activations::ActivationType::LeakyReLU || !activation.negative_slope
        || !isA2Slope(*activation.negative_slope) || p.gating_modes[l] != GatingMode::NONE)
      return false;
  }
  if (!p.layer1x1.active || p.layer1x1.groups != 1 || p.head1x1.active || p.groups_input != 1
      || p.groups_input_mixin != 1)
    return false;
  // The parsed head kernel must have kHeadTaps taps, the count the fast head kernel reads.
  if (p.head_size != 1 || p.head_kernel_size != kHeadTaps || p.head_dilation != 1 || !p.head_bias)
    return false;
  for (const _FiLMParams* film : {&p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film,
                                  &p.input_mixin_post_film, &p.activation_pre_film, &p.activation_post_film,
                                  &p.layer1x1_post_film, &p.head1x1_post_film})
    if (film->active)
      return false;
  if (channels != nullptr)
    *channels = c;
  return true;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double sampleRate)
{
  const char* mismatch = "create_a2_fast_config: config does not match A2 shape";
  int channels = 0;
  // The JSON test runs before the parser, so a mismatch is refused without building a condition
  // DSP or parsing layers. Parse errors for files that pass it propagate unchanged.
  if (!is_a2_shape(config, &channels))
    throw std::runtime_error(mismatch);
  if (!is_a2_config(parse_config_json(config, sampleRate), config, &channels))
    throw std::runtime_error(mismatch);
  return std::make_unique<A2FastConfig>(channels);
}

std::unique_ptr<DSP> A2FastConfig::create(std::vector<float> weights, double sampleRate)
{
  // Only the two instantiated widths are accepted. For C = 3 the model reads 3 re-channel weights,
  // then 9K + 18 per layer over kernel sizes summing to 156, then 16 * 3 head weights plus bias
  // and scale: 3 + 1404 + 414 + 48 + 2 = 1871.
  if (mChannels == 8)
    return std::make_unique<A2FastModel<8>>(weights, sampleRate);
  if (mChannels == 3)
    return std::make_unique<A2FastModel<3>>(weights, sampleRate);
  throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(mChannels));
}

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
