// The WaveNet config parser on arbitrary JSON (a "config" object, not a whole file). A
// config that parses is built with no weights, which runs every structural and size check
// and ends in the weight-count refusal; a config that gets that far is built again with
// exactly the weights it needs and run.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_runner.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

namespace
{
constexpr double kSampleRate = 48000.0;

bool onlyWeightsMissing(const std::string& message)
{
  return message == "Weight mismatch: provided 0 weights, but the model expects more."
         || message == "A2FastModel: weight stream exhausted";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const nlohmann::json config = nlohmann::json::parse(data, data + size, nullptr, false);
  if (config.is_discarded())
    return 0;
  try
  {
    try
    {
      nam::wavenet::create_config(config, kSampleRate)->create({}, kSampleRate);
      return 0; // a model without weights: nothing to run
    }
    catch (const std::runtime_error& e)
    {
      if (!onlyWeightsMissing(e.what()))
        return 0;
    }
    const size_t count = halvorn_fuzz::wavenet_weight_count(config, kSampleRate);
    std::vector<float> weights(count);
    for (size_t i = 0; i < count; ++i)
      weights[i] = 0.3f * static_cast<float>((i * 7919) % 17) / 17.0f - 0.15f;
    std::unique_ptr<nam::DSP> model = nam::wavenet::create_config(config, kSampleRate)->create(weights, kSampleRate);
    if (!model)
      return 0;
    model->SetPrewarmOnReset(false); // prewarming is exercised within a budget instead
    halvorn_fuzz::exercise_model(*model, nlohmann::json::object(), count);
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
