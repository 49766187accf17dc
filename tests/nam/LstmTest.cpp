// The LSTM model: weight counts and refused shapes, a head-bias-only model, prewarm
// lengths, block-size independence, the fast tanh switch, loading and allocation-free
// processing. Numerical agreement with PyTorch is in OtherModelsReferenceTest.

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "AllocationGuard.h"
#include "StreamingHelpers.h"
#include "WaveNetTestConfigs.h"
#include "nam/activations.h"
#include "nam/get_dsp.h"
#include "nam/lstm.h"

namespace
{
using halvorn_test::FastTanhRestorer;

using halvorn_test::Channels;
using halvorn_test::runInBlocks;
using nam::lstm::LSTM;

// Shape passed to LSTM. makeLstm uses inputSize both as the input channel count and as input_size.
struct Shape
{
  int layers, inputSize, hidden, outputs;
};

// Builds an LSTM with exactly num_weights random weights of scale 0.6. The same seed gives the
// same weights, so two calls build identical models.
std::unique_ptr<LSTM> makeLstm(const Shape& s, uint32_t seed = 21, double rate = 48000.0)
{
  std::vector<float> weights = halvorn_test::randomWeights(
      static_cast<size_t>(LSTM::num_weights(s.layers, s.inputSize, s.hidden, s.outputs)), seed, 0.6f);
  return std::make_unique<LSTM>(s.inputSize, s.outputs, s.layers, s.inputSize, s.hidden, weights, rate);
}

Channels signals(int channels, size_t frames)
{
  Channels input;
  for (int c = 0; c < channels; ++c)
    input.push_back(halvorn_test::testSignal(frames, static_cast<uint32_t>(30 + c)));
  return input;
}

TEST(LstmModelTest, WeightCountCoversLayersStatesAndHead)
{
  const struct
  {
    Shape shape;
    long expected;
  } cases[] = {
      {{1, 1, 1, 1}, 4 * 2 + 4 + 2 + 2},
      {{1, 1, 8, 1}, 4 * 8 * 9 + 32 + 16 + 9},
      {{2, 1, 3, 1}, (4 * 3 * 4 + 12 + 6) + (4 * 3 * 6 + 12 + 6) + 4},
      {{1, 2, 4, 3}, 4 * 4 * 6 + 16 + 8 + 3 * 5},
  };
  for (const auto& c : cases)
  {
    const Shape& s = c.shape;
    SCOPED_TRACE("layers " + std::to_string(s.layers) + " hidden " + std::to_string(s.hidden));
    EXPECT_EQ(LSTM::num_weights(s.layers, s.inputSize, s.hidden, s.outputs), c.expected);
    for (long count : {c.expected, c.expected + 3}) // leftovers are not checked
    {
      std::vector<float> weights(static_cast<size_t>(count), 0.1f);
      EXPECT_NO_THROW(LSTM(s.inputSize, s.outputs, s.layers, s.inputSize, s.hidden, weights, 48000.0));
    }
    // One weight fewer than needed is refused, and the message gives both the needed and the given
    // count.
    std::vector<float> shortList(static_cast<size_t>(c.expected - 1), 0.1f);
    try
    {
      LSTM(s.inputSize, s.outputs, s.layers, s.inputSize, s.hidden, shortList, 48000.0);
      ADD_FAILURE() << "a short weight list was accepted";
    }
    catch (const std::runtime_error& error)
    {
      EXPECT_EQ(std::string(error.what()), "LSTM: weight list too short (needs " + std::to_string(c.expected)
                                               + ", got " + std::to_string(c.expected - 1) + ")");
    }
  }
}

TEST(LstmModelTest, InputChannelsMustEqualInputSize)
{
  std::vector<float> weights(200, 0.1f);
  try
  {
    // in_channels 2 against input_size 1 is refused even though 200 weights are more than enough.
    LSTM(2, 1, 1, 1, 4, weights, 48000.0);
    ADD_FAILURE() << "a mismatched input size was accepted";
  }
  catch (const std::runtime_error& error)
  {
    EXPECT_STREQ(error.what(), "LSTM: in_channels (2) must equal input_size (1)");
  }
}

TEST(LstmModelTest, AllZeroWeightsButHeadBiasesGiveTheBiasesAtEverySample)
{
  // The fast-tanh switch is a static setting of Activation, so the restorer puts it back when the
  // test ends.
  FastTanhRestorer restore;
  const Shape s{2, 1, 3, 2};
  for (bool fast : {false, true})
  {
    fast ? nam::activations::Activation::enable_fast_tanh() : nam::activations::Activation::disable_fast_tanh();
    std::vector<float> weights(static_cast<size_t>(LSTM::num_weights(s.layers, s.inputSize, s.hidden, s.outputs)),
                               0.0f);
    // The head biases are the last entries of the weight list, one per output. With every other
    // weight zero, they are the output at every sample.
    weights[weights.size() - 2] = 0.3f;
    weights[weights.size() - 1] = -0.7f;
    LSTM model(1, 2, s.layers, 1, s.hidden, weights, 48000.0);
    const Channels out = runInBlocks(model, signals(1, 50), 16);
    for (size_t t = 0; t < 50; ++t)
    {
      ASSERT_DOUBLE_EQ(out[0][t], 0.3f) << "fast " << fast;
      ASSERT_DOUBLE_EQ(out[1][t], -0.7f) << "fast " << fast;
    }
    // Zero weights keep every cell state at zero after 50 samples, with or without fast tanh.
    for (const auto& layer : model.get_layers())
      EXPECT_EQ(layer.get_cell_state(), Eigen::VectorXf::Zero(s.hidden));
  }
}

TEST(LstmModelTest, PrewarmsHalfASecondOfTheTrainingRate)
{
  const struct
  {
    double rate;
    int samples;
  } cases[] = {{48000.0, 24000}, {44100.0, 22050}, {-1.0, 1}, {1.0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(makeLstm({1, 1, 2, 1}, 21, c.rate)->GetPrewarmSamples(), c.samples) << c.rate;
}

TEST(LstmModelTest, OutputDoesNotDependOnHowTheBlockIsSplit)
{
  const Shape shapes[] = {{1, 1, 8, 1}, {2, 2, 5, 3}};
  for (const Shape& s : shapes)
  {
    const Channels input = signals(s.inputSize, 64);
    auto whole = makeLstm(s);
    const Channels expected = runInBlocks(*whole, input, 64);
    // Both models use the default seed, so the outputs must be equal exactly. Blocks of 7 do not
    // divide 64, which checks a short last block.
    for (int blockSize : {1, 7})
    {
      auto split = makeLstm(s);
      EXPECT_EQ(runInBlocks(*split, input, blockSize), expected) << "block " << blockSize;
    }
  }
}

TEST(LstmModelTest, WithoutLayersTheInputPassesToTheFirstOutputs)
{
  // With zero layers, output 0 is expected to carry the input and output 1 is expected to be zero,
  // even though every weight is 0.5.
  std::vector<float> weights(static_cast<size_t>(LSTM::num_weights(0, 1, 2, 2)), 0.5f);
  LSTM model(1, 2, 0, 1, 2, weights, 48000.0);
  const Channels input = signals(1, 20);
  const Channels out = runInBlocks(model, input, 20);
  for (size_t t = 0; t < 20; ++t)
  {
    // The input passes through float, so it is compared after a float round trip.
    EXPECT_EQ(out[0][t], static_cast<double>(static_cast<float>(input[0][t])));
    EXPECT_EQ(out[1][t], 0.0);
  }
}

TEST(LstmModelTest, FastTanhSwitchChangesTheOutputSlightly)
{
  FastTanhRestorer restore;
  const Shape s{2, 1, 8, 1};
  const Channels input = signals(1, 2000);
  nam::activations::Activation::disable_fast_tanh();
  auto exactModel = makeLstm(s);
  const Channels exact = runInBlocks(*exactModel, input, 128);
  nam::activations::Activation::enable_fast_tanh();
  auto fastModel = makeLstm(s);
  const Channels fast = runInBlocks(*fastModel, input, 128);
  const double difference = halvorn_test::maxAbsDifference(exact, fast);
  // A nonzero difference shows the switch took effect; the upper bound keeps the difference below
  // 0.1% of the exact output's RMS.
  EXPECT_GT(difference, 0.0);
  EXPECT_LT(difference, 1e-3 * halvorn_test::rms(exact[0]));
}

TEST(LstmModelTest, ProcessesWithoutAllocating)
{
  auto model = makeLstm({2, 2, 16, 2});
  // Buffer sizing happens before the guard, so only process() itself is counted.
  model->SetMaxBufferSize(256);
  Channels in = signals(2, 256);
  Channels out(2, std::vector<double>(256, 0.0));
  double* inputs[] = {in[0].data(), in[1].data()};
  double* outputs[] = {out[0].data(), out[1].data()};
  std::size_t allocations = 0, frees = 0, locks = 0;
  {
    halvorn_test::ScopedNoAllocation guard;
    model->process(inputs, outputs, 256);
    // A zero-frame block is checked for allocations too.
    model->process(inputs, outputs, 0);
    allocations = guard.allocations();
    frees = guard.frees();
    locks = guard.locks();
  }
  EXPECT_GT(halvorn_test::rms(out[0]), 0.0);
  // The counts are checked only where allocation counting is available in this build; elsewhere
  // only the output level is checked.
  if (halvorn_test::ScopedNoAllocation::available())
  {
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    EXPECT_EQ(locks, 0u);
  }
}

TEST(LstmModelTest, LoadsFromAModelFileThroughTheRegistry)
{
  const long count = LSTM::num_weights(1, 1, 4, 1);
  auto model = nam::get_dsp(halvorn_test::modelDocument(
      "LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 4}},
      halvorn_test::randomWeights(static_cast<size_t>(count), 4)));
  auto* lstm = dynamic_cast<LSTM*>(model.get());
  ASSERT_NE(lstm, nullptr);
  EXPECT_EQ(lstm->get_layers().size(), 1u);
  EXPECT_EQ(lstm->NumOutputChannels(), 1);
  // 24000 prewarm samples is half a second at the rate the document carries.
  EXPECT_EQ(lstm->GetPrewarmSamples(), 24000);

  // in_channels and out_channels are read when the config has them.
  const nam::lstm::LSTMConfig parsed = nam::lstm::parse_config_json(
      {{"num_layers", 2}, {"input_size", 2}, {"hidden_size", 3}, {"in_channels", 2}, {"out_channels", 4}});
  EXPECT_EQ(parsed.num_layers, 2);
  EXPECT_EQ(parsed.in_channels, 2);
  EXPECT_EQ(parsed.out_channels, 4);
  // A missing hidden_size, or one given as a string, raises the JSON library's exception instead
  // of being defaulted or converted.
  EXPECT_THROW(nam::lstm::parse_config_json({{"num_layers", 1}, {"input_size", 1}}), nlohmann::json::exception);
  EXPECT_THROW(nam::lstm::parse_config_json({{"num_layers", 1}, {"input_size", 1}, {"hidden_size", "3"}}),
               nlohmann::json::exception);
}

} // namespace
