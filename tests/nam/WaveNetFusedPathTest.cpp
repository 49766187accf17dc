// The general WaveNet's fused path (nam/wavenet/fused_stack.h): which configurations take
// it, and that it computes what the general path computes for the same model and weights,
// over blocks of many sizes including blocks longer than the sized maximum.

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "StreamingHelpers.h"
#include "WaveNetTestConfigs.h"
#include "nam/activations.h"
#include "nam/get_dsp.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

namespace
{
using halvorn_test::Channels;
using nlohmann::json;

// Parses the config, then sums get_num_weights over a LayerArray built from each array's
// parameters, plus the head's weights only when with_head is set and head parameters exist. One
// weight is counted beyond these, as a2WeightCount also ends with one for the head scale.
long weightCount(const json& config)
{
  const nam::wavenet::WaveNetConfig parsed = nam::wavenet::parse_config_json(config, 48000.0);
  long count = 1;
  for (const auto& params : parsed.layer_array_params)
    count += nam::wavenet::detail::LayerArray(params).get_num_weights();
  if (parsed.with_head && parsed.head_params)
    count += nam::wavenet::detail::Head(*parsed.head_params).get_num_weights();
  return count;
}

// Draws exactly weightCount weights from `seed`, so two calls with the same config and seed give
// models with identical weights. The result is returned as a WaveNet so the tests can query and
// switch its path.
std::unique_ptr<nam::wavenet::WaveNet> build(const json& config, uint32_t seed)
{
  nam::wavenet::WaveNetConfig parsed = nam::wavenet::parse_config_json(config, 48000.0);
  std::unique_ptr<nam::DSP> model =
    parsed.create(halvorn_test::randomWeights(static_cast<size_t>(weightCount(config)), seed, 0.3f), 48000.0);
  return std::unique_ptr<nam::wavenet::WaveNet>(dynamic_cast<nam::wavenet::WaveNet*>(model.release()));
}

// A layer-array entry with kernel size 3; `activation` is either one name for all layers or a list
// as long as `dilations`.
json array(int input, int condition, int channels, json dilations, json activation, int headSize, bool headBias)
{
  return {{"input_size", input},      {"condition_size", condition}, {"channels", channels},
          {"kernel_size", 3},         {"dilations", dilations},      {"activation", activation},
          {"head_size", headSize},    {"head_bias", headBias}};
}

json conditionModel()
{
  // One input, two outputs.
  const json layer = array(1, 1, 2, {1, 2}, "Tanh", 2, false);
  // The weights are drawn with seed 9 for this config and wrapped in a whole document, so it can
  // be nested as a condition_dsp.
  const json config = {{"layers", {layer}}, {"head_scale", 1.0}};
  return halvorn_test::modelDocument("WaveNet", config,
                                     halvorn_test::randomWeights(static_cast<size_t>(weightCount(config)), 9));
}

// The name goes to SCOPED_TRACE, so a failure reports which shape it came from.
struct Shape
{
  const char* name;
  json config;
};

// Every shape here must take the fused path, as the first test asserts for each.
std::vector<Shape> fusedShapes()
{
  std::vector<Shape> shapes;
  shapes.push_back({"two arrays, 16 and 8 channels, tanh",
                    {{"head_scale", 0.02},
                     {"layers",
                      {array(1, 1, 16, {1, 2, 4, 8, 16, 32}, "Tanh", 8, false),
                       array(16, 1, 8, {1, 2, 4, 8, 16, 32}, "Tanh", 1, true)}}}});
  shapes.push_back({"shipped shape", halvorn_test::a2Config(3)});

  // Three layers with their own kernel sizes, dilations, activations, gating modes and secondary
  // activations. The "none" layer pairs with a null secondary, and the grouped convolutions use
  // two groups.
  json gated = {{"input_size", 1},
                {"condition_size", 1},
                {"channels", 6},
                {"bottleneck", 4},
                {"kernel_sizes", {3, 2, 4}},
                {"dilations", {1, 3, 2}},
                {"activation", {"Tanh", {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, "Softsign"}},
                {"gating_mode", {"gated", "blended", "none"}},
                {"secondary_activation", {"Sigmoid", "Hardtanh", nullptr}},
                {"groups_input", 2},
                {"layer1x1", {{"active", true}, {"groups", 2}}},
                {"head1x1", {{"active", true}, {"out_channels", 4}, {"groups", 2}}},
                {"head", {{"out_channels", 1}, {"kernel_size", 3}, {"head_dilation", 2}, {"bias", true}}}};
  shapes.push_back({"gated and blended, grouped, head 1x1", {{"head_scale", 0.5}, {"layers", {gated}}}});

  // Ten layers, one per dilation, each with a different activation, including the parameterised
  // LeakyReLU and LeakyHardtanh.
  json everyActivation = array(1, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                               {"Tanh", "Fasttanh", "Sigmoid", "SiLU", "ReLU",
                                {{"type", "LeakyReLU"}, {"negative_slope", 0.1}}, "Hardtanh",
                                {{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.6}, {"min_slope", 0.02},
                                 {"max_slope", 0.03}},
                                "Softsign", "Hardswish"},
                               1, true);
  everyActivation["layer1x1"] = {{"active", false}, {"groups", 1}};
  shapes.push_back({"every activation, no layer 1x1", {{"head_scale", 0.7}, {"layers", {everyActivation}}}});

  json twoInputs = array(2, 2, 3, {1, 3}, "Tanh", 2, true);
  shapes.push_back({"two inputs, post-stack head",
                    {{"in_channels", 2},
                     {"head_scale", 0.9},
                     {"layers", {twoInputs}},
                     {"head", {{"channels", 3}, {"out_channels", 1}, {"kernel_sizes", {3, 1}}, {"activation", "Tanh"}}}}});

  // This array's condition_size of 2 matches the two outputs of the condition model.
  shapes.push_back({"condition model",
                    {{"head_scale", 1.0},
                     {"condition_dsp", conditionModel()},
                     {"layers", {array(1, 2, 3, {1, 3}, "Sigmoid", 1, true)}}}});
  return shapes;
}

// Seeds 60, 61 and so on, so each input channel of a model gets a different signal.
Channels inputFor(const nam::DSP& model, size_t frames)
{
  Channels input;
  for (int c = 0; c < model.NumInputChannels(); ++c)
    input.push_back(halvorn_test::testSignal(frames, 60u + static_cast<uint32_t>(c)));
  return input;
}

// Consecutive blocks of 1, 7, the sized maximum, more than the maximum and an odd size.
Channels runMixedBlocks(nam::DSP& model, const Channels& input)
{
  const size_t frames = input.at(0).size();
  Channels in = input;
  Channels out(static_cast<size_t>(model.NumOutputChannels()), std::vector<double>(frames, 0.0));
  // The sizes cycle every 305 frames. With 3000 frames that is nine cycles (2745 frames), then
  // blocks of 1, 7 and 64, and a last block clipped from 200 to 183. Under SetMaxBufferSize(64),
  // each 200-frame block exceeds the sized maximum.
  const int sizes[] = {1, 7, 64, 200, 33};
  std::vector<double*> inputs(in.size()), outputs(out.size());
  size_t position = 0;
  for (size_t b = 0; position < frames; ++b)
  {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(sizes[b % 5]), frames - position));
    // The pointers are offset into the full-length buffers, so each block writes its output at its
    // own position.
    for (size_t c = 0; c < in.size(); ++c)
      inputs[c] = in[c].data() + position;
    for (size_t c = 0; c < out.size(); ++c)
      outputs[c] = out[c].data() + position;
    model.process(inputs.data(), outputs.data(), n);
    position += static_cast<size_t>(n);
  }
  return out;
}

TEST(WaveNetFusedPathTest, FusedAndGeneralPathsGiveTheSameOutput)
{
  for (const Shape& shape : fusedShapes())
  {
    SCOPED_TRACE(shape.name);
    // Both models use seed 3 and so get the same weights. Only the general one is forced off the
    // fused path, and the asserts check that each model ended up on its intended path.
    auto fused = build(shape.config, 3);
    auto general = build(shape.config, 3);
    ASSERT_TRUE(fused->uses_fused_path());
    general->use_general_path();
    ASSERT_FALSE(general->uses_fused_path());
    fused->SetMaxBufferSize(64);
    general->SetMaxBufferSize(64);
    const Channels input = inputFor(*fused, 3000);
    const Channels expected = runMixedBlocks(*general, input);
    const Channels actual = runMixedBlocks(*fused, input);
    for (size_t c = 0; c < expected.size(); ++c)
    {
      const double level = halvorn_test::rms(expected[c]);
      // Each channel must carry level first, since a tolerance of 1e-5 times a near-zero RMS would
      // be meaningless.
      ASSERT_GT(level, 1e-4) << "channel " << c;
      for (size_t t = 0; t < expected[c].size(); ++t)
        ASSERT_NEAR(actual[c][t], expected[c][t], 1e-5 * level) << "channel " << c << " frame " << t;
    }
  }
}

TEST(WaveNetFusedPathTest, ConfigurationsOutsideTheFusedKernelsKeepTheGeneralPath)
{
  // FiLM, PReLU and a depthwise input convolution (groups_input equal to the 4 channels) each keep
  // the general path.
  json film = array(1, 1, 3, {1, 2}, "Tanh", 1, true);
  film["conv_post_film"] = json::object();
  json prelu = array(1, 1, 3, {1, 2}, {{"type", "PReLU"}, {"negative_slope", 0.2}}, 1, true);
  json depthwise = array(1, 1, 4, {1, 2}, "Tanh", 1, true);
  depthwise["groups_input"] = 4;
  const struct
  {
    const char* name;
    json layer;
  } cases[] = {{"FiLM", film}, {"PReLU", prelu}, {"depthwise convolution", depthwise}};
  for (const auto& c : cases)
    EXPECT_FALSE(build({{"head_scale", 1.0}, {"layers", {c.layer}}}, 4)->uses_fused_path()) << c.name;

  // An activation replaced by a lookup table is not one the kernels compute.
  nam::activations::Activation::enable_lut("Sigmoid", -8.0f, 8.0f, 1024);
  // The path is chosen at build time. This model, built while the table is on, still reports the
  // general path after the table is disabled, while the same config built afterwards is fused.
  auto table = build({{"head_scale", 1.0}, {"layers", {array(1, 1, 3, {1, 2}, "Sigmoid", 1, true)}}}, 4);
  nam::activations::Activation::disable_lut("Sigmoid");
  EXPECT_FALSE(table->uses_fused_path());
  EXPECT_TRUE(build({{"head_scale", 1.0}, {"layers", {array(1, 1, 3, {1, 2}, "Sigmoid", 1, true)}}}, 4)
                ->uses_fused_path());
}

// Each fixture is loaded through get_dsp, and only the two FiLM fixtures are expected to stay
// general.
TEST(WaveNetFusedPathTest, ReferenceFixturesWithoutFiLMRunOnTheFusedPath)
{
  const std::filesystem::path directory = std::filesystem::path(HALVORN_NAM_FIXTURES_DIR) / "wavenet";
  const struct
  {
    const char* fixture;
    bool fused;
  } cases[] = {{"gated_blended", true},   {"two_arrays", true}, {"legacy_head", true}, {"post_stack_head", true},
               {"condition_model", true}, {"film_shift", false}, {"film_no_shift", false}};
  for (const auto& c : cases)
  {
    auto model = nam::get_dsp(directory / (std::string(c.fixture) + ".nam"));
    auto* wavenet = dynamic_cast<nam::wavenet::WaveNet*>(model.get());
    ASSERT_NE(wavenet, nullptr) << c.fixture;
    EXPECT_EQ(wavenet->uses_fused_path(), c.fused) << c.fixture;
  }
}

} // namespace
