#include "nam/wavenet/a2_fast.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "nam/json_numbers.h"
#include "nam/wavenet/a2_fast_model.h"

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
  for (size_t i = 0; i < N; ++i)
    if (!list[i].is_number_integer() || list[i].get<long long>() != expected[i])
      return false;
  return true;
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
    const float slope = entry.value("negative_slope", 0.0f);
    if (std::fabs(slope - 0.01f) > 1e-7f)
      return false;
  }
  return true;
}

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

// A FiLM block is inactive when absent, null, false, or an object whose "active" (default
// false here) is false.
bool filmInactive(const json& layer, const char* key)
{
  if (!layer.contains(key))
    return true;
  const json& film = layer[key];
  if (film.is_null() || (film.is_boolean() && !film.get<bool>()))
    return true;
  return film.is_object() && !film.value("active", false);
}

constexpr const char* kFiLMKeys[] = {"conv_pre_film",         "conv_post_film",       "input_mixin_pre_film",
                                     "input_mixin_post_film", "activation_pre_film",  "activation_post_film",
                                     "layer1x1_post_film",    "head1x1_post_film"};
} // namespace

bool is_a2_shape(const json& config, int* channels)
{
  if (!config.contains("layers") || !config["layers"].is_array() || config["layers"].size() != 1)
    return false;
  if (!absentOrNull(config, "head") || !absentOrNull(config, "condition_dsp"))
    return false;
  if (!config.contains("head_scale") || !config["head_scale"].is_number())
    return false;
  if (json_int_value(config, "in_channels", 1) != 1)
    return false;
  const json& layer = config["layers"][0];
  if (json_int_value(layer, "input_size", 0) != 1 || json_int_value(layer, "condition_size", 0) != 1)
    return false;
  const int c = json_int_value(layer, "channels", 0);
  if (c != json_int_value(layer, "bottleneck", 0) || (c != 3 && c != 8))
    return false;
  if (!integerListEquals(layer, "kernel_sizes", kKernelSizes) || !integerListEquals(layer, "dilations", kDilations))
    return false;
  if (!activationsAreLeakyReLU(layer))
    return false;
  if (!absentOrNull(layer, "gating_mode")
      && !allEntries(layer, "gating_mode", [](const json& e) { return e.is_string() && e.get<std::string>() == "none"; }))
    return false;
  if (layer.contains("gated") && layer["gated"].is_boolean() && layer["gated"].get<bool>())
    return false;
  if (!absentOrNull(layer, "secondary_activation")
      && !allEntries(layer, "secondary_activation", [](const json& e) { return e.is_null(); }))
    return false;
  if (layer.contains("head1x1") && layer["head1x1"].is_object() && layer["head1x1"].value("active", false))
    return false;
  if (!layer.contains("layer1x1") || !layer["layer1x1"].is_object())
    return false;
  if (!layer["layer1x1"].value("active", false) || json_int_value(layer["layer1x1"], "groups", 1) != 1)
    return false;
  if (!layer.contains("head") || !layer["head"].is_object())
    return false;
  const json& head = layer["head"];
  if (json_int_value(head, "out_channels", 0) != 1 || json_int_value(head, "kernel_size", 0) != 16
      || json_int_value(head, "head_dilation", 1) != 1
      || !head.value("bias", false))
    return false;
  for (const char* key : kFiLMKeys)
    if (!filmInactive(layer, key))
      return false;
  if (json_int_value(layer, "groups_input", 1) != 1 || json_int_value(layer, "groups_input_mixin", 1) != 1)
    return false;
  if (!absentOrNull(layer, "slimmable"))
    return false;
  if (channels != nullptr)
    *channels = c;
  return true;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double)
{
  int channels = 0;
  if (!is_a2_shape(config, &channels))
    throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
  return std::make_unique<A2FastConfig>(channels);
}

std::unique_ptr<DSP> A2FastConfig::create(std::vector<float> weights, double sampleRate)
{
  if (mChannels == 8)
    return std::make_unique<A2FastModel<8>>(weights, sampleRate);
  if (mChannels == 3)
    return std::make_unique<A2FastModel<3>>(weights, sampleRate);
  throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(mChannels));
}

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
