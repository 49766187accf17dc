// The ConvNet model: weight counts with and without batch normalisation, refused weight
// lists and dilations, folded batch normalisation, prewarm length, block-size independence,
// loading and allocation-free processing. Agreement with PyTorch is in
// OtherModelsReferenceTest.

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationGuard.h"
#include "StreamingHelpers.h"
#include "WaveNetTestConfigs.h"
#include "nam/convnet.h"
#include "nam/get_dsp.h"

namespace
{
using halvorn_test::Channels;
using halvorn_test::runInBlocks;
using nam::activations::ActivationConfig;
using nam::activations::ActivationType;
using nam::convnet::ConvNet;

// These fields are the ConvNet constructor and num_weights arguments, in the order both take them.
struct Shape
{
  int inputs, outputs, channels;
  std::vector<int> dilations;
  bool batchnorm;
  int groups;
};

long weightCount(const Shape& s)
{
  return ConvNet::num_weights(s.inputs, s.outputs, s.channels, s.dilations, s.batchnorm, s.groups);
}

// Random weights, with every batch-normalisation variance and epsilon kept positive.
std::vector<float> shapeWeights(const Shape& s, uint32_t seed)
{
  // Every weight becomes positive and at least 0.05, whatever its position, so the
  // batch-normalisation slots need not be located.
  std::vector<float> weights = halvorn_test::randomWeights(static_cast<size_t>(weightCount(s)), seed, 0.5f);
  for (float& w : weights)
    w = std::abs(w) + 0.05f; // also keeps variances and epsilon positive
  return weights;
}

std::unique_ptr<ConvNet> makeConvNet(const Shape& s, uint32_t seed = 41)
{
  std::vector<float> weights = shapeWeights(s, seed);
  return std::make_unique<ConvNet>(s.inputs, s.outputs, s.channels, s.dilations, s.batchnorm,
                                   ActivationConfig::simple(ActivationType::Tanh), weights, 48000.0, s.groups);
}

// Returns the runtime_error message from construction, or "(no error)". Exceptions of any other
// type propagate to the test.
std::string constructionError(const Shape& s, size_t count)
{
  std::vector<float> weights(count, 0.5f);
  try
  {
    ConvNet model(s.inputs, s.outputs, s.channels, s.dilations, s.batchnorm,
                  ActivationConfig::simple(ActivationType::Tanh), weights, 48000.0, s.groups);
  }
  catch (const std::runtime_error& error)
  {
    return error.what();
  }
  return "(no error)";
}

TEST(ConvNetModelTest, WeightListMustMatchBlocksBatchNormAndHead)
{
  // The counts fit kernel size 2. Each block takes channels × (inputs / groups) × 2 convolution
  // weights, then either channels biases or, with batch normalisation, 4 × channels + 1 entries
  // and no bias. The head adds outputs × channels + outputs, so the first case is 6 + 10 + 3 = 19.
  const struct
  {
    Shape shape;
    long expected;
  } cases[] = {
      {{1, 1, 2, {1, 2}, false, 1}, (2 * 1 * 2 + 2) + (2 * 2 * 2 + 2) + (1 * 2 + 1)},
      {{1, 1, 2, {1, 2}, true, 1}, (2 * 1 * 2 + 9) + (2 * 2 * 2 + 9) + (1 * 2 + 1)},
      {{2, 3, 4, {1}, false, 2}, (4 * 1 * 2 + 4) + (3 * 4 + 3)},
      {{2, 1, 4, {1, 2, 4}, false, 2}, (4 * 1 * 2 + 4) + 2 * (4 * 2 * 2 + 4) + (4 + 1)},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE("channels " + std::to_string(c.shape.channels) + " batchnorm " + std::to_string(c.shape.batchnorm));
    ASSERT_EQ(weightCount(c.shape), c.expected);
    const size_t exact = static_cast<size_t>(c.expected);
    EXPECT_EQ(constructionError(c.shape, exact), "(no error)");
    // One surplus weight is reported as left untouched after initialisation. One missing weight is
    // reported as a too-short list, quoting both counts.
    EXPECT_EQ(constructionError(c.shape, exact + 1), "Didn't touch all the weights when initializing ConvNet");
    EXPECT_EQ(constructionError(c.shape, exact - 1), "ConvNet: weight list too short (needs "
                                                         + std::to_string(c.expected) + ", got "
                                                         + std::to_string(c.expected - 1) + ")");
  }
  EXPECT_EQ(weightCount({1, 1, 2, {1, 2}, false, 1}), 19);
}

TEST(ConvNetModelTest, RefusesEmptyDilationsAndIndivisibleGroups)
{
  EXPECT_EQ(constructionError({1, 1, 2, {}, false, 1}, 3), "ConvNet: dilations must not be empty");
  // Three channels cannot be split into two groups. Only the refusal is checked here, not its
  // message.
  EXPECT_NE(constructionError({1, 1, 3, {1}, false, 2}, 100), "(no error)");
}

TEST(ConvNetModelTest, PrewarmCoversTheStackAndTheBaseWindowTheLargestDilation)
{
  // Prewarm 16 is 1 + 2 + 4 + 8 plus one, just as 4 is for dilations {1, 2} in the loading test.
  // The reported receptive field is the largest dilation alone.
  auto model = makeConvNet({1, 1, 2, {1, 2, 4, 8}, false, 1});
  EXPECT_EQ(model->GetPrewarmSamples(), 16);
  EXPECT_EQ(model->GetReceptiveField(), 8);
}

TEST(ConvNetModelTest, BatchNormFoldsIntoScaleAndShift)
{
  // The expected values follow scale = gamma / sqrt(var + eps) = 2 / sqrt(1.001) and shift = beta
  // − mean × scale, so 1 maps to 0 and 2 maps to 2 / sqrt(1.001). The constructor must consume
  // exactly these five weights.
  std::vector<float> weights{1.0f, 1.0f, 2.0f, 0.0f, 0.001f}; // mean, var, gamma, beta, eps
  auto it = weights.begin();
  const nam::convnet::BatchNorm batchnorm(1, it);
  EXPECT_EQ(it, weights.end());
  Eigen::MatrixXf x(1, 3);
  x << 5.0f, 1.0f, 2.0f;
  // Only columns 1 and 2 are processed, the range ending before column 3.
  batchnorm.process_(x, 1, 3);
  EXPECT_EQ(x(0, 0), 5.0f); // outside the column range
  EXPECT_NEAR(x(0, 1), 0.0f, 1e-6f);
  EXPECT_NEAR(x(0, 2), 2.0 / std::sqrt(1.001), 1e-6);
}

TEST(ConvNetModelTest, OutputDoesNotDependOnHowTheStreamIsSplit)
{
  // The second shape adds two inputs, two groups and batch normalisation to the split check.
  const Shape shapes[] = {{1, 1, 3, {1, 2, 4}, false, 1}, {2, 2, 4, {1, 3, 8}, true, 2}};
  for (const Shape& s : shapes)
  {
    SCOPED_TRACE("channels " + std::to_string(s.channels));
    Channels input;
    for (int c = 0; c < s.inputs; ++c)
      input.push_back(halvorn_test::testSignal(512, static_cast<uint32_t>(50 + c)));
    auto whole = makeConvNet(s);
    whole->SetMaxBufferSize(512);
    // The single 512-frame block is the reference. Each split uses a fresh model sized to its
    // block and must agree within 1e-6.
    const Channels expected = runInBlocks(*whole, input, 512);
    ASSERT_GT(halvorn_test::rms(expected[0]), 1e-3);
    for (int blockSize : {256, 1, 37})
    {
      auto split = makeConvNet(s);
      split->SetMaxBufferSize(blockSize);
      EXPECT_LE(halvorn_test::maxAbsDifference(runInBlocks(*split, input, blockSize), expected), 1e-6)
          << "block " << blockSize;
    }
  }
}

TEST(ConvNetModelTest, ProcessesWithoutAllocatingAcrossHistoryRewinds)
{
  auto model = makeConvNet({1, 1, 8, {1, 2, 4, 8}, true, 1});
  model->SetMaxBufferSize(64);
  Channels in{halvorn_test::testSignal(64, 9)};
  Channels out(1, std::vector<double>(64, 0.0));
  double* inputs[] = {in[0].data()};
  double* outputs[] = {out[0].data()};
  // Counts are read inside the guarded scope but checked after it, so the expectations themselves
  // run unguarded.
  std::size_t allocations = 0, frees = 0, locks = 0;
  {
    halvorn_test::ScopedNoAllocation guard;
    for (int block = 0; block < 100; ++block) // 100 blocks of 64 rewind the history several times
    {
      // Blocks alternate between 17 and 64 frames, 4050 in all. Each block is followed by an empty
      // call, which must also neither allocate nor lock.
      model->process(inputs, outputs, block % 2 ? 64 : 17);
      model->process(inputs, outputs, 0);
    }
    allocations = guard.allocations();
    frees = guard.frees();
    locks = guard.locks();
  }
  EXPECT_GT(halvorn_test::rms(out[0]), 0.0);
  if (halvorn_test::ScopedNoAllocation::available())
  {
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    EXPECT_EQ(locks, 0u);
  }
}

TEST(ConvNetModelTest, LoadsFromAModelFileThroughTheRegistry)
{
  const Shape s{1, 2, 3, {1, 2}, true, 1};
  // The config has no in_channels key, so parsing falls back to one input and one group. Prewarm 4
  // is 1 + 2 plus one.
  const nlohmann::json config{{"channels", 3},
                              {"dilations", {1, 2}},
                              {"batchnorm", true},
                              {"activation", {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}},
                              {"out_channels", 2}};
  auto model = nam::get_dsp(halvorn_test::modelDocument("ConvNet", config, shapeWeights(s, 3)));
  auto* convnet = dynamic_cast<ConvNet*>(model.get());
  ASSERT_NE(convnet, nullptr);
  EXPECT_EQ(convnet->get_blocks().size(), 2u);
  // With batch normalisation enabled, the first convolution carries no bias of its own.
  EXPECT_FALSE(convnet->get_blocks()[0].conv.has_bias());
  EXPECT_EQ(convnet->NumOutputChannels(), 2);
  EXPECT_EQ(convnet->GetPrewarmSamples(), 4);

  const nam::convnet::ConvNetConfig parsed = nam::convnet::parse_config_json(config);
  EXPECT_EQ(parsed.groups, 1);
  EXPECT_EQ(parsed.in_channels, 1);
  EXPECT_EQ(parsed.activation.type, ActivationType::LeakyReLU);
  // A missing required key and a number where an array is expected both surface as nlohmann::json
  // exceptions from parse_config_json.
  nlohmann::json missing = config;
  missing.erase("batchnorm");
  EXPECT_THROW(nam::convnet::parse_config_json(missing), nlohmann::json::exception);
  nlohmann::json wrongType = config;
  wrongType["dilations"] = 4;
  EXPECT_THROW(nam::convnet::parse_config_json(wrongType), nlohmann::json::exception);
}

} // namespace
