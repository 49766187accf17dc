#pragma once

// What every model fuzzer does with a model that loaded: run it the way a host would, so
// that faults in sizing and processing surface, not only in parsing.

#include <cstddef>
#include <memory>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"

namespace halvorn_fuzz
{

/// Resets the model for 64-frame blocks at 48 kHz, processes a quiet sine in blocks of 64,
/// 17 and 64 frames, prewarms when that is cheap, and repeats after picking the smallest
/// and a middle size of a slimmable model. document is the model file the model came from;
/// weightCount bounds the work per sample. Aborts only where a non-finite output is a fault
/// whatever the weights are: LSTM and Linear models with finite weights of moderate size.
void exercise_model(nam::DSP& model, const nlohmann::json& document, size_t weightCount);

/// The general WaveNet engine's weight count for a WaveNet config (head_scale included).
/// Only for configs that passed the size limits: it builds the layer arrays to count.
size_t wavenet_weight_count(const nlohmann::json& config, double sampleRate);

/// Loads with prewarm-on-reset off (prewarming is exercised within a budget instead).
std::unique_ptr<nam::DSP> load(const nlohmann::json& document);

} // namespace halvorn_fuzz
