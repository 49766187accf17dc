// General WaveNets against PyTorch (tools/reference/wavenet_reference.py): gated and blended
// layers, every FiLM position with and without shift, a condition model, a post-stack head,
// two layer arrays and the legacy head form. Each fixture is a model file that also carries
// its reference input and output.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nam/get_dsp.h"
#include "nam/wavenet/wavenet.h"

namespace
{
using nlohmann::json;

// The wavenet folder under the fixtures directory that the build defines.
const std::filesystem::path kDirectory = std::filesystem::path(HALVORN_NAM_FIXTURES_DIR) / "wavenet";

class WaveNetReferenceTest : public testing::TestWithParam<std::string>
{
};

// Runs each fixture three times: as a single whole-input block, in blocks of 7, and one sample at
// a time. A fresh model is loaded for each run, so no state carries over between runs.
TEST_P(WaveNetReferenceTest, MatchesPyTorchWholeAndInBlocks)
{
  const std::filesystem::path path = kDirectory / (GetParam() + ".nam");
  std::ifstream file(path);
  const json document = json::parse(file);
  // Each fixture holds its reference input and output as one sample array per channel.
  const auto input = document.at("reference_input").get<std::vector<std::vector<double>>>();
  const auto expected = document.at("reference_output").get<std::vector<std::vector<double>>>();
  const size_t frames = input.at(0).size();

  for (int blockSize : {static_cast<int>(frames), 7, 1})
  {
    SCOPED_TRACE("block " + std::to_string(blockSize));
    std::unique_ptr<nam::DSP> model = nam::get_dsp(path);
    ASSERT_NE(dynamic_cast<nam::wavenet::WaveNet*>(model.get()), nullptr);
    ASSERT_EQ(static_cast<size_t>(model->NumInputChannels()), input.size());
    ASSERT_EQ(static_cast<size_t>(model->NumOutputChannels()), expected.size());
    // The sized maximum equals the block size, so the whole-input run passes every frame in one
    // call.
    model->SetMaxBufferSize(blockSize);
    std::vector<std::vector<double>> in = input;
    std::vector<std::vector<double>> out(expected.size(), std::vector<double>(frames, 0.0));
    for (size_t position = 0; position < frames; position += static_cast<size_t>(blockSize))
    {
      // The last block is shorter when frames is not a multiple of the block size; for example,
      // 100 frames in blocks of 7 end with a block of 2.
      const int n = static_cast<int>(std::min(frames - position, static_cast<size_t>(blockSize)));
      std::vector<double*> inputs, outputs;
      for (auto& channel : in)
        inputs.push_back(channel.data() + position);
      for (auto& channel : out)
        outputs.push_back(channel.data() + position);
      model->process(inputs.data(), outputs.data(), n);
    }
    for (size_t ch = 0; ch < expected.size(); ++ch)
    {
      double sum = 0.0;
      for (double v : expected[ch])
        sum += v * v;
      // The tolerance is 1e-5 of each expected channel's RMS. A channel below 1e-4 RMS fails
      // outright, since a relative bound on it would say nothing.
      const double rms = std::sqrt(sum / static_cast<double>(frames));
      ASSERT_GT(rms, 1e-4);
      for (size_t t = 0; t < frames; ++t)
        ASSERT_NEAR(out[ch][t], expected[ch][t], 1e-5 * rms) << "channel " << ch << " frame " << t;
    }
  }
}

// The name generator names each instantiated test after its fixture.
INSTANTIATE_TEST_SUITE_P(Fixtures, WaveNetReferenceTest,
                         testing::Values("gated_blended", "film_shift", "film_no_shift", "condition_model",
                                         "post_stack_head", "two_arrays", "legacy_head"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
