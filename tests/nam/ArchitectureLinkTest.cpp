// Every architecture name a model file may carry loads through nam::get_dsp in a program
// linked the way the plug-in links the runtime: against the static `nam` library only, with
// no reference to any architecture unit. The linker keeps an architecture unit (and runs its
// registrar) only when something references it, so a unit without a link anchor is missing
// here and its files fail with "No config parser registered for architecture: <name>".
//
// Only headers of the runtime frame are included on purpose: naming an architecture's class
// here (a dynamic_cast to it, a call into its unit) would link that unit by itself and hide
// a missing anchor.

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "WaveNetTestConfigs.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"

namespace
{
using nlohmann::json;

// One layer array: 1 input, 2 channels, one layer of kernel size 2, legacy 1-tap head.
// Weights: re-channel 2, convolution 2 * 2 * 2 + 2, mix-in 2, layer 1x1 4 + 2, head 2 + 1,
// head scale 1.
constexpr size_t kSmallWaveNetWeights = 24;

json smallWaveNetArray()
{
  return {{"input_size", 1},     {"condition_size", 1}, {"channels", 2},      {"kernel_size", 2},
          {"dilations", {1}},    {"activation", "Tanh"}, {"head_size", 1},    {"head_bias", true}};
}

json document(const std::string& architecture, const json& config, const std::vector<float>& weights)
{
  return {{"version", "0.7.0"},
          {"architecture", architecture},
          {"config", config},
          {"weights", weights},
          {"sample_rate", 48000}};
}

struct ArchitectureFile
{
  const char* name; // the test's label
  json file;
  bool slimmable;   // implements nam::SlimmableModel
};

std::vector<ArchitectureFile> architectureFiles()
{
  using halvorn_test::randomWeights;
  json slimmableArray = smallWaveNetArray();
  slimmableArray["slimmable"] = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1, 2}}}}};
  const json linear = document("Linear", {{"receptive_field", 2}, {"bias", false}}, {0.5f, 0.25f});
  return {
    {"WaveNet", document("WaveNet", {{"layers", {smallWaveNetArray()}}, {"head_scale", 1.0}},
                         randomWeights(kSmallWaveNetWeights, 1)),
     false},
    {"WaveNet_A2Shape",
     document("WaveNet", halvorn_test::a2Config(3),
              randomWeights(static_cast<size_t>(halvorn_test::a2WeightCount(3)), 2)),
     false},
    {"SlimmableWavenet", document("SlimmableWavenet", {{"layers", {slimmableArray}}, {"head_scale", 1.0}},
                                  randomWeights(kSmallWaveNetWeights, 3)),
     true},
    {"SlimmableContainer",
     document("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", linear}}}}}, {}), true},
    {"Linear", linear, false},
    // channels 1, dilations [1]: convolution 2 + bias 1, head 1 + 1.
    {"ConvNet",
     document("ConvNet", {{"channels", 1}, {"dilations", {1}}, {"batchnorm", false}, {"activation", "Tanh"}},
              randomWeights(5, 4)),
     false},
    // One layer, input 1, hidden 1: 4 * 2 + 4 + 1 + 1 weights, head 1 + 1.
    {"LSTM", document("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, randomWeights(16, 5)),
     false},
  };
}

void PrintTo(const ArchitectureFile& file, std::ostream* out)
{
  *out << file.name;
}

class ArchitectureLinkTest : public testing::TestWithParam<ArchitectureFile>
{
};

TEST_P(ArchitectureLinkTest, LoadsAndProcessesThroughGetDsp)
{
  const ArchitectureFile& file = GetParam();
  std::unique_ptr<nam::DSP> model;
  try
  {
    model = nam::get_dsp(file.file);
  }
  catch (const std::exception& e)
  {
    FAIL() << e.what();
  }
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(dynamic_cast<nam::SlimmableModel*>(model.get()) != nullptr, file.slimmable);

  model->Reset(48000.0, 32);
  std::vector<double> in = halvorn_test::testSignal(64);
  std::vector<double> out(in.size(), std::nan(""));
  for (size_t position = 0; position < in.size(); position += 32)
  {
    double* input = in.data() + position;
    double* output = out.data() + position;
    model->process(&input, &output, 32);
  }
  double energy = 0.0;
  for (double v : out)
  {
    ASSERT_TRUE(std::isfinite(v));
    energy += v * v;
  }
  EXPECT_GT(energy, 0.0);
}

INSTANTIATE_TEST_SUITE_P(EveryArchitectureName, ArchitectureLinkTest, testing::ValuesIn(architectureFiles()),
                         [](const testing::TestParamInfo<ArchitectureFile>& info) { return info.param.name; });

} // namespace
