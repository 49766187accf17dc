#pragma once

// Loading models: from a model file on disk, from a parsed JSON document or from a parsed
// record. Checks the format version, asks the registry for the architecture's parser,
// builds the model from the flat weight list and attaches the file's metadata. Loading
// allocates freely and may run on any thread, never the audio thread; the returned model is
// neither reset nor prewarmed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"

namespace nam
{

/// A parsed model file. Copyable; a copy duplicates the weights.
struct dspData
{
  std::string version;
  std::string architecture;
  nlohmann::json config;
  nlohmann::json metadata; // null when absent
  std::vector<float> weights;
  double expected_sample_rate = -1.0; // Hz, -1.0 when the file gives none
};

/// What create_dsp applies to a freshly built model.
struct ModelMetadata
{
  std::string version;
  double sample_rate = -1.0;
  std::optional<double> loudness;
  std::optional<double> input_level;  // dBu
  std::optional<double> output_level; // dBu
};

struct DspLoadOptions
{
  /// When set, the model and every sub-model built during the load get this
  /// prewarm-on-reset flag; otherwise the loading thread's default applies.
  std::optional<bool> prewarm_on_reset;
};

std::unique_ptr<DSP> get_dsp(std::filesystem::path config_filename, DspLoadOptions options = {});
/// Leaves the parsed record, weights included, in returnedConfig.
std::unique_ptr<DSP> get_dsp(std::filesystem::path config_filename, dspData& returnedConfig,
                             DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(const nlohmann::json& config, DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(const nlohmann::json& config, dspData& returnedConfig, DspLoadOptions options = {});
/// Moves the weights out of conf.
std::unique_ptr<DSP> get_dsp(dspData& conf, DspLoadOptions options = {});

void populate_dsp_data(const nlohmann::json& j, dspData& out);
std::vector<float> GetWeights(const nlohmann::json& j);
double get_sample_rate_from_nam_file(const nlohmann::json& j);
std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata);

} // namespace nam
