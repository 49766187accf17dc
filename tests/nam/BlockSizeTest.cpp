// One rule for every architecture: any block size is safe. A block longer than the size the
// model was prepared for (or, before any Reset, the size it was built for) is processed in
// pieces, without allocating, freeing or locking and without losing history, so its output
// equals the same signal fed in small blocks. The big block is processed in place, as the
// fixed-rate island does.

#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AllocationGuard.h"
#include "StreamingHelpers.h"
#include "WaveNetTestConfigs.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"

namespace
{
using halvorn_test::Channels;
using nlohmann::json;

// Fixture paths are resolved against a directory fixed at build time through the
// HALVORN_NAM_FIXTURES_DIR macro.
const std::filesystem::path kFixtures = std::filesystem::path(HALVORN_NAM_FIXTURES_DIR);

// Parses a model file and removes its reference_input and reference_output entries, so only the
// model description is handed to the loader.
json fixture(const std::string& relativePath)
{
  std::ifstream file(kFixtures / relativePath);
  json document = json::parse(file);
  document.erase("reference_input");
  document.erase("reference_output");
  return document;
}

// Builds an A2 WaveNet from the shared test config, with as many random weights as a2WeightCount
// reports. The fixed seed 31 makes each call return the same document, so a model and its twin
// built separately get equal weights.
json a2Document(int channels)
{
  return halvorn_test::modelDocument(
    "WaveNet", halvorn_test::a2Config(channels),
    halvorn_test::randomWeights(static_cast<size_t>(halvorn_test::a2WeightCount(channels)), 31, 0.2f));
}

// Two arrays of 4 channels, the first slimmable to 2: re-channel 4, two layers of kernel 2
// (convolution 32 + 4, mix-in 4, 1x1 16 + 4), array head.
json slimmableDocument()
{
  // One layer array. The second array's input_size of 4 takes the first array's 4-channel head
  // output, and only the first array gets a slimmable entry.
  auto array = [](int inputSize, json head, json slimmable) {
    return json{{"input_size", inputSize}, {"condition_size", 1}, {"channels", 4},   {"kernel_size", 2},
                {"dilations", {1, 3}},     {"activation", "Tanh"}, {"head", head}, {"slimmable", slimmable}};
  };
  const json first = array(1, {{"out_channels", 4}, {"kernel_size", 1}, {"bias", true}},
                           {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {2, 4}}}}});
  const json second = array(4, {{"out_channels", 1}, {"kernel_size", 1}, {"bias", true}}, nullptr);
  // Each array has two layers of 32 + 4 + 4 + 16 + 4 = 60 weights, so perArray is 120 and the
  // total is (4 + 120 + 16 + 4) + (16 + 120 + 4 + 1) + 1 = 144 + 141 + 1 = 286.
  const long perArray = 2 * (32 + 4 + 4 + 16 + 4);
  const long weights = (4 + perArray + 16 + 4) + (16 + perArray + 4 + 1) + 1;
  return halvorn_test::modelDocument("WaveNet", {{"layers", {first, second}}, {"head_scale", 0.5}},
                                     halvorn_test::randomWeights(static_cast<size_t>(weights), 32, 0.3f));
}

// Nests two complete fixture documents as submodels, with max_value 0.5 and 1.0; the container's
// own weight list is empty.
json containerDocument()
{
  return halvorn_test::modelDocument("SlimmableContainer",
                                     {{"submodels",
                                       {{{"max_value", 0.5}, {"model", fixture("other_models/convnet_plain.nam")}},
                                        {{"max_value", 1.0}, {"model", fixture("wavenet/two_arrays.nam")}}}}},
                                     {});
}

// One test parameter. The document factory builds a fresh JSON document on each call, so the model
// and its twin are loaded separately.
struct Architecture
{
  const char* name;
  std::function<json()> document;
  double slimmableSize; // < 0: not slimmable, else set before processing
};

// The slimmable WaveNet and the container each appear twice with the same document, once as built
// and once with slimmable size 0.2, so both configurations face the big-block rule.
const Architecture kArchitectures[] = {
  {"WaveNetGatedBlended", [] { return fixture("wavenet/gated_blended.nam"); }, -1},
  {"WaveNetFiLM", [] { return fixture("wavenet/film_shift.nam"); }, -1},
  {"WaveNetConditionModel", [] { return fixture("wavenet/condition_model.nam"); }, -1},
  {"WaveNetPostStackHead", [] { return fixture("wavenet/post_stack_head.nam"); }, -1},
  {"WaveNetTwoArrays", [] { return fixture("wavenet/two_arrays.nam"); }, -1},
  {"A2FastThreeChannels", [] { return a2Document(3); }, -1},
  {"A2FastEightChannels", [] { return a2Document(8); }, -1},
  {"SlimmableWaveNetFull", slimmableDocument, -1},
  {"SlimmableWaveNetSliced", slimmableDocument, 0.2},
  {"ContainerLargest", containerDocument, -1},
  {"ContainerSwitched", containerDocument, 0.2},
  {"ConvNet", [] { return fixture("other_models/convnet_batchnorm.nam"); }, -1},
  {"ConvNetTwoInputs", [] { return fixture("other_models/convnet_grouped.nam"); }, -1},
  {"LSTM", [] { return fixture("other_models/lstm_two_layers_two_outputs.nam"); }, -1},
  {"LinearDirect", [] { return fixture("other_models/linear_short_bias.nam"); }, -1},
  {"LinearFFT", [] { return fixture("other_models/linear_long_bias.nam"); }, -1},
};

// For entries with a slimmable size, the model is cast by reference, which throws std::bad_cast if
// the loaded model is not a nam::SlimmableModel. The size is applied before any processing.
std::unique_ptr<nam::DSP> build(const Architecture& architecture)
{
  nam::DspLoadOptions options;
  options.prewarm_on_reset = false; // both copies start from silence
  std::unique_ptr<nam::DSP> model = nam::get_dsp(architecture.document(), options);
  if (architecture.slimmableSize >= 0.0)
    dynamic_cast<nam::SlimmableModel&>(*model).SetSlimmableSize(architecture.slimmableSize);
  return model;
}

// Gives one test signal per input channel, seeded 50, 51 and so on. Equal frame counts therefore
// give equal inputs, which lets separate calls feed the model and its twin the same signal.
Channels testInput(const nam::DSP& model, size_t frames)
{
  Channels input;
  for (int c = 0; c < model.NumInputChannels(); ++c)
    input.push_back(halvorn_test::testSignal(frames, 50u + static_cast<uint32_t>(c)));
  return input;
}

// Runs one block of all frames in place; returns the output and checks the guard.
Channels runOneBlockInPlace(nam::DSP& model, const Channels& input)
{
  // In place needs as many buffers as the wider side.
  const size_t width = static_cast<size_t>(std::max(model.NumInputChannels(), model.NumOutputChannels()));
  Channels buffers(width, std::vector<double>(input.at(0).size(), 0.0));
  for (size_t c = 0; c < input.size(); ++c)
    buffers[c] = input[c];
  std::vector<double*> pointers;
  for (auto& channel : buffers)
    pointers.push_back(channel.data());
  {
    // The guard covers only the process call. Its counts are checked only where counting works in
    // this build; elsewhere the outputs are still compared.
    halvorn_test::ScopedNoAllocation guard;
    model.process(pointers.data(), pointers.data(), static_cast<int>(input[0].size()));
    if (halvorn_test::ScopedNoAllocation::available())
    {
      EXPECT_EQ(guard.allocations(), 0u);
      EXPECT_EQ(guard.frees(), 0u);
      EXPECT_EQ(guard.locks(), 0u);
    }
  }
  buffers.resize(static_cast<size_t>(model.NumOutputChannels()));
  return buffers;
}

// The same signal in blocks no longer than `largest`, cycling through a few sizes.
Channels runInSmallBlocks(nam::DSP& model, const Channels& input, int largest)
{
  const size_t frames = input.at(0).size();
  Channels in = input;
  Channels out(static_cast<size_t>(model.NumOutputChannels()), std::vector<double>(frames, 0.0));
  // Block sizes cycle through 1, 7, largest and largest / 2 + 1, each clipped to what remains.
  // With largest 16 and 80 frames the blocks are 1, 7, 16, 9, 1, 7, 16, 9, 1, 7 and a final 6.
  const int sizes[] = {1, 7, largest, largest / 2 + 1};
  std::vector<double*> inputs(in.size()), outputs(out.size());
  size_t position = 0;
  for (size_t b = 0; position < frames; ++b)
  {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(sizes[b % 4]), frames - position));
    for (size_t c = 0; c < in.size(); ++c)
      inputs[c] = in[c].data() + position;
    for (size_t c = 0; c < out.size(); ++c)
      outputs[c] = out[c].data() + position;
    model.process(inputs.data(), outputs.data(), n);
    position += static_cast<size_t>(n);
  }
  return out;
}

// Each channel is compared with a tolerance of 1e-5 times the expected channel's RMS, and the
// frame of the largest error is reported. An expected RMS of 1e-4 or less fails the test, so
// silent output cannot pass as a match.
void expectSameSignal(const Channels& actual, const Channels& expected)
{
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t c = 0; c < expected.size(); ++c)
  {
    SCOPED_TRACE("channel " + std::to_string(c));
    const double level = halvorn_test::rms(expected[c]);
    ASSERT_GT(level, 1e-4);
    double worst = 0.0;
    size_t worstFrame = 0;
    for (size_t t = 0; t < expected[c].size(); ++t)
      if (std::abs(actual[c][t] - expected[c][t]) > worst)
      {
        worst = std::abs(actual[c][t] - expected[c][t]);
        worstFrame = t;
      }
    EXPECT_LE(worst, 1e-5 * level) << "worst at frame " << worstFrame;
  }
}

void PrintTo(const Architecture& architecture, std::ostream* out)
{
  *out << architecture.name;
}

class BlockSizeTest : public testing::TestWithParam<Architecture>
{
};

// Both copies are reset to a 16-frame maximum. A 1024-frame in-place block on the model must then
// match the twin fed the same frames in blocks of at most 16.
TEST_P(BlockSizeTest, BlockOf64TimesTheSizedMaximumEqualsSmallBlocks)
{
  constexpr int kSized = 16;
  auto model = build(GetParam());
  auto twin = build(GetParam());
  model->Reset(48000.0, kSized);
  twin->Reset(48000.0, kSized);
  // Some history first, which the big block must carry on from.
  const Channels leadIn = testInput(*model, 5 * kSized);
  // The lead-in runs through both copies in small blocks and must already agree, which also checks
  // that the two builds behave identically.
  expectSameSignal(runInSmallBlocks(*model, leadIn, kSized), runInSmallBlocks(*twin, leadIn, kSized));
  // A second big block checks that history left by a big block carries on. Both rounds feed the
  // same 1024 frames, because testInput seeds by channel only.
  for (int round = 0; round < 2; ++round)
  {
    SCOPED_TRACE("big block " + std::to_string(round));
    const Channels input = testInput(*model, 64 * kSized);
    const Channels expected = runInSmallBlocks(*twin, input, kSized);
    expectSameSignal(runOneBlockInPlace(*model, input), expected);
  }
}

TEST_P(BlockSizeTest, ProcessBeforeAnyResetEqualsSmallBlocks)
{
  // Neither copy is reset, so the model gets a 4096-frame block with only its build-time sizing,
  // while the twin uses blocks of at most 32.
  auto model = build(GetParam());
  auto twin = build(GetParam());
  const Channels input = testInput(*model, 4096);
  const Channels expected = runInSmallBlocks(*twin, input, 32);
  expectSameSignal(runOneBlockInPlace(*model, input), expected);
}

// Each architecture's name becomes its test name, so the names in kArchitectures must stay unique
// and valid as test names.
INSTANTIATE_TEST_SUITE_P(EveryArchitecture, BlockSizeTest, testing::ValuesIn(kArchitectures),
                         [](const testing::TestParamInfo<Architecture>& info) { return info.param.name; });

} // namespace
