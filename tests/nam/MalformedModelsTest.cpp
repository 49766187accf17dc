// Model files found by the fuzzers (fuzz/) that crashed, hung, overflowed or allocated
// without bound before their fix. Each is refused with a clear message or, where it is a
// valid model, loads and runs.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaveNetTestConfigs.h"
#include "nam/get_dsp.h"

namespace
{
using halvorn_test::messageOf;
using nlohmann::json;

json document(const char* architecture, const char* config, size_t weights)
{
  return halvorn_test::modelDocument(architecture, json::parse(config), std::vector<float>(weights, 0.1f));
}

struct Finding
{
  const char* name;
  json document;
  std::string message; // the refusal
};

TEST(MalformedModelsTest, FuzzerFindingsAreRefused)
{
  const std::vector<Finding> cases{
    // Slicing to -2136233204 channels multiplied it by the bottleneck in int.
    {"slimmable width below 1",
     document("WaveNet",
              R"({"head_scale": 0.5, "layers": [{"activation": "Tanh", "channels": 4, "condition_size": 1,
                  "dilations": [1, 2], "head_bias": true, "head_size": 1, "input_size": 1, "kernel_size": 2,
                  "slimmable": {"kwargs": {"allowed_channels": [-2136233204, 2, 4]},
                                "method": "slice_channels_uniform"}}]})",
              130),
     "SlimmableWavenet: allowed_channels entries must be at least 1"},
    // Doubled for gating in int before the convolution could refuse it.
    {"negative bottleneck of a gated layer",
     document("WaveNet",
              R"({"head_scale": 0.7, "layers": [{"activation": "Tanh", "bottleneck": -2147483648, "channels": 4,
                  "condition_size": 1, "dilations": [1, 3], "gating_mode": "gated", "head_size": 1, "head_bias": true,
                  "input_size": 1, "kernel_size": 2}]})",
              200),
     "WaveNet: bottleneck -2147483648 is below the minimum of 0"},
    // The container was always 1 in, 1 out and handed the host's single output buffer to
    // a submodel writing four.
    {"container submodels of other widths",
     json::parse(R"({"version": "0.7.0", "architecture": "SlimmableContainer", "weights": [], "config": {"submodels": [
       {"max_value": 0.5, "model": {"version": "0.7.0", "architecture": "Linear", "weights": [0.5],
        "config": {"receptive_field": 1, "bias": false, "in_channels": 1, "out_channels": 4}}},
       {"max_value": 1.0, "model": {"version": "0.7.0", "architecture": "Linear", "weights": [0.5],
        "config": {"receptive_field": 1, "bias": false}}}]}})"),
     "ContainerModel: submodels must all have the same input and output channel counts"},
  };
  for (const Finding& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] {
                auto model = nam::get_dsp(c.document, nam::DspLoadOptions{false});
                if (auto* slimmable = dynamic_cast<nam::SlimmableModel*>(model.get()))
                  slimmable->SetSlimmableSize(0.0);
              }),
              c.message);
  }
}

} // namespace
