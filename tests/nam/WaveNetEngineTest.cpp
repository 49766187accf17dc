// The general WaveNet engine: construction checks, pre-warm length, block invariants and
// allocation; the FiLM and gating components it plugs in.

#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "AllocationGuard.h"
#include "WaveNetTestConfigs.h"
#include "nam/get_dsp.h"
#include "nam/wavenet/wavenet.h"
#include "nam/wavenet/film.h"
#include "nam/wavenet/gating_activations.h"

namespace
{
using halvorn_test::messageOf;

using nam::wavenet::GatingMode;
using nam::wavenet::HeadParams;
using nam::wavenet::LayerArrayParams;
using nam::wavenet::WaveNet;
using nlohmann::json;
using ActivationConfig = nam::activations::ActivationConfig;

// One array of 2 layers (kernel 2, dilations 1 and 2), tanh, legacy 1-tap head.
LayerArrayParams arrayParams(int inputSize, int conditionSize, int channels, int headSize, int bottleneck = -1,
                             bool layer1x1 = true, nam::wavenet::_FiLMParams head1x1Film = {})
{
  // A negative bottleneck means the bottleneck equals channels.
  const int b = bottleneck < 0 ? channels : bottleneck;
  const auto tanh = ActivationConfig::simple(nam::activations::ActivationType::Tanh);
  return LayerArrayParams(inputSize, conditionSize, headSize, 1, 1, channels, b, {2, 2}, {1, 2}, {tanh, tanh},
                          {GatingMode::NONE, GatingMode::NONE}, true, 1, 1, {layer1x1, 1}, {false, channels, 1},
                          {ActivationConfig(), ActivationConfig()}, {}, {}, {}, {}, {}, {}, {}, head1x1Film);
}

std::unique_ptr<nam::DSP> conditionModel(double rate = 48000.0)
{
  // One input, two outputs (head_size 2), 1-channel arrays: 41 weights.
  json layer = {{"input_size", 1}, {"condition_size", 1}, {"channels", 2},  {"kernel_size", 2},
                {"dilations", {1, 2}}, {"activation", "Tanh"}, {"head_size", 2}, {"head_bias", false}};
  json config = {{"layers", json::array({layer})}, {"head_scale", 1.0}};
  // Built as a complete model document at the given rate and loaded through get_dsp.
  return nam::get_dsp(halvorn_test::modelDocument("WaveNet", config, halvorn_test::randomWeights(43, 3), rate));
}

TEST(WaveNetEngineTest, ConstructionChecksInOrderWithTheirMessages)
{
  // Every case is refused before any weight is read, so an empty weight vector is enough.
  const std::vector<float> none;
  struct Case
  {
    const char* name;
    std::function<void()> build;
    std::string message;
  };
  // A valid 1-input head for a stack whose last head_size is 1; cases copy it and break one field.
  HeadParams head{1, 2, 1, {1}, ActivationConfig::simple(nam::activations::ActivationType::Tanh)};
  // Messages are pinned verbatim, including the "!\n" endings some checks produce.
  const Case cases[] = {
    {"no arrays", [&] { WaveNet(1, {}, 1.0f, false, std::nullopt, none, nullptr, 48000.0); },
     "WaveNet requires at least one layer array"},
    {"condition model inputs",
     [&] { WaveNet(2, {arrayParams(2, 2, 2, 1)}, 1.0f, false, std::nullopt, none, conditionModel(), 48000.0); },
     "input channels of WaveNet (2) don't match input channels of condition DSP (1!\n"},
    {"head missing", [&] { WaveNet(1, {arrayParams(1, 1, 2, 1)}, 1.0f, true, std::nullopt, none, nullptr, 48000.0); },
     "WaveNet: with_head is true but head configuration is missing"},
    {"head in_channels",
     [&] {
       HeadParams wide = head;
       wide.in_channels = 3;
       WaveNet(1, {arrayParams(1, 1, 2, 1)}, 1.0f, true, wide, none, nullptr, 48000.0);
     },
     "WaveNet head in_channels (3) must match last layer array head_size (1)"},
    {"head kernel 0",
     [&] {
       HeadParams zero = head;
       zero.kernel_sizes = {2, 0};
       WaveNet(1, {arrayParams(1, 1, 2, 1)}, 1.0f, true, zero, none, nullptr, 48000.0);
     },
     "WaveNet Head: kernel_sizes entries must be >= 1"},
    {"head empty kernels",
     [&] {
       HeadParams empty = head;
       empty.kernel_sizes = {};
       WaveNet(1, {arrayParams(1, 1, 2, 1)}, 1.0f, true, empty, none, nullptr, 48000.0);
     },
     "WaveNet Head: kernel_sizes must be non-empty"},
    {"head without with_head", [&] { WaveNet(1, {arrayParams(1, 1, 2, 1)}, 1.0f, false, head, none, nullptr, 48000.0); },
     "WaveNet: head configuration provided but with_head is false"},
    {"condition size vs condition model",
     [&] { WaveNet(1, {arrayParams(1, 1, 2, 1)}, 1.0f, false, std::nullopt, none, conditionModel(), 48000.0); },
     "condition_size of layer 0 (1) doesn't match output channels of condition DSP (2!\n"},
    {"channels vs preceding head_size",
     [&] {
       // The first array's head_size of 3 does not match the second array's 2 channels.
       WaveNet(1, {arrayParams(1, 1, 2, 3), arrayParams(2, 1, 2, 1)}, 1.0f, false, std::nullopt, none, nullptr,
               48000.0);
     },
     "channels of layer 1 (2) doesn't match head_size of preceding layer (3!\n"},
    {"bottleneck without layer1x1",
     [&] { WaveNet(1, {arrayParams(1, 1, 2, 1, 1, false)}, 1.0f, false, std::nullopt, none, nullptr, 48000.0); },
     "When layer1x1.active is false, bottleneck (1) must equal channels (2)"},
    {"head1x1 FiLM without head1x1",
     [&] {
       WaveNet(1, {arrayParams(1, 1, 2, 1, -1, true, {true, true, 1})}, 1.0f, false, std::nullopt, none, nullptr,
               48000.0);
     },
     "Do not use post-head 1x1 FiLM if there is no head 1x1"},
    // Widths process() relies on, refused at construction instead of overrunning buffers.
    {"first input width", [&] { WaveNet(1, {arrayParams(2, 1, 2, 1)}, 1.0f, false, std::nullopt, none, nullptr, 48000.0); },
     "WaveNet: layer array 0 input_size (2) must equal in_channels (1)"},
    {"condition width", [&] { WaveNet(1, {arrayParams(1, 2, 2, 1)}, 1.0f, false, std::nullopt, none, nullptr, 48000.0); },
     "WaveNet: layer array 0 condition_size (2) must equal the condition width (1)"},
    {"head accumulator width",
     [&] {
       // The second array's 2 channels match the previous head_size of 2, so the channel check
       // passes; the refusal comes from its head accumulator width of 1.
       WaveNet(1, {arrayParams(1, 1, 4, 2), arrayParams(4, 1, 2, 1, 1)}, 1.0f, false, std::nullopt, none, nullptr,
               48000.0);
     },
     "WaveNet: layer array 1 head accumulator width (1) must equal head_size of the previous array (2)"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.build), c.message);
  }
}

TEST(WaveNetEngineTest, PrewarmLengthCountsArraysHeadAndConditionModel)
{
  // One array: receptive field 1 * 1 + 2 * 1 = 3, 1-tap head adds 0.
  const long arrayWeights = 2 + 2 * (2 * 2 * 2 + 2 + 2 + 4 + 2) + 2 + 1;
  WaveNet plain(1, {arrayParams(1, 1, 2, 1)}, 1.0f, false, std::nullopt,
                halvorn_test::randomWeights(static_cast<size_t>(arrayWeights + 1), 1), nullptr, 48000.0);
  EXPECT_EQ(plain.GetPrewarmSamples(), 1 + 3);

  HeadParams head{1, 2, 1, {3, 1}, ActivationConfig::simple(nam::activations::ActivationType::Tanh)};
  // Per head conv: in × out × kernel weights plus out biases. That is 1 × 2 × 3 + 2 = 8, then 2 ×
  // 1 × 1 + 1 = 3.
  const long headWeights = (1 * 2 * 3 + 2) + (2 * 1 + 1);
  WaveNet withHead(1, {arrayParams(1, 1, 2, 1)}, 1.0f, true, head,
                   halvorn_test::randomWeights(static_cast<size_t>(arrayWeights + headWeights + 1), 1), nullptr,
                   48000.0);
  // Head kernels 3 and 1 add (3 - 1) + (1 - 1) = 2 samples, giving 6.
  EXPECT_EQ(withHead.GetPrewarmSamples(), 1 + 3 + 2);

  auto condition = conditionModel();
  const int conditionPrewarm = condition->GetPrewarmSamples();
  // A condition width of 2 adds 2 weights per layer compared with the plain array, giving 45.
  const long conditionedWeights = 2 + 2 * (2 * 2 * 2 + 2 + 2 * 2 + 4 + 2) + 2 + 1;
  WaveNet conditioned(1, {arrayParams(1, 2, 2, 1)}, 1.0f, false, std::nullopt,
                      halvorn_test::randomWeights(static_cast<size_t>(conditionedWeights + 1), 1), std::move(condition),
                      48000.0);
  // The condition model's own pre-warm replaces the leading 1 of the plain case.
  EXPECT_EQ(conditioned.GetPrewarmSamples(), conditionPrewarm + 3);
}

std::vector<std::filesystem::path> fixtureModels()
{
  std::vector<std::filesystem::path> paths;
  // Takes every entry of the fixtures' wavenet directory in iteration order, which the standard
  // leaves unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(HALVORN_NAM_FIXTURES_DIR) / "wavenet"))
    paths.push_back(entry.path());
  return paths;
}

// After each 64-frame block, a 0-frame call on the same pointers must not change state. The result
// must be bit-identical to a twin fed only the 64-frame blocks, and processing must not allocate.
TEST(WaveNetEngineTest, ZeroLengthBlockChangesNothingAndSizedProcessDoesNotAllocate)
{
  const std::vector<double> signal = halvorn_test::testSignal(256);
  for (const auto& path : fixtureModels())
  {
    SCOPED_TRACE(path.filename().string());
    auto model = nam::get_dsp(path);
    auto twin = nam::get_dsp(path);
    model->SetMaxBufferSize(64);
    twin->SetMaxBufferSize(64);
    // Every input channel receives the same signal, whatever channel counts the fixture declares.
    std::vector<std::vector<double>> in(static_cast<size_t>(model->NumInputChannels()), signal);
    std::vector<std::vector<double>> outA(static_cast<size_t>(model->NumOutputChannels()), std::vector<double>(256));
    std::vector<std::vector<double>> outB = outA;
    auto pointers = [](std::vector<std::vector<double>>& channels, size_t offset) {
      std::vector<double*> p;
      for (auto& c : channels)
        p.push_back(c.data() + offset);
      return p;
    };
    // All channel-pointer arrays are built before the guard so that creating them is not counted.
    std::vector<std::vector<double*>> inputs, outputs;
    for (size_t position = 0; position < 256; position += 64)
    {
      inputs.push_back(pointers(in, position));
      outputs.push_back(pointers(outA, position));
    }
    std::size_t allocations = 0, frees = 0, locks = 0;
    {
      halvorn_test::ScopedNoAllocation guard;
      for (size_t b = 0; b < inputs.size(); ++b)
      {
        model->process(inputs[b].data(), outputs[b].data(), 64);
        model->process(inputs[b].data(), outputs[b].data(), 0);
      }
      allocations = guard.allocations();
      frees = guard.frees();
      locks = guard.locks();
    }
    for (size_t position = 0; position < 256; position += 64)
    {
      auto i = pointers(in, position);
      auto o = pointers(outB, position);
      twin->process(i.data(), o.data(), 64);
    }
    // Exact equality, not a tolerance: a zero-length block must leave the state exactly as it was.
    EXPECT_EQ(outA, outB);
    // The guard still runs in every build; its counts are asserted only where counting is
    // available.
    if (halvorn_test::ScopedNoAllocation::available())
    {
      EXPECT_EQ(allocations, 0u);
      EXPECT_EQ(frees, 0u);
      EXPECT_EQ(locks, 0u);
    }
  }
}

TEST(WaveNetEngineTest, PrewarmOnResetReachesTheConditionModel)
{
  auto condition = conditionModel();
  // A raw pointer is kept before ownership moves into the WaveNet; it stays valid while model
  // lives.
  nam::DSP* inner = condition.get();
  const long weights = 2 + 2 * (2 * 2 * 2 + 2 + 2 * 2 + 4 + 2) + 2 + 1;
  WaveNet model(1, {arrayParams(1, 2, 2, 1)}, 1.0f, false, std::nullopt,
                halvorn_test::randomWeights(static_cast<size_t>(weights + 1), 1), std::move(condition), 48000.0);
  // Switching the setting both on and off checks that each change is forwarded to the condition
  // model.
  for (bool flag : {false, true, false})
  {
    model.SetPrewarmOnReset(flag);
    EXPECT_EQ(inner->GetPrewarmOnReset(), flag);
  }
}

TEST(FiLMTest, IdentityModulationLeavesTheSignalUnchanged)
{
  for (bool shift : {false, true})
  {
    SCOPED_TRACE(shift);
    // Condition width 2, signal width 3.
    nam::FiLM film(2, 3, shift, 1);
    film.SetMaxBufferSize(8);
    // Zero weights; biases 1 for the scale rows, 0 for the shift rows.
    std::vector<float> weights(static_cast<size_t>(film.get_num_weights()), 0.0f);
    // With shift there are 6 rows × 2 inputs = 12 weights, so biases start at index 12, and the
    // scale biases 12 to 14 are set to 1. Without shift, 3 × 2 = 6, so the scale biases are 6 to
    // 8.
    for (int r = 0; r < 3; ++r)
      weights[static_cast<size_t>((shift ? 6 : 3) * 2 + r)] = 1.0f;
    auto it = weights.begin();
    film.set_weights_(it);
    // The set of weights must consume exactly get_num_weights entries.
    ASSERT_EQ(it, weights.end());
    Eigen::MatrixXf signal = Eigen::MatrixXf::Random(3, 8);
    const Eigen::MatrixXf original = signal;
    const Eigen::MatrixXf condition = Eigen::MatrixXf::Random(2, 8);
    // Only the first 5 columns are modulated in place; the other columns are never touched, so the
    // whole matrix must equal the original.
    film.Process_(signal.leftCols(5), condition, 5);
    EXPECT_EQ(signal, original);
  }
  EXPECT_THROW(nam::FiLM(3, 2, true, 2), std::runtime_error); // 2 groups do not divide 3
}

TEST(FiLMTest, ScaleAndShiftFollowTheCondition)
{
  nam::FiLM film(1, 2, true, 1);
  film.SetMaxBufferSize(4);
  // Rows: scale0 = 2c, scale1 = -c, shift0 = 0.5, shift1 = c (weights then biases).
  std::vector<float> weights = {2.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.5f, 0.0f};
  auto it = weights.begin();
  film.set_weights_(it);
  Eigen::MatrixXf x(2, 4);
  x << 1, 2, 3, 4, 5, 6, 7, 8;
  Eigen::MatrixXf c(1, 4);
  c << 1, -1, 0.5f, 2;
  // Process leaves x unchanged and writes the result to GetOutput. For example, at t = 1 with c =
  // -1: row 0 gives 2 × 2 × (-1) + 0.5 = -3.5, and row 1 gives 6 × 1 + (-1) = 5.
  film.Process(x, c, 4);
  for (int t = 0; t < 4; ++t)
  {
    EXPECT_FLOAT_EQ(film.GetOutput()(0, t), x(0, t) * 2 * c(0, t) + 0.5f);
    EXPECT_FLOAT_EQ(film.GetOutput()(1, t), x(1, t) * -c(0, t) + c(0, t));
  }
}

TEST(GatingActivationTest, GatesBlendsAndMayWriteIntoItsOwnInput)
{
  using nam::activations::Activation;
  auto tanh = Activation::get_activation("Tanh");
  auto sigmoid = Activation::get_activation("Sigmoid");
  auto identity = Activation::get_activation("Hardtanh"); // identity on [-1, 1]
  ASSERT_TRUE(tanh && sigmoid && identity);
  Eigen::MatrixXf in(4, 3);
  in << 0.5f, -0.3f, 0.9f, // first half
    0.2f, 0.1f, -0.7f,     //
    -40.0f, 0.0f, 3.0f,    // second half
    40.0f, -2.0f, 0.4f;    //

  // 4 input rows give 2 output rows: tanh of the top half times sigmoid of the bottom half.
  nam::gating_activations::GatingActivation gating(tanh, sigmoid, 2);
  Eigen::MatrixXf separate(2, 3);
  gating.apply(in, separate);
  for (int t = 0; t < 3; ++t)
    for (int r = 0; r < 2; ++r)
      EXPECT_NEAR(separate(r, t), std::tanh(in(r, t)) / (1.0f + std::exp(-in(r + 2, t))), 1e-6);
  // sigmoid(-40) is small enough that the product with tanh(0.5) falls inside 1e-12.
  EXPECT_NEAR(separate(0, 0), 0.0f, 1e-12); // strongly negative gate closes
  Eigen::MatrixXf inPlace = in;
  // The output written over the input's own top rows must equal the output computed into a
  // separate matrix.
  gating.apply(inPlace, inPlace.topRows(2));
  EXPECT_EQ(Eigen::MatrixXf(inPlace.topRows(2)), separate);

  // Blend weight from the identity: alpha = second half (kept in [0, 1] here).
  Eigen::MatrixXf blendIn(2, 2);
  // alpha is 0 in column 0 and 1 in column 1, so the result is the raw 0.5 and then tanh(0.5).
  blendIn << 0.5f, 0.5f, 0.0f, 1.0f;
  nam::gating_activations::BlendingActivation blending(tanh, identity, 1);
  Eigen::MatrixXf blended(1, 2);
  blending.apply(blendIn, blended);
  EXPECT_FLOAT_EQ(blended(0, 0), 0.5f);           // alpha 0: raw
  EXPECT_FLOAT_EQ(blended(0, 1), std::tanh(0.5f)); // alpha 1: activated
  blending.apply(blendIn, blendIn.topRows(1));
  EXPECT_EQ(Eigen::MatrixXf(blendIn.topRows(1)), blended);

  // A channel count of 0 is refused; only the gating text is pinned, while blending is checked by
  // exception type.
  EXPECT_EQ(messageOf([&] { nam::gating_activations::GatingActivation(tanh, sigmoid, 0); }),
            "GatingActivation: number of input channels must be positive");
  EXPECT_THROW(nam::gating_activations::BlendingActivation(tanh, sigmoid, 0), std::invalid_argument);
}

} // namespace
