#pragma once

// The fixed WaveNet shape that the shipped profiles use ("A2"): one layer array of 23
// layers (kernel sizes and dilations fixed), C = 3 or 8 residual channels with an equal
// bottleneck, leaky ReLU with slope 0.01, no gating, no FiLM, a layer 1x1, no head 1x1, a
// 16-tap array head to one output and one input. Such a config is built as a hand-written
// model instead of the general engine; both compute the same function.

#include <memory>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"

namespace nam
{
namespace wavenet
{
class WaveNetConfig;

namespace a2_fast
{

/// Pure shape test on the "config" object; on success writes C (3 or 8) to *channels when
/// given. Reads members the way the general parser does (a FiLM object without "active" is
/// active) and refuses every form the parser would refuse. Raises only the JSON library's
/// type errors for members of the wrong type and json_to_int's refusal of integers that do
/// not fit an int.
bool is_a2_shape(const nlohmann::json& config, int* channels = nullptr);

/// The fast-path decision for a config the general parser has read: the shape test above
/// on the JSON, and the parsed structure is exactly the one the fast model computes (so the
/// general engine would build the same function). Never throws; on success writes C.
bool is_a2_config(const WaveNetConfig& parsed, const nlohmann::json& config, int* channels = nullptr);

/// Throws std::runtime_error "create_a2_fast_config: config does not match A2 shape" unless
/// is_a2_shape holds and, once the general parser has read config (its errors pass
/// through), is_a2_config holds.
std::unique_ptr<ModelConfig> create_a2_fast_config(const nlohmann::json& config, double sampleRate);

} // namespace a2_fast
} // namespace wavenet
} // namespace nam
