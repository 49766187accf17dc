/*
 * Loads models from a file path, a parsed JSON document or a parsed record, each path funnelling
 * into the record overload. A file is read with a size bound and parsed to JSON, populate_dsp_data
 * fills a dspData, and get_dsp applies the optional prewarm flag through a thread-local scoped
 * default. The inner loader counts nested loads in a thread-local counter, checks depth, sample
 * rate and version, reads optional metadata, asks the registry to parse the architecture's config,
 * and create_dsp builds the model and attaches loudness and levels.
 */
#include "nam/get_dsp.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "nam/limits.h"
#include "nam/registry.h"
#include "nam/version.h"

namespace nam
{
namespace
{
// A present, non-null value that is not a number makes get<double> throw.
void readOptionalNumber(const nlohmann::json& metadata, const char* key, std::optional<double>& out)
{
  const auto found = metadata.find(key);
  if (found != metadata.end() && !found->is_null())
    out = found->get<double>();
}

// Models being loaded on this thread, the outermost included: condition models and
// container submodels load through get_dsp while the model that holds them is loading.
thread_local int gModelsLoading = 0;

class LoadingScope
{
public:
  LoadingScope() { ++gModelsLoading; }
  ~LoadingScope() { --gModelsLoading; }
  LoadingScope(const LoadingScope&) = delete;
  LoadingScope& operator=(const LoadingScope&) = delete;
};

// The scope is entered first, so the outermost load sees a count of 1 and checks depth 0; a
// submodel loaded inside it checks depth 1. The destructor decrements on a throw too.
std::unique_ptr<DSP> get_dsp_with_current_prewarm_default(dspData& conf)
{
  LoadingScope scope;
  limits::check("Model", "nesting depth", gModelsLoading - 1, limits::kMaxModelNesting);
  if (conf.expected_sample_rate > limits::kMaxSampleRateHz)
  {
    std::ostringstream message;
    message << "Model: sample rate " << conf.expected_sample_rate << " Hz exceeds the limit of "
            << limits::kMaxSampleRateHz;
    throw std::runtime_error(message.str());
  }
  // get_dsp(dspData&) is public, so a record not built by populate_dsp_data is checked here as
  // well.
  verify_config_version(conf.version);

  ModelMetadata metadata;
  metadata.version = conf.version;
  metadata.sample_rate = conf.expected_sample_rate;
  if (conf.metadata.is_object())
  {
    readOptionalNumber(conf.metadata, "loudness", metadata.loudness);
    readOptionalNumber(conf.metadata, "input_level_dbu", metadata.input_level);
    readOptionalNumber(conf.metadata, "output_level_dbu", metadata.output_level);
  }

  // The architecture name selects the registered parser, which throws or fails for unknown names
  // as the registry decides.
  std::unique_ptr<ModelConfig> modelConfig =
    ConfigParserRegistry::instance().parse(conf.architecture, conf.config, conf.expected_sample_rate);
  return create_dsp(std::move(modelConfig), std::move(conf.weights), metadata);
}
} // namespace

std::vector<float> GetWeights(const nlohmann::json& j)
{
  if (!j.contains("weights"))
    throw std::runtime_error("Corrupted model file is missing weights.");
  // Returns a copy of the list, since the document is const.
  return j["weights"].get<std::vector<float>>();
}

double get_sample_rate_from_nam_file(const nlohmann::json& j)
{
  if (j.contains("sample_rate"))
    return j["sample_rate"].get<double>();
  return -1.0;
}

void populate_dsp_data(const nlohmann::json& j, dspData& out)
{
  // at() rather than operator[]: a missing key must be refused, not read as null.
  const std::string version = j.at("version").get<std::string>();
  verify_config_version(version);
  nlohmann::json config = j.at("config");
  std::vector<float> weights = GetWeights(j);

  out.version = version;
  out.architecture = j.at("architecture").get<std::string>();
  out.config = std::move(config);
  // A missing metadata key leaves a null JSON value, which the loader skips because it is not an
  // object.
  out.metadata = j.contains("metadata") ? j["metadata"] : nlohmann::json();
  out.weights = std::move(weights);
  out.expected_sample_rate = get_sample_rate_from_nam_file(j);
}

std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata)
{
  // A null model is returned as is, with no metadata applied.
  std::unique_ptr<DSP> model = config->create(std::move(weights), metadata.sample_rate);
  if (!model)
    return model;
  if (metadata.loudness)
    model->SetLoudness(*metadata.loudness);
  if (metadata.input_level)
    model->SetInputLevel(*metadata.input_level);
  if (metadata.output_level)
    model->SetOutputLevel(*metadata.output_level);
  return model;
}

std::unique_ptr<DSP> get_dsp(dspData& conf, DspLoadOptions options)
{
  if (!options.prewarm_on_reset)
    return get_dsp_with_current_prewarm_default(conf);

  const bool prewarmOnReset = *options.prewarm_on_reset;
  // Submodels constructed during this load capture the flag through the scoped default; the call
  // below also sets it on the returned model directly.
  ScopedPrewarmOnResetDefault scope(prewarmOnReset);
  std::unique_ptr<DSP> model = get_dsp_with_current_prewarm_default(conf);
  if (model)
    model->SetPrewarmOnReset(prewarmOnReset);
  return model;
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& config, dspData& returnedConfig, DspLoadOptions options)
{
  populate_dsp_data(config, returnedConfig);
  // The record overload moves the weights out, so it gets a copy and returnedConfig keeps its
  // weights.
  dspData copy = returnedConfig;
  return get_dsp(copy, options);
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& config, DspLoadOptions options)
{
  dspData record;
  populate_dsp_data(config, record);
  return get_dsp(record, options);
}

std::unique_ptr<DSP> get_dsp(std::filesystem::path config_filename, dspData& returnedConfig,
                             DspLoadOptions options)
{
  if (!std::filesystem::exists(config_filename))
    throw std::runtime_error("Config file doesn't exist!\n");
  // Only a regular file is opened: a pipe would block the reader until a writer came, a
  // device such as /dev/zero never ends. Anything else, like a read error, ends as the JSON
  // parser's error on what was read (nothing). The read is bounded whatever the file does
  // after the check.
  std::error_code error;
  std::string contents;
  // The error_code overload does not throw; for a non-regular or unreadable path the contents stay
  // empty and parsing them throws.
  if (std::filesystem::is_regular_file(config_filename, error))
  {
    // Refuses an oversized file before reading it; when the size cannot be read, only the bounded
    // read below limits it.
    const auto size = std::filesystem::file_size(config_filename, error);
    if (!error)
      limits::check("Model file", "size in bytes", (int64_t)std::min<std::uintmax_t>(size, INT64_MAX),
                    limits::kMaxModelFileBytes);
    std::ifstream file(config_filename, std::ios::binary);
    std::vector<char> buffer(64 * 1024);
    // Reads 64 KiB chunks and stops once the contents pass the limit, so at most one chunk more
    // than the limit is held before the check below throws.
    while (file && (int64_t)contents.size() <= limits::kMaxModelFileBytes)
    {
      file.read(buffer.data(), (std::streamsize)buffer.size());
      contents.append(buffer.data(), (size_t)file.gcount());
    }
    limits::check("Model file", "size in bytes", (int64_t)contents.size(), limits::kMaxModelFileBytes);
  }
  const nlohmann::json document = nlohmann::json::parse(contents);
  return get_dsp(document, returnedConfig, options);
}

std::unique_ptr<DSP> get_dsp(std::filesystem::path config_filename, DspLoadOptions options)
{
  dspData record;
  return get_dsp(config_filename, record, options);
}

} // namespace nam
