#pragma once

// The parsed description of a WaveNet: the value structures that carry a "config" object to
// the engine, the JSON parser with its checks, and the entry point that picks the kind of
// model a WaveNet config becomes (slimmable, the fixed-shape fast model, or the general
// engine). Loader thread only; every failure throws with a fixed text and builds nothing.

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam/activations.h"
#include "nam/dsp.h"

namespace nam
{
namespace wavenet
{

/// How a layer turns its pre-activation sum into the activated signal.
enum class GatingMode
{
  NONE = 0,    // B channels, primary activation
  GATED = 1,   // 2B channels: activation(first half) * secondary(second half)
  BLENDED = 2, // 2B channels: blend of activated and raw first half, weight secondary(second half)
};

/// Switch of one feature-wise modulation block.
struct _FiLMParams
{
  bool active = false;
  bool shift = false;
  int groups = 1;
};

/// The per-layer 1x1 from the bottleneck back to the residual channels.
struct Layer1x1Params
{
  bool active = true;
  int groups = 1;
};

/// The optional per-layer 1x1 applied to the layer's head (skip) output.
struct Head1x1Params
{
  bool active = false;
  int out_channels = 0;
  int groups = 1;
};

/// One layer, as the layer array hands it to the engine.
struct LayerParams
{
  int condition_size = 0;
  int channels = 0;
  int bottleneck = 0;
  int kernel_size = 0;
  int dilation = 1;
  activations::ActivationConfig activation;
  GatingMode gating_mode = GatingMode::NONE;
  int groups_input = 1;
  int groups_input_mixin = 1;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  activations::ActivationConfig secondary_activation;
  _FiLMParams conv_pre_film;
  _FiLMParams conv_post_film;
  _FiLMParams input_mixin_pre_film;
  _FiLMParams input_mixin_post_film;
  _FiLMParams activation_pre_film;
  _FiLMParams activation_post_film;
  _FiLMParams layer1x1_post_film;
  _FiLMParams head1x1_post_film;
};

/// One layer array. The per-layer vectors have one entry per layer (the length of
/// dilations); the constructor throws std::invalid_argument when they disagree.
struct LayerArrayParams
{
  LayerArrayParams(int input_size, int condition_size, int head_size, int head_dilation, int head_kernel_size,
                   int channels, int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
                   std::vector<activations::ActivationConfig> activation_configs,
                   std::vector<GatingMode> gating_modes, bool head_bias, int groups_input, int groups_input_mixin,
                   Layer1x1Params layer1x1, Head1x1Params head1x1,
                   std::vector<activations::ActivationConfig> secondary_activation_configs,
                   _FiLMParams conv_pre_film, _FiLMParams conv_post_film, _FiLMParams input_mixin_pre_film,
                   _FiLMParams input_mixin_post_film, _FiLMParams activation_pre_film,
                   _FiLMParams activation_post_film, _FiLMParams layer1x1_post_film,
                   _FiLMParams head1x1_post_film);

  /// The parameters of layer i (0 <= i < number of layers).
  LayerParams layer(size_t i) const;
  size_t num_layers() const { return dilations.size(); }
  /// Rows of the head accumulator: the head 1x1's outputs when active, else the bottleneck.
  int head_width() const { return head1x1.active ? head1x1.out_channels : bottleneck; }

  int input_size;
  int condition_size;
  int head_size;
  int head_dilation;
  int head_kernel_size;
  int channels;
  int bottleneck;
  std::vector<int> kernel_sizes;
  std::vector<int> dilations;
  std::vector<activations::ActivationConfig> activation_configs;
  std::vector<GatingMode> gating_modes;
  bool head_bias;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  std::vector<activations::ActivationConfig> secondary_activation_configs;
  _FiLMParams conv_pre_film;
  _FiLMParams conv_post_film;
  _FiLMParams input_mixin_pre_film;
  _FiLMParams input_mixin_post_film;
  _FiLMParams activation_pre_film;
  _FiLMParams activation_post_film;
  _FiLMParams layer1x1_post_film;
  _FiLMParams head1x1_post_film;
};

/// The post-stack head: activation then convolution, once per kernel size.
struct HeadParams
{
  int in_channels = 0;
  int channels = 0;
  int out_channels = 0;
  std::vector<int> kernel_sizes;
  activations::ActivationConfig activation;
};

/// A parsed general WaveNet. Builds at most one model when it holds a condition model,
/// because the condition model moves into that model.
class WaveNetConfig : public ModelConfig
{
public:
  std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;

  int in_channels = 1;
  std::vector<LayerArrayParams> layer_array_params;
  float head_scale = 1.0f;
  bool with_head = false;
  std::optional<HeadParams> head_params;
  std::unique_ptr<DSP> condition_dsp;
};

/// Parses and validates the general form; sampleRate is the model file's rate in Hz (or -1).
WaveNetConfig parse_config_json(const nlohmann::json& config, double sampleRate);

/// The registered parser for "WaveNet": a slimmable WaveNet when a layer array asks for
/// it, the fast fixed-shape model for the shipped shape, otherwise the general engine.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);

/// Maps "none", "gated", "blended" (case-sensitive); throws std::runtime_error otherwise.
GatingMode gating_mode_from_string(const std::string& name);

} // namespace wavenet
} // namespace nam
