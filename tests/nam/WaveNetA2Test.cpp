// The shipped A2 shape: model-kind choice, weight counts and messages of both paths, and
// equivalence of the fast model with the general engine.

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "AllocationGuard.h"
#include "WaveNetTestConfigs.h"
#include "nam/get_dsp.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/a2_fast_model.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

namespace
{
using halvorn_test::messageOf;

using halvorn_test::a2Config;
using halvorn_test::a2WeightCount;
using halvorn_test::randomWeights;
using halvorn_test::testSignal;
using nlohmann::json;
namespace a2 = nam::wavenet::a2_fast;

// Parses the JSON with parse_config_json and wraps it in WaveNetConfig directly, so this path
// never reaches the A2 shape check and always builds the general engine; 48 kHz is passed to both
// the parse and the create.
std::unique_ptr<nam::DSP> buildGeneral(const json& config, std::vector<float> weights)
{
  return nam::wavenet::WaveNetConfig(nam::wavenet::parse_config_json(config, 48000.0)).create(std::move(weights), 48000.0);
}

// create_config is the entry point that can return the fast A2 config: the first test shows it
// yielding an A2FastModel for the shipped shape.
std::unique_ptr<nam::DSP> buildViaEntryPoint(const json& config, std::vector<float> weights)
{
  return nam::wavenet::create_config(config, 48000.0)->create(std::move(weights), 48000.0);
}

// Streams signal through the model in blocks of blockSize (the last one shorter).
std::vector<double> run(nam::DSP& model, const std::vector<double>& signal, int blockSize)
{
  // A copy, because process takes non-const channel pointers while the caller's signal stays
  // const.
  std::vector<double> in(signal);
  std::vector<double> out(signal.size(), 0.0);
  // Each pass handles one block starting at position. For example, 3000 samples in blocks of 7
  // gives 428 full blocks and then a 4-frame tail.
  for (size_t position = 0; position < signal.size(); position += static_cast<size_t>(blockSize))
  {
    // Takes the smaller of the block size and what remains, so the last block never reads past the
    // end.
    const int frames = static_cast<int>(std::min<size_t>(static_cast<size_t>(blockSize), signal.size() - position));
    double* input = in.data() + position;
    double* output = out.data() + position;
    // The address of a single pointer serves as a one-channel array for both input and output.
    model.process(&input, &output, frames);
  }
  return out;
}

// Used as the level that relative tolerances scale with; an empty vector gives 0/0, which is NaN.
double rms(const std::vector<double>& v)
{
  double sum = 0.0;
  for (double x : v)
    sum += x * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// The largest absolute sample difference. Only a's length is walked, so b must be at least as
// long; empty input gives 0.
double maxDifference(const std::vector<double>& a, const std::vector<double>& b)
{
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// For widths 3 and 8, the detector must accept the shipped shape and report its width through the
// out-parameter. The entry point must then produce the matching A2FastModel template instance.
TEST(A2ShapeTest, ShippedShapeTakesTheFastPathWithItsChannelCount)
{
  for (int channels : {3, 8})
  {
    SCOPED_TRACE(channels);
    // Starts at 0 so that a detector which never writes the out-parameter fails the equality check
    // below.
    int found = 0;
    EXPECT_TRUE(a2::is_a2_shape(a2Config(channels), &found));
    EXPECT_EQ(found, channels);
    auto model = buildViaEntryPoint(a2Config(channels), randomWeights(a2WeightCount(channels), 1));
    if (channels == 3)
      EXPECT_NE(dynamic_cast<a2::A2FastModel<3>*>(model.get()), nullptr);
    else
      EXPECT_NE(dynamic_cast<a2::A2FastModel<8>*>(model.get()), nullptr);
    // The same pre-warm length is expected for both widths, so it does not depend on the channel
    // count.
    EXPECT_EQ(model->GetPrewarmSamples(), 6347);
  }
  // Pins the helper's counts so that any change to the weight layout shows up here first.
  EXPECT_EQ(a2WeightCount(3), 1871);
  EXPECT_EQ(a2WeightCount(8), 12146);
}

// Each case changes one field of the shipped config. The fast detector and create_a2_fast_config
// must both refuse it, while the general parser still produces a WaveNetConfig.
TEST(A2ShapeTest, NearMissesTakeTheGeneralEngine)
{
  struct NearMiss
  {
    const char* name;
    void (*edit)(json& config);
    // The width passed to a2Config for the base config before the edit is applied.
    int channels;
  };
  // Some edits keep the value numerically equal but change its JSON form: 6.0 is a float where an
  // integer 6 is expected, and the slope differs only slightly. Either change is enough to leave
  // the fast path.
  const NearMiss cases[] = {
    {"one dilation changed", [](json& c) { c["layers"][0]["dilations"][3] = 19; }, 3},
    {"kernel size written 6.0", [](json& c) { c["layers"][0]["kernel_sizes"][0] = 6.0; }, 3},
    {"slope 0.011", [](json& c) { c["layers"][0]["activation"][5]["negative_slope"] = 0.011; }, 3},
    {"gating_mode one string", [](json& c) { c["layers"][0]["gating_mode"] = "none"; }, 3},
    {"gated true",
     [](json& c) {
       // Swaps the gating_mode/secondary_activation form for the legacy boolean gated flag.
       c["layers"][0].erase("gating_mode");
       c["layers"][0].erase("secondary_activation");
       c["layers"][0]["gated"] = true;
     },
     3},
    {"active head 1x1",
     [](json& c) { c["layers"][0]["head1x1"] = {{"active", true}, {"out_channels", 3}, {"groups", 1}}; }, 3},
    {"top-level head",
     [](json& c) {
       // Any top-level head object at all disqualifies the fast path.
       c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};
     },
     3},
    {"in_channels 2",
     [](json& c) {
       // Input and condition widths are raised together so that the general parser still sees a
       // consistent config.
       c["in_channels"] = 2;
       c["layers"][0]["input_size"] = 2;
       c["layers"][0]["condition_size"] = 2;
     },
     3},
    {"four channels", [](json& c) { c["layers"][0]["channels"] = c["layers"][0]["bottleneck"] = 4; }, 4},
    // The general parser reads a FiLM object without "active" as active.
    {"FiLM as {}", [](json& c) { c["layers"][0]["conv_post_film"] = json::object(); }, 3},
  };
  for (const NearMiss& nearMiss : cases)
  {
    SCOPED_TRACE(nearMiss.name);
    json config = a2Config(nearMiss.channels);
    nearMiss.edit(config);
    // Called without the out-parameter, which is therefore optional.
    EXPECT_FALSE(a2::is_a2_shape(config));
    // The fast config factory re-checks the shape itself instead of relying on the caller to have
    // done so.
    EXPECT_THROW(a2::create_a2_fast_config(config, 48000.0), std::runtime_error);
    // The general engine accepts every one of them (with its own weight count).
    std::unique_ptr<nam::ModelConfig> parsed = nam::wavenet::create_config(config, 48000.0);
    // Only parsing is checked, because the weight counts no longer match the A2 ones.
    EXPECT_NE(dynamic_cast<nam::wavenet::WaveNetConfig*>(parsed.get()), nullptr);
  }
  // Even an empty object reaches the shape refusal; its exact text is pinned here.
  EXPECT_EQ(messageOf([] { a2::create_a2_fast_config(json::object(), 48000.0); }),
            "create_a2_fast_config: config does not match A2 shape");
}

// These spellings must count as the shipped shape: null or absent optional keys, an inactive FiLM
// written as an object or as false, and gated false.
TEST(A2ShapeTest, LenientFormsStillPass)
{
  struct Lenient
  {
    const char* name;
    void (*edit)(json& config);
  };
  const Lenient cases[] = {
    {"gating_mode null", [](json& c) { c["layers"][0]["gating_mode"] = nullptr; }},
    {"secondary_activation absent", [](json& c) { c["layers"][0].erase("secondary_activation"); }},
    {"head1x1 absent", [](json& c) { c["layers"][0].erase("head1x1"); }},
    {"FiLM inactive", [](json& c) { c["layers"][0]["conv_post_film"] = {{"active", false}}; }},
    {"FiLM false", [](json& c) { c["layers"][0]["activation_pre_film"] = false; }},
    {"FiLM absent", [](json& c) { c["layers"][0].erase("head1x1_post_film"); }},
    {"gated false", [](json& c) { c["layers"][0]["gated"] = false; }},
  };
  for (const Lenient& lenient : cases)
  {
    SCOPED_TRACE(lenient.name);
    json config = a2Config();
    lenient.edit(config);
    // Any one of these relaxations on its own must keep the config on the fast path.
    EXPECT_TRUE(a2::is_a2_shape(config));
  }
  // Values the test reads with the wrong JSON type raise the JSON library's error.
  json config = a2Config();
  config["layers"][0]["channels"] = "3";
  // A mistyped value is not turned into false; the JSON library's type_error escapes the detector.
  EXPECT_THROW(a2::is_a2_shape(config), nlohmann::json::type_error);
}

// Files one edit away from the A2 shape, loaded through the entry point (which may take the
// fast path) and through the general engine alone: both build the same model (equal output)
// or both refuse the file with the same message. The fast path may only take what the
// general engine would build identically.
TEST(A2ShapeTest, NearA2FilesAgreeWithTheGeneralEngine)
{
  // A FiLM with shift on the 3-wide convolution output: 1 condition channel to 2 * 3, with
  // bias, in each of the 23 layers; without shift half of that.
  const long filmShiftWeights = 23 * (6 + 6);
  // A FiLM without shift needs 3 scale rows plus 3 biases per layer, so 23 × 6 = 138; with shift
  // it is 23 × 12 = 276.
  const long filmScaleWeights = 23 * (3 + 3);
  struct NearA2
  {
    const char* name;
    void (*edit)(json& config);
    long extraWeights;
  };
  // Where extraWeights is 0 on a FiLM edit, the general engine expects more weights than are
  // supplied, so both paths must fail with the same text. Where the FiLM weights are supplied,
  // both must build and produce the same output.
  const NearA2 cases[] = {
    {"shipped shape", [](json&) {}, 0},
    {"FiLM {} with A2 weights", [](json& c) { c["layers"][0]["conv_post_film"] = json::object(); }, 0},
    {"FiLM {} with its own weights", [](json& c) { c["layers"][0]["conv_post_film"] = json::object(); },
     filmShiftWeights},
    {"FiLM without shift",
     [](json& c) { c["layers"][0]["activation_pre_film"] = {{"shift", false}}; }, filmScaleWeights},
    {"FiLM explicitly inactive", [](json& c) { c["layers"][0]["conv_pre_film"] = {{"active", false}}; }, 0},
    {"gated not a boolean",
     [](json& c) {
       c["layers"][0].erase("gating_mode");
       c["layers"][0]["gated"] = "no";
     },
     0},
    {"kernel_size beside kernel_sizes", [](json& c) { c["layers"][0]["kernel_size"] = 6; }, 0},
    {"layer1x1 without groups", [](json& c) { c["layers"][0]["layer1x1"] = {{"active", true}}; }, 0},
    {"head1x1 not an object", [](json& c) { c["layers"][0]["head1x1"] = false; }, 0},
    {"head1x1 without out_channels",
     [](json& c) { c["layers"][0]["head1x1"] = {{"active", false}, {"groups", 1}}; }, 0},
    {"gating_mode one string", [](json& c) { c["layers"][0]["gating_mode"] = "none"; }, 0},
    {"kernel size written 6.0", [](json& c) { c["layers"][0]["kernel_sizes"][0] = 6.0; }, 0},
  };
  const std::vector<double> signal = testSignal(1024);
  for (const NearA2& nearA2 : cases)
  {
    SCOPED_TRACE(nearA2.name);
    json config = a2Config();
    nearA2.edit(config);
    // The shipped 3-wide count plus this case's extra, drawn with a fixed seed so that both builds
    // get identical weights.
    const std::vector<float> weights =
      randomWeights(static_cast<size_t>(a2WeightCount(3) + nearA2.extraWeights), 17, 0.2f);

    std::unique_ptr<nam::DSP> viaEntryPoint;
    std::unique_ptr<nam::DSP> general;
    const std::string entryPointError = messageOf(
      [&] { viaEntryPoint = nam::get_dsp(halvorn_test::modelDocument("WaveNet", config, weights)); });
    const std::string generalError = messageOf([&] { general = buildGeneral(config, weights); });
    // Passes when both paths refuse with the same text, or when both succeed.
    EXPECT_EQ(entryPointError, generalError);
    // Message equality has already been checked; output can only be compared when both models
    // exist.
    if (!general || !viaEntryPoint)
      continue;
    viaEntryPoint->SetMaxBufferSize(256);
    general->SetMaxBufferSize(256);
    const std::vector<double> expected = run(*general, signal, 256);
    // Guards against a near-silent output, which would make the relative tolerance meaningless.
    ASSERT_GT(rms(expected), 1e-3);
    // The allowed difference is 2e-5 of the output level, leaving room for float rounding between
    // the two implementations.
    EXPECT_LT(maxDifference(run(*viaEntryPoint, signal, 256), expected), 2e-5 * rms(expected));
  }
}

// Exact counts build on both paths. Counts that are one short, one over or two over are refused,
// and each path uses its own wording.
TEST(A2WeightCountTest, BothPathsRefuseWrongCountsWithTheirMessages)
{
  for (int channels : {3, 8})
  {
    SCOPED_TRACE(channels);
    const long expected = a2WeightCount(channels);
    const json config = a2Config(channels);
    EXPECT_NO_THROW(buildGeneral(config, randomWeights(static_cast<size_t>(expected), 2)));
    EXPECT_NO_THROW(buildViaEntryPoint(config, randomWeights(static_cast<size_t>(expected), 2)));
    for (long delta : {-1L, 1L, 2L})
    {
      SCOPED_TRACE(delta);
      const long provided = expected + delta;
      const auto weights = randomWeights(static_cast<size_t>(provided), 2);
      // For example, width 3 with delta +1 gives "assigned 1871 weights, but 1872 were provided.",
      // while delta -1 gives "provided 1870 weights, but the model expects more."
      const std::string general = delta < 0 ? "Weight mismatch: provided " + std::to_string(provided)
                                                + " weights, but the model expects more."
                                            : "Weight mismatch: assigned " + std::to_string(expected)
                                                + " weights, but " + std::to_string(provided) + " were provided.";
      // The fast path reports the surplus as the delta itself: +2 gives "has 2 trailing bytes".
      const std::string fast = delta < 0 ? std::string("A2FastModel: weight stream exhausted")
                                         : "A2FastModel: weight stream has " + std::to_string(delta) + " trailing bytes";
      EXPECT_EQ(messageOf([&] { buildGeneral(config, weights); }), general);
      EXPECT_EQ(messageOf([&] { buildViaEntryPoint(config, weights); }), fast);
    }
    // An empty weight vector counts as running out on the first read.
    EXPECT_EQ(messageOf([&] { buildViaEntryPoint(config, {}); }), "A2FastModel: weight stream exhausted");
  }
  // A width other than 3 or 8 is refused with this text even though the 10 weights would not fit
  // either.
  EXPECT_EQ(messageOf([] { a2::A2FastConfig(4).create(randomWeights(10, 1), 48000.0); }),
            "A2FastConfig: unsupported channel count 4");
}

TEST(A2WeightCountTest, LastWeightNotConfigScalesTheOutput)
{
  for (bool fast : {true, false})
  {
    SCOPED_TRACE(fast);
    // Both models take the weight vector by value, so changing the last entry after the first
    // build leaves that model's weights untouched.
    std::vector<float> weights = randomWeights(static_cast<size_t>(a2WeightCount(3)), 3);
    const std::vector<double> signal = testSignal(256);
    // Only the final stream entry differs between the two models, so the second output must be
    // exactly -2.5 times the first on both paths.
    weights.back() = 1.0f;
    auto unit = fast ? buildViaEntryPoint(a2Config(), weights) : buildGeneral(a2Config(), weights);
    weights.back() = -2.5f;
    auto scaled = fast ? buildViaEntryPoint(a2Config(), weights) : buildGeneral(a2Config(), weights);
    unit->SetMaxBufferSize(64);
    scaled->SetMaxBufferSize(64);
    const std::vector<double> a = run(*unit, signal, 64);
    const std::vector<double> b = run(*scaled, signal, 64);
    // Requires a non-trivial output so that the proportionality check is not met by silence.
    ASSERT_GT(rms(a), 1e-4);
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_NEAR(b[i], -2.5 * a[i], 1e-6 * rms(a));
  }
}

// The fast model and the general engine, same config and weights, fresh history each run.
TEST(A2EquivalenceTest, FastModelMatchesGeneralEngineForEveryBlockSize)
{
  const std::vector<double> signal = testSignal(3000);
  for (int channels : {3, 8})
  {
    // The seed depends on the width, giving 43 and 48.
    const std::vector<float> weights = randomWeights(static_cast<size_t>(a2WeightCount(channels)), 40u + channels);
    const json config = a2Config(channels);
    // The last entry is larger than the sized maximum: both process it in pieces.
    struct Run
    {
      int sized;
      int block;
    };
    // With {128, 1000}, each 1000-frame block exceeds the sized maximum of 128, so the models must
    // split it internally; 3000 samples make three such blocks.
    for (const Run r : {Run{1, 1}, Run{7, 7}, Run{64, 64}, Run{512, 512}, Run{128, 1000}})
    {
      SCOPED_TRACE("channels " + std::to_string(channels) + " block " + std::to_string(r.block));
      // Fresh models for every run, so no history carries over from an earlier block size.
      auto fast = buildViaEntryPoint(config, weights);
      auto general = buildGeneral(config, weights);
      fast->SetMaxBufferSize(r.sized);
      general->SetMaxBufferSize(r.sized);
      const std::vector<double> a = run(*fast, signal, r.block);
      const std::vector<double> b = run(*general, signal, r.block);
      const double level = rms(b);
      ASSERT_GT(level, 1e-3);
      // Both paths must agree within 2e-5 of the general engine's output level, whatever the block
      // size.
      EXPECT_LT(maxDifference(a, b), 2e-5 * level);
    }
  }
}

TEST(A2AllocationTest, ProcessAllocatesNothingOnceSized)
{
  // The guard cannot count allocations in every build, so the test skips rather than reporting a
  // false pass.
  if (!halvorn_test::ScopedNoAllocation::available())
    GTEST_SKIP() << "allocation counting unavailable in this build";
  const std::vector<double> signal = testSignal(4096);
  for (int channels : {3, 8})
  {
    for (bool fast : {true, false})
    {
      SCOPED_TRACE(std::to_string(channels) + (fast ? " fast" : " general"));
      const auto weights = randomWeights(static_cast<size_t>(a2WeightCount(channels)), 5);
      auto model = fast ? buildViaEntryPoint(a2Config(channels), weights) : buildGeneral(a2Config(channels), weights);
      model->SetMaxBufferSize(512);
      // The buffers are allocated before the guard is created, so their allocations are not
      // counted.
      std::vector<double> in(signal), out(signal.size());
      halvorn_test::ScopedNoAllocation guard;
      size_t position = 0;
      // Mixed sizes, including 0 and 511, all no larger than the sized 512. They total 1907
      // frames, which stays inside the 4096-sample signal.
      for (int block : {512, 1, 7, 64, 0, 300, 512, 511})
      {
        double* input = in.data() + position;
        double* output = out.data() + position;
        model->process(&input, &output, block);
        position += static_cast<size_t>(block);
      }
      // Allocations, frees and lock acquisitions must all be zero during sized processing.
      EXPECT_EQ(guard.allocations(), 0u);
      EXPECT_EQ(guard.frees(), 0u);
      EXPECT_EQ(guard.locks(), 0u);
    }
  }
}

} // namespace
