// The linear model: implementation names, weight counts, the FFT block-size regimes, the
// FFT path against the direct path (every regime, several host block sizes, impulse
// timing), channel routing, loading and allocation-free processing.

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include <nlohmann/json.hpp>

#include "AllocationGuard.h"
#include "StreamingHelpers.h"
#include "WaveNetTestConfigs.h"
#include "nam/get_dsp.h"
#include "nam/linear.h"

namespace
{
using halvorn_test::Channels;
using halvorn_test::messageOf;
using halvorn_test::runInBlocks;
using nam::Linear;
using nam::LinearImplementation;
using nlohmann::json;

// An impulse-response-like set of taps: seeded noise under a decaying envelope, so long
// responses keep a level comparable to short ones.
std::vector<float> responseTaps(int receptiveField, uint32_t seed)
{
  // Seeded, so the same receptive field and seed always give the same taps; tests rebuild them
  // with seed 11 to match makeLinear's default.
  std::vector<float> taps = halvorn_test::randomWeights(static_cast<size_t>(receptiveField), seed, 1.0f);
  // The envelope exp(-3 m / rf) depends on m relative to the length, so the last tap is scaled by
  // about exp(-3), near 0.05, whatever the receptive field.
  for (int m = 0; m < receptiveField; ++m)
    taps[static_cast<size_t>(m)] *= std::exp(-3.0f * static_cast<float>(m) / static_cast<float>(receptiveField));
  return taps;
}

std::unique_ptr<Linear> makeLinear(int receptiveField, bool bias, LinearImplementation implementation,
                                   int inputs = 1, int outputs = 1, uint32_t seed = 11)
{
  // Weights are the receptive field's taps followed, when bias is on, by one bias of 0.125; their
  // count never depends on the channel counts.
  std::vector<float> weights = responseTaps(receptiveField, seed);
  if (bias)
    weights.push_back(0.125f);
  return std::make_unique<Linear>(inputs, outputs, receptiveField, bias, weights, 48000.0, implementation);
}

TEST(LinearImplementationTest, NamesParseCaseInsensitively)
{
  // Case is ignored; "legacy" and "old" map to Direct, and "partitioned_fft" and "Partitioned-FFT"
  // map to FFT.
  const struct
  {
    const char* text;
    LinearImplementation expected;
  } cases[] = {
      {"auto", LinearImplementation::Auto},          {"AUTO", LinearImplementation::Auto},
      {"direct", LinearImplementation::Direct},      {"legacy", LinearImplementation::Direct},
      {"LEGACY", LinearImplementation::Direct},      {"Old", LinearImplementation::Direct},
      {"fft", LinearImplementation::FFT},            {"FFT", LinearImplementation::FFT},
      {"partitioned_fft", LinearImplementation::FFT}, {"Partitioned-FFT", LinearImplementation::FFT},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nam::linear::parse_implementation(c.text), c.expected) << c.text;
}

TEST(LinearImplementationTest, UnknownNamesAreRefusedWithTheTextAsReceived)
{
  // A plural, an empty name and a space in place of the separator are all refused, and the message
  // carries the text unchanged, so "FFTs" keeps its capitals.
  for (const char* text : {"ffts", "FFTs", "", "partitioned fft"})
    EXPECT_EQ(messageOf([&] { nam::linear::parse_implementation(text); }),
              std::string("Unsupported Linear implementation: ") + text);
}

TEST(LinearImplementationTest, ValuesConvertToTheirNamesAndBack)
{
  // Every value survives a round trip through its name.
  for (auto value : {LinearImplementation::Auto, LinearImplementation::Direct, LinearImplementation::FFT})
    EXPECT_EQ(nam::linear::parse_implementation(nam::linear::implementation_to_string(value)), value);
  EXPECT_EQ(nam::linear::implementation_to_string(LinearImplementation::FFT), "fft");
  // A value outside the enum has no name and throws.
  EXPECT_EQ(messageOf([] { nam::linear::implementation_to_string(static_cast<LinearImplementation>(7)); }),
            "Unsupported Linear implementation enum");
}

TEST(LinearModelTest, WeightCountMustMatchReceptiveFieldAndBias)
{
  // The weight count must be receptive_field plus one when bias is on, whatever the channels: 2
  // inputs and 3 outputs still take 9 weights for rf 8 with bias, and 27 (9 x 3) is refused.
  const struct
  {
    int receptiveField;
    bool bias;
    size_t weights;
    int inputs;
    int outputs;
    bool accepted;
  } cases[] = {
      {8, true, 9, 1, 1, true},   {8, true, 8, 1, 1, false},  {8, false, 8, 1, 1, true},
      {8, false, 9, 1, 1, false}, {8, true, 9, 2, 3, true},   {8, true, 27, 2, 3, false},
      {300, true, 301, 1, 1, true}, {300, false, 301, 1, 1, false},
  };
  for (const auto& c : cases)
  {
    const std::vector<float> weights(c.weights, 0.5f);
    // Constructing the model is the whole check; messageOf reports the size-mismatch message or
    // "<no exception>".
    const std::string message = messageOf(
        [&] { Linear model(c.inputs, c.outputs, c.receptiveField, c.bias, weights, 48000.0, LinearImplementation::Auto); });
    EXPECT_EQ(message, c.accepted ? "<no exception>"
                                  : "Params vector does not match expected size based on architecture parameters")
        << "rf " << c.receptiveField << " bias " << c.bias << " weights " << c.weights;
  }
}

TEST(LinearModelTest, ImplementationAndBlockSizesFollowTheResponseLength)
{
  // Auto picks Direct up to 256 taps; beyond that the FFT block grows with the length: 256 up to
  // 2048, 512 up to 8192, 1024 above. The head takes up to one block of taps and the rest fall in
  // ceil((rf - head) / block) partitions: 2049 gives ceil(1537 / 512) = 4, 8193 gives ceil(7169 /
  // 1024) = 8. A forced FFT of 100 taps keeps block 256 but has a 100-tap head and no partitions.
  const struct
  {
    int receptiveField;
    LinearImplementation requested;
    LinearImplementation active;
    int blockSize, headLength, partitions;
  } cases[] = {
      {256, LinearImplementation::Auto, LinearImplementation::Direct, 0, 0, 0},
      {257, LinearImplementation::Auto, LinearImplementation::FFT, 256, 256, 1},
      {2048, LinearImplementation::Auto, LinearImplementation::FFT, 256, 256, 7},
      {2049, LinearImplementation::Auto, LinearImplementation::FFT, 512, 512, 4},
      {8192, LinearImplementation::Auto, LinearImplementation::FFT, 512, 512, 15},
      {8193, LinearImplementation::Auto, LinearImplementation::FFT, 1024, 1024, 8},
      {100, LinearImplementation::FFT, LinearImplementation::FFT, 256, 100, 0},
      {256, LinearImplementation::FFT, LinearImplementation::FFT, 256, 256, 0},
      {3000, LinearImplementation::Direct, LinearImplementation::Direct, 0, 0, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE("rf " + std::to_string(c.receptiveField));
    auto model = makeLinear(c.receptiveField, false, c.requested);
    // 0 checks the state left by the constructor; 64 checks that SetMaxBufferSize keeps the same
    // layout, which follows the response length rather than the host block.
    for (int maxBufferSize : {0, 64}) // at construction, and again after re-sizing
    {
      if (maxBufferSize > 0)
        model->SetMaxBufferSize(maxBufferSize);
      EXPECT_EQ(model->GetActiveImplementation(), c.active);
      const nam::LinearFFTState* state = model->GetFFTState();
      ASSERT_EQ(state != nullptr, c.active == LinearImplementation::FFT);
      if (!state)
        continue;
      EXPECT_EQ(state->block_size, c.blockSize);
      // The FFT size is twice the block and the output ring four blocks, e.g. 512 and 1024 for a
      // block of 256.
      EXPECT_EQ(state->fft_size, 2 * c.blockSize);
      EXPECT_EQ(state->head_length, c.headLength);
      EXPECT_EQ(state->partition_count, c.partitions);
      EXPECT_EQ(state->output_ring_size, 4 * c.blockSize);
      EXPECT_EQ(state->sample_counter, 0);
      EXPECT_EQ(state->partition_spectra.size(), static_cast<size_t>(c.partitions));
    }
  }
}

TEST(LinearModelTest, SinglePartitionOfRf257HoldsOnlyTheLastTap)
{
  auto model = makeLinear(257, false, LinearImplementation::Auto);
  // Same length and seed as makeLinear's default, so these are the model's own taps; taps 0 to 255
  // fill the 256-tap head, leaving tap 256 alone in the one partition.
  const std::vector<float> taps = responseTaps(257, 11);
  const nam::LinearFFTState& state = *model->GetFFTState();
  // The spectrum of [tap 256, 0, 0, ...] is tap 256 in every bin.
  for (const auto& bin : state.partition_spectra.at(0))
  {
    EXPECT_NEAR(bin.real(), taps[256], 1e-6f);
    EXPECT_NEAR(bin.imag(), 0.0f, 1e-6f);
  }
}

// One regime to compare: receptive field and whether a bias weight is added.
struct EquivalenceCase
{
  int receptiveField;
  bool bias;
};

class LinearFFTEquivalenceTest : public testing::TestWithParam<EquivalenceCase>
{
};

TEST_P(LinearFFTEquivalenceTest, FFTPathEqualsDirectPathForEveryHostBlockSize)
{
  const EquivalenceCase c = GetParam();
  // Runs 5000 frames past the receptive field, so the comparison covers the full response length
  // and a long stretch after it.
  const size_t frames = static_cast<size_t>(c.receptiveField) + 5000;
  const Channels input{halvorn_test::testSignal(frames, 3)};

  auto direct = makeLinear(c.receptiveField, c.bias, LinearImplementation::Direct);
  // The direct path is the reference, run in host blocks of 256.
  direct->SetMaxBufferSize(256);
  const Channels expected = runInBlocks(*direct, input, 256);
  const double level = halvorn_test::rms(expected[0]);
  // A near-silent reference would make the relative tolerance below meaningless, so its RMS must
  // exceed 1e-3.
  ASSERT_GT(level, 1e-3);

  // Host blocks of 1 frame, an odd 37, exactly 256 and 4096 exercise the buffering at sizes that
  // do and do not line up with the FFT block.
  for (int blockSize : {1, 37, 256, 4096})
  {
    SCOPED_TRACE("host block " + std::to_string(blockSize));
    // A fresh model per host block size, so no state carries over from the previous run.
    auto fft = makeLinear(c.receptiveField, c.bias, LinearImplementation::Auto);
    ASSERT_EQ(fft->GetActiveImplementation(), LinearImplementation::FFT);
    fft->SetMaxBufferSize(blockSize);
    const Channels actual = runInBlocks(*fft, input, blockSize);
    // The tolerance scales with the reference's RMS level.
    EXPECT_LE(halvorn_test::maxAbsDifference(actual, expected), 1e-5 * level);
  }
}

// 257 gives one partition, 2048 and 2049 sit on either side of the switch from 256 to 512 blocks,
// 8193 is the first length on 1024 blocks, and 20000 is a long response; the name function
// produces names such as rf257_bias.
INSTANTIATE_TEST_SUITE_P(Regimes, LinearFFTEquivalenceTest,
                         testing::Values(EquivalenceCase{257, true}, EquivalenceCase{2048, false},
                                         EquivalenceCase{2049, true}, EquivalenceCase{8193, false},
                                         EquivalenceCase{20000, true}),
                         [](const testing::TestParamInfo<EquivalenceCase>& info) {
                           return "rf" + std::to_string(info.param.receptiveField)
                                  + (info.param.bias ? "_bias" : "_no_bias");
                         });

TEST(LinearModelTest, ImpulseReproducesTapsPlusBiasWithIdenticalTimingOnEveryPath)
{
  const int receptiveField = 700; // head 256 + partitions of 256 and 188 taps
  const std::vector<float> taps = responseTaps(receptiveField, 11);
  // 300 frames beyond the response, where the output must be the bias alone.
  Channels impulse{std::vector<double>(static_cast<size_t>(receptiveField) + 300, 0.0)};
  impulse[0][0] = 1.0;
  for (auto implementation : {LinearImplementation::Direct, LinearImplementation::FFT})
  {
    SCOPED_TRACE(nam::linear::implementation_to_string(implementation));
    auto model = makeLinear(receptiveField, true, implementation);
    // A host block of 100 does not divide the 256 FFT block, so block boundaries fall inside
    // partitions.
    model->SetMaxBufferSize(100);
    const Channels out = runInBlocks(*model, impulse, 100);
    for (size_t t = 0; t < impulse[0].size(); ++t)
    {
      // An impulse at frame 0 must bring back tap t at exactly frame t plus the 0.125 bias on both
      // paths, so neither adds latency; after the last tap only the bias remains.
      const double tap = t < taps.size() ? taps[t] : 0.0;
      ASSERT_NEAR(out[0][t], tap + 0.125, 1e-6) << "sample " << t;
    }
  }
}

TEST(LinearModelTest, OnlyChannelsWithAnInputAreFilteredAndTheRestAreSilent)
{
  const size_t frames = 1500;
  const std::vector<double> first = halvorn_test::testSignal(frames, 5);
  const std::vector<double> second = halvorn_test::testSignal(frames, 6);
  for (auto implementation : {LinearImplementation::Direct, LinearImplementation::FFT})
  {
    SCOPED_TRACE(nam::linear::implementation_to_string(implementation));
    auto mono = makeLinear(600, true, implementation);
    mono->SetMaxBufferSize(64);
    // A 1-in 1-out model with the same seed is the reference.
    const Channels reference = runInBlocks(*mono, {first}, 64);

    auto twoToOne = makeLinear(600, true, implementation, 2, 1);
    twoToOne->SetMaxBufferSize(64);
    // Two inputs into one output give exactly the mono result, so the second input is not used.
    EXPECT_EQ(runInBlocks(*twoToOne, {first, second}, 64)[0], reference[0]);

    auto oneToTwo = makeLinear(600, true, implementation, 1, 2);
    oneToTwo->SetMaxBufferSize(64);
    // One input into two outputs: the first output equals the mono result and the second stays all
    // zeros.
    const Channels out = runInBlocks(*oneToTwo, {first}, 64);
    EXPECT_EQ(out[0], reference[0]);
    EXPECT_EQ(out[1], std::vector<double>(frames, 0.0));
  }
}

TEST(LinearModelTest, ProcessesWithoutAllocatingAndIgnoresEmptyBlocks)
{
  for (auto implementation : {LinearImplementation::Direct, LinearImplementation::FFT})
  {
    SCOPED_TRACE(nam::linear::implementation_to_string(implementation));
    const int blockSize = 512;
    const size_t frames = 8 * blockSize;
    const Channels input{halvorn_test::testSignal(frames, 8), halvorn_test::testSignal(frames, 9)};
    // twin and model share seed and size, so the twin's output in even 512-frame blocks is the
    // expected result.
    auto twin = makeLinear(3000, true, implementation, 2, 2);
    twin->SetMaxBufferSize(blockSize);
    const Channels expected = runInBlocks(*twin, input, blockSize);

    auto model = makeLinear(3000, true, implementation, 2, 2);
    model->SetMaxBufferSize(blockSize);
    Channels in = input;
    Channels out(2, std::vector<double>(frames, 0.0));
    // Counts are copied inside the scope, while the guard still exists.
    std::size_t allocations = 0, frees = 0, locks = 0;
    {
      halvorn_test::ScopedNoAllocation guard;
      // Blocks of 512, 37 and 475 frames cover 512 frames per round; 0 frames in between.
      for (size_t position = 0; position < frames;)
        for (int n : {blockSize, 0, 37, blockSize - 37})
        {
          // Stops as soon as the frames are used up, even in the middle of a round.
          if (position >= frames)
            break;
          // Clamps the block so it never runs past the end of the buffers.
          n = std::min<int>(n, static_cast<int>(frames - position));
          double* inputs[] = {in[0].data() + position, in[1].data() + position};
          double* outputs[] = {out[0].data() + position, out[1].data() + position};
          // Blocks of 0 frames are passed too; the final comparison requires them to leave the
          // stream aligned.
          model->process(inputs, outputs, n);
          position += static_cast<size_t>(n);
        }
      allocations = guard.allocations();
      frees = guard.frees();
      locks = guard.locks();
    }
    // Results need only match to 1e-6 because the blocks are split differently from the twin's.
    EXPECT_LE(halvorn_test::maxAbsDifference(out, expected), 1e-6);
    // The counts are checked only where the guard can observe allocations; elsewhere only the
    // output is compared.
    if (halvorn_test::ScopedNoAllocation::available())
    {
      EXPECT_EQ(allocations, 0u);
      EXPECT_EQ(frees, 0u);
      EXPECT_EQ(locks, 0u);
    }
  }
}

TEST(LinearModelTest, LoadsFromAModelFileThroughTheRegistry)
{
  // Three taps plus one bias; the second input channel adds no weights.
  const std::vector<float> weights{0.5f, -0.25f, 0.125f, 0.75f};
  auto model = nam::get_dsp(halvorn_test::modelDocument(
      "Linear", {{"receptive_field", 3}, {"bias", true}, {"in_channels", 2}, {"implementation", "Partitioned-FFT"}},
      weights));
  auto* linear = dynamic_cast<Linear*>(model.get());
  ASSERT_NE(linear, nullptr);
  // The implementation name in the file is read with the same rules as parse_implementation, so
  // "Partitioned-FFT" becomes FFT.
  EXPECT_EQ(linear->GetRequestedImplementation(), LinearImplementation::FFT);
  EXPECT_EQ(linear->GetReceptiveField(), 3);
  EXPECT_EQ(linear->NumInputChannels(), 2);
  EXPECT_EQ(linear->NumOutputChannels(), 1);
  EXPECT_EQ(linear->GetPrewarmSamples(), 0);

  // Without in_channels, out_channels or implementation, the config falls back to one channel each
  // way and Auto.
  const nam::linear::LinearConfig defaults =
      nam::linear::parse_config_json({{"receptive_field", 3}, {"bias", false}});
  EXPECT_EQ(defaults.in_channels, 1);
  EXPECT_EQ(defaults.out_channels, 1);
  EXPECT_EQ(defaults.implementation, LinearImplementation::Auto);

  // bias has no default, so leaving it out throws, as does a receptive field given as a string.
  EXPECT_THROW(nam::linear::parse_config_json({{"receptive_field", 3}}), json::exception);
  EXPECT_THROW(nam::linear::parse_config_json({{"receptive_field", "3"}, {"bias", true}}), json::exception);
  // An unknown implementation name in the config gives the same message as parse_implementation.
  EXPECT_EQ(messageOf([] {
              nam::linear::parse_config_json({{"receptive_field", 3}, {"bias", true}, {"implementation", "Fast"}});
            }),
            "Unsupported Linear implementation: Fast");
}

} // namespace
