// Linear, ConvNet and LSTM models against PyTorch (tools/reference/other_models_reference.py).
// Each fixture is a model file that also carries its reference input and output; the model
// streams the input whole, in blocks of 7 and frame by frame.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include <nlohmann/json.hpp>

#include "StreamingHelpers.h"
#include "nam/activations.h"
#include "nam/get_dsp.h"

namespace
{
using halvorn_test::FastTanhRestorer;

using halvorn_test::Channels;
using nlohmann::json;

const std::filesystem::path kDirectory = std::filesystem::path(HALVORN_NAM_FIXTURES_DIR) / "other_models";

json loadFixture(const std::string& name)
{
  std::ifstream file(kDirectory / (name + ".nam"));
  return json::parse(file);
}

// Largest deviation from the reference over all channels and block sizes, relative to each
// channel's RMS, or absolute.
double worstError(const json& document, bool relativeToRms)
{
  const auto input = document.at("reference_input").get<Channels>();
  const auto expected = document.at("reference_output").get<Channels>();
  const size_t frames = input.at(0).size();
  double worst = 0.0;
  for (int blockSize : {static_cast<int>(frames), 7, 1})
  {
    std::unique_ptr<nam::DSP> model = nam::get_dsp(document);
    EXPECT_EQ(static_cast<size_t>(model->NumInputChannels()), input.size());
    EXPECT_EQ(static_cast<size_t>(model->NumOutputChannels()), expected.size());
    model->SetMaxBufferSize(blockSize);
    const Channels out = halvorn_test::runInBlocks(*model, input, blockSize);
    for (size_t ch = 0; ch < expected.size(); ++ch)
    {
      const double level = halvorn_test::rms(expected[ch]);
      EXPECT_GT(level, 1e-3) << "channel " << ch;
      for (size_t t = 0; t < frames; ++t)
        worst = std::max(worst, std::abs(out[ch][t] - expected[ch][t]) / (relativeToRms ? level : 1.0));
    }
  }
  return worst;
}

class LinearReferenceTest : public testing::TestWithParam<std::string>
{
};

TEST_P(LinearReferenceTest, EveryImplementationMatchesPyTorch)
{
  json document = loadFixture(GetParam());
  for (const char* implementation : {"auto", "direct", "fft"})
  {
    SCOPED_TRACE(implementation);
    document["config"]["implementation"] = implementation;
    EXPECT_LT(worstError(document, true), 1e-5);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LinearReferenceTest,
                         testing::Values("linear_short_bias", "linear_short_no_bias", "linear_long_bias",
                                         "linear_long_no_bias"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

class ConvNetReferenceTest : public testing::TestWithParam<std::string>
{
};

TEST_P(ConvNetReferenceTest, MatchesPyTorch)
{
  FastTanhRestorer restore;
  nam::activations::Activation::disable_fast_tanh(); // the exact Tanh activation
  EXPECT_LT(worstError(loadFixture(GetParam()), true), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConvNetReferenceTest,
                         testing::Values("convnet_plain", "convnet_batchnorm", "convnet_grouped", "convnet_depthwise"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

class LstmReferenceTest : public testing::TestWithParam<std::string>
{
};

TEST_P(LstmReferenceTest, MatchesPyTorchExactlyWithoutAndCloselyWithFastTanh)
{
  FastTanhRestorer restore;
  const json document = loadFixture(GetParam());
  nam::activations::Activation::disable_fast_tanh();
  EXPECT_LT(worstError(document, true), 1e-5);
  // The fast tanh deviates from tanh by up to 4.4e-4; the recurrence carries that into the
  // output as an absolute error of the same order.
  nam::activations::Activation::enable_fast_tanh();
  EXPECT_LT(worstError(document, false), 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LstmReferenceTest,
                         testing::Values("lstm_one_layer", "lstm_two_layers", "lstm_wide_multi_output",
                                         "lstm_two_layers_two_outputs"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
