// Size-switchable models: the slimmable WaveNet (slices of one weight list, staged across
// threads) and the container of complete submodels.

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "AllocationGuard.h"
#include "TestModels.h"
#include "WaveNetTestConfigs.h"
#include "nam/container.h"
#include "nam/get_dsp.h"
#include "nam/slimmable_wavenet.h"
#include "nam/wavenet/wavenet.h"

namespace
{
using halvorn_test::messageOf;

using nam::slimmable_wavenet::SlimmableWavenet;
using nlohmann::json;

// One array: 1 input, `channels` residual channels, 2 layers (kernel 2, dilations 1 and 2),
// ReLU (zero at zero), legacy 1-tap head to 1 output.
json sliceableArray(int channels, int bottleneck, json slimmable)
{
  return {{"input_size", 1},     {"condition_size", 1}, {"channels", channels}, {"bottleneck", bottleneck},
          {"kernel_size", 2},    {"dilations", {1, 2}}, {"activation", "ReLU"},  {"head_size", 1},
          {"head_bias", true},   {"slimmable", slimmable}};
}

json uniform(std::vector<int> allowed)
{
  return {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", allowed}}}};
}

long arrayWeights(int inputSize, int c, int b, int headSize, int headKernel = 1)
{
  return static_cast<long>(c) * inputSize + 2 * (c * b * 2 + b + b + c * b + c) + headKernel * headSize * b + headSize;
}

std::unique_ptr<nam::DSP> load(const json& config, long weightCount, uint32_t seed = 11)
{
  return nam::get_dsp(halvorn_test::modelDocument(
    "WaveNet", config, halvorn_test::randomWeights(static_cast<size_t>(weightCount), seed)));
}

SlimmableWavenet& asSlimmable(const std::unique_ptr<nam::DSP>& model)
{
  auto* slimmable = dynamic_cast<SlimmableWavenet*>(model.get());
  if (slimmable == nullptr)
    throw std::logic_error("not a slimmable WaveNet");
  return *slimmable;
}

std::vector<double> run(nam::DSP& model, std::vector<double> signal, int block)
{
  std::vector<double> out(signal.size());
  for (size_t p = 0; p < signal.size(); p += static_cast<size_t>(block))
  {
    double* i = signal.data() + p;
    double* o = out.data() + p;
    model.process(&i, &o, block);
  }
  return out;
}

TEST(SlimmableWavenetTest, BreakpointsAndSizeToChannels)
{
  auto model = load({{"layers", {sliceableArray(3, 3, uniform({2, 3}))}}, {"head_scale", 1.0}},
                    arrayWeights(1, 3, 3, 1) + 1);
  SlimmableWavenet& slim = asSlimmable(model);
  EXPECT_EQ(slim.GetSlimmableSizeBreakpoints(), (std::vector<double>{0.5}));
  struct Case
  {
    double size;
    int channels;
  };
  for (const Case c : {Case{0.3, 2}, Case{0.7, 3}, Case{0.0, 2}, Case{0.5, 3}, Case{7.0, 3}, Case{-1.0, 2},
                       Case{std::nan(""), 2}})
    EXPECT_EQ(slim._get_channels_for_slimmable_size(c.size), (std::vector<int>{c.channels})) << c.size;

  auto four = load({{"layers", {sliceableArray(16, 16, uniform({4, 8, 12, 16}))}}, {"head_scale", 1.0}},
                   arrayWeights(1, 16, 16, 1) + 1);
  for (const Case c : {Case{0.5, 12}, Case{0.249, 4}, Case{1.0, 16}})
    EXPECT_EQ(asSlimmable(four)._get_channels_for_slimmable_size(c.size), (std::vector<int>{c.channels}));

  // Two arrays with lists of 2 and 4 entries: 0.5 appears once.
  json first = sliceableArray(4, 4, uniform({2, 4}));
  first.erase("head_size");
  first.erase("head_bias");
  first["head"] = {{"out_channels", 4}, {"kernel_size", 1}, {"bias", true}};
  json second = sliceableArray(4, 4, uniform({1, 2, 3, 4}));
  second["input_size"] = 4;
  auto two = load({{"layers", {first, second}}, {"head_scale", 1.0}},
                  arrayWeights(1, 4, 4, 4) + arrayWeights(4, 4, 4, 1) + 1);
  EXPECT_EQ(asSlimmable(two).GetSlimmableSizeBreakpoints(), (std::vector<double>{0.25, 0.5, 0.75}));
  asSlimmable(two).SetSlimmableSize(0.3); // 2 and 2 channels
  run(*two, halvorn_test::testSignal(32), 16);
  EXPECT_EQ(asSlimmable(two).GetActiveChannels(), (std::vector<int>{2, 2}));
}

// A slice equals the full model with every weight outside the kept leading blocks set to
// zero (ReLU keeps removed channels at zero), which checks the walk order and the bottleneck
// rule: channels 4, bottleneck 2, target 2 keeps floor(2 * 2 / 4) = 1 bottleneck channel.
TEST(SlimmableWavenetTest, SliceEqualsFullModelWithRemovedWeightsZeroed)
{
  const int C = 4, B = 2, O = 2, P = 1;
  const json config = {{"layers", {sliceableArray(C, B, uniform({O, C}))}}, {"head_scale", 1.0}};
  const long count = arrayWeights(1, C, B, 1) + 1;
  std::vector<float> weights = halvorn_test::randomWeights(static_cast<size_t>(count), 21);
  std::vector<float> zeroed = weights;
  size_t i = 0;
  auto keep = [&](bool kept) {
    if (!kept)
      zeroed[i] = 0.0f;
    ++i;
  };
  for (int o = 0; o < C; ++o) // rechannel
    keep(o < O);
  for (int layer = 0; layer < 2; ++layer)
  {
    for (int o = 0; o < B; ++o)
      for (int in = 0; in < C; ++in)
        for (int k = 0; k < 2; ++k)
          keep(o < P && in < O);
    for (int o = 0; o < B; ++o)
      keep(o < P); // conv bias
    for (int o = 0; o < B; ++o)
      keep(o < P); // mix-in
    for (int o = 0; o < C; ++o)
      for (int in = 0; in < B; ++in)
        keep(o < O && in < P);
    for (int o = 0; o < C; ++o)
      keep(o < O); // 1x1 bias
  }
  for (int in = 0; in < B; ++in)
    keep(in < P); // array head
  keep(true);     // head bias
  keep(true);     // head scale
  ASSERT_EQ(i, weights.size());

  auto slim = nam::get_dsp(halvorn_test::modelDocument("WaveNet", config, weights));
  asSlimmable(slim).SetSlimmableSize(0.0);
  json plainConfig = config;
  plainConfig["layers"][0].erase("slimmable");
  auto reference = nam::get_dsp(halvorn_test::modelDocument("WaveNet", plainConfig, zeroed));
  reference->SetMaxBufferSize(64);
  const auto signal = halvorn_test::testSignal(256);
  const auto expected = run(*reference, signal, 64);
  const auto actual = run(*slim, signal, 64);
  EXPECT_EQ(asSlimmable(slim).GetActiveChannels(), (std::vector<int>{O}));
  double level = 0.0;
  for (double v : expected)
    level = std::max(level, std::fabs(v));
  ASSERT_GT(level, 1e-3);
  for (size_t t = 0; t < signal.size(); ++t)
    ASSERT_NEAR(actual[t], expected[t], 1e-6 * level) << t;
}

TEST(SlimmableWavenetTest, StagingIsReplacedOrDroppedBeforeTheNextBlock)
{
  const json config = {{"layers", {sliceableArray(4, 4, uniform({1, 2, 3, 4}))}}, {"head_scale", 1.0}};
  const long count = arrayWeights(1, 4, 4, 1) + 1;
  auto model = load(config, count);
  SlimmableWavenet& slim = asSlimmable(model);
  slim.Reset(48000.0, 16);
  const auto signal = halvorn_test::testSignal(64);

  auto fullTwin = load(config, count);
  fullTwin->Reset(48000.0, 16);
  const auto fullOutput = run(*fullTwin, signal, 16);

  slim.SetSlimmableSize(0.2); // 1 channel
  slim.SetSlimmableSize(1.0); // back to the active size: staging dropped
  EXPECT_EQ(run(slim, signal, 16), fullOutput);
  EXPECT_EQ(slim.GetActiveChannels(), (std::vector<int>{4}));

  slim.SetSlimmableSize(0.2); // 1 channel, replaced before any block
  slim.SetSlimmableSize(0.6); // 3 channels
  run(slim, signal, 16);
  EXPECT_EQ(slim.GetActiveChannels(), (std::vector<int>{3}));
  slim.SetSlimmableSize(0.7); // same channels as active: nothing staged
  run(slim, signal, 16);
  EXPECT_EQ(slim.GetActiveChannels(), (std::vector<int>{3}));
}

TEST(SlimmableWavenetTest, RefusalsWithTheirMessages)
{
  struct Case
  {
    const char* name;
    json config;
    long weights;
    std::string message;
  };
  json emptyMethod = sliceableArray(2, 2, {{"method", ""}});
  emptyMethod.erase("head_size");
  emptyMethod.erase("head_bias");
  emptyMethod["head"] = {{"out_channels", 2}, {"kernel_size", 1}, {"bias", true}};
  json second = sliceableArray(2, 2, uniform({1, 2}));
  second["input_size"] = 2;
  const Case cases[] = {
    {"empty method beside a uniform one", {{"layers", {emptyMethod, second}}, {"head_scale", 1.0}},
     arrayWeights(1, 2, 2, 2) + arrayWeights(2, 2, 2, 1) + 1, "SlimmableWavenet: unsupported slimmable method ''"},
    {"not ascending", {{"layers", {sliceableArray(8, 8, uniform({4, 4, 8}))}}, {"head_scale", 1.0}},
     arrayWeights(1, 8, 8, 1) + 1, "SlimmableWavenet: allowed_channels must be sorted ascending"},
    {"last entry not full", {{"layers", {sliceableArray(8, 8, uniform({4, 6}))}}, {"head_scale", 1.0}},
     arrayWeights(1, 8, 8, 1) + 1,
     "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
    {"post-stack head",
     {{"layers", {sliceableArray(2, 2, uniform({1, 2}))}},
      {"head", {{"channels", 1}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}}},
      {"head_scale", 1.0}},
     arrayWeights(1, 2, 2, 1) + 2 + 1, "SlimmableWavenet: post-stack head is not supported"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] { load(c.config, c.weights); }), c.message);
  }

  // A 16-tap array head loads at full size and fails on the first change of channels.
  json wideHead = sliceableArray(2, 2, uniform({1, 2}));
  wideHead.erase("head_size");
  wideHead.erase("head_bias");
  wideHead["head"] = {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}};
  auto model = load({{"layers", {wideHead}}, {"head_scale", 1.0}}, arrayWeights(1, 2, 2, 1, 16) + 1);
  SlimmableWavenet& slim = asSlimmable(model);
  EXPECT_NO_THROW(slim.SetSlimmableSize(1.0));
  EXPECT_EQ(messageOf([&] { slim.SetSlimmableSize(0.0); }),
            "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
            "implemented)");
  run(slim, halvorn_test::testSignal(32), 32);
  EXPECT_EQ(slim.GetActiveChannels(), (std::vector<int>{2}));
}

// The audio thread takes a staged model over and hands the previous one back to the
// control side: across the swap it allocates, frees and locks nothing (a shared_ptr atomic
// would lock, and dropping the last reference to the old model would free it there). The
// next control call then disposes of the old model.
TEST(SlimmableWavenetTest, SwapOnTheAudioThreadAllocatesFreesAndLocksNothing)
{
  if (!halvorn_test::ScopedNoAllocation::available())
    GTEST_SKIP() << "allocation counting unavailable in this build";
  const json config = {{"layers", {sliceableArray(4, 4, uniform({1, 2, 3, 4}))}}, {"head_scale", 1.0}};
  auto model = load(config, arrayWeights(1, 4, 4, 1) + 1);
  SlimmableWavenet& slim = asSlimmable(model);
  slim.Reset(48000.0, 64);
  std::vector<double> in = halvorn_test::testSignal(64), out(64);
  double* i = in.data();
  double* o = out.data();
  for (const double size : {0.3, 0.8, 1.0})
  {
    SCOPED_TRACE(size);
    slim.SetSlimmableSize(size);
    halvorn_test::ScopedNoAllocation guard;
    slim.process(&i, &o, 64);
    slim.process(&i, &o, 64);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    EXPECT_EQ(guard.locks(), 0u);
  }
  EXPECT_EQ(slim.GetActiveChannels(), (std::vector<int>{4}));

  // The model the last swap retired is freed by the next control call, even one that
  // changes nothing.
  halvorn_test::ScopedNoAllocation controlGuard;
  slim.SetSlimmableSize(1.0);
  EXPECT_GT(controlGuard.frees(), 0u);
}

// One thread keeps changing the size while another processes audio (run under the tsan
// preset to check the hand-over).
TEST(SlimmableWavenetTest, SizeChangesWhileAnotherThreadProcesses)
{
  const json config = {{"layers", {sliceableArray(4, 4, uniform({1, 2, 3, 4}))}}, {"head_scale", 1.0}};
  auto model = load(config, arrayWeights(1, 4, 4, 1) + 1);
  SlimmableWavenet& slim = asSlimmable(model);
  slim.Reset(48000.0, 64);
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread control([&] {
    const double sizes[] = {0.1, 0.9, 0.4, 1.0, 0.6, 0.3, 0.0};
    for (int round = 0; !stop.load(); ++round)
    {
      slim.SetSlimmableSize(sizes[round % 7]);
      changes.fetch_add(1);
    }
  });
  std::vector<double> in = halvorn_test::testSignal(64), out(64);
  double* i = in.data();
  double* o = out.data();
  bool finite = true;
  // Runs until the control thread has made its changes (on a loaded machine it may start
  // late), bounded in time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int block = 0; (block < 200 || changes.load() < 50) && std::chrono::steady_clock::now() < deadline; ++block)
  {
    slim.process(&i, &o, 64);
    for (double v : out)
      finite = finite && std::isfinite(v);
  }
  stop.store(true);
  control.join();
  EXPECT_TRUE(finite);
  EXPECT_GT(changes.load(), 0);
}

TEST(ContainerModelTest, SelectionBreakpointsAndChecks)
{
  auto container = [](std::vector<double> maxValues, std::vector<double> rates, double containerRate) {
    json submodels = json::array();
    for (size_t i = 0; i < maxValues.size(); ++i)
    {
      json document = halvorn_test::gainDocument(static_cast<float>(i + 1));
      if (rates[i] < 0)
        document.erase("sample_rate");
      else
        document["sample_rate"] = rates[i];
      submodels.push_back({{"max_value", maxValues[i]}, {"model", document}});
    }
    json document = halvorn_test::modelDocument("SlimmableContainer", {{"submodels", submodels}}, {}, containerRate);
    return nam::get_dsp(document);
  };
  auto model = container({0.5, 1.0}, {48000, 48000}, 48000);
  auto& c = dynamic_cast<nam::container::ContainerModel&>(*model);
  EXPECT_EQ(c.GetActiveIndex(), 1u); // the largest until a size is set
  EXPECT_EQ(c.GetSlimmableSizeBreakpoints(), (std::vector<double>{0.5}));
  struct Case
  {
    double size;
    size_t index;
  };
  for (const Case k : {Case{0.0, 0}, Case{0.4999, 0}, Case{0.5, 1}, Case{1.0, 1}, Case{7.0, 1}})
    EXPECT_EQ(c._get_index_for_slimmable_size(k.size), k.index) << k.size;
  c.SetSlimmableSize(0.2);
  std::vector<double> in(8, 1.0), out(8);
  double* i = in.data();
  double* o = out.data();
  model->process(&i, &o, 8);
  EXPECT_DOUBLE_EQ(out[0], 1.0); // first submodel: gain 1

  EXPECT_TRUE(container({1.0}, {48000}, 48000)
                ->GetExpectedSampleRate() == 48000.0);
  EXPECT_TRUE(dynamic_cast<nam::SlimmableModel&>(*container({1.0}, {48000}, 48000)).GetSlimmableSizeBreakpoints().empty());
  EXPECT_NO_THROW(container({0.5, 1.0}, {-1, 48000}, 48000));

  const struct
  {
    std::vector<double> maxValues;
    std::vector<double> rates;
    std::string message;
  } refusals[] = {
    {{0.5, 0.5, 1.0}, {48000, 48000, 48000}, "ContainerModel: submodels must be sorted by ascending max_value"},
    {{0.3, 0.8}, {48000, 48000}, "ContainerModel: last submodel max_value must be >= 1.0"},
    {{0.5, 1.0}, {48000, 44100}, "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(messageOf([&] { container(r.maxValues, r.rates, 48000); }), r.message);
  EXPECT_EQ(messageOf([] {
              nam::get_dsp(halvorn_test::modelDocument("SlimmableContainer", {{"submodels", json::array()}}, {}));
            }),
            "SlimmableContainer: 'submodels' must be a non-empty array");
  EXPECT_EQ(messageOf([] { nam::container::ContainerModel({}, 48000.0); }), "ContainerModel: no submodels provided");
}

TEST(ContainerModelTest, SwitchResetsOnlyTheNewlySelectedSubmodel)
{
  std::vector<nam::container::Submodel> submodels;
  std::vector<halvorn_test::CountingModel*> counters;
  for (double maxValue : {0.5, 1.0})
  {
    auto counting = std::make_unique<halvorn_test::CountingModel>(1, 1, 0);
    counters.push_back(counting.get());
    submodels.push_back({maxValue, std::move(counting)});
  }
  nam::container::ContainerModel model(std::move(submodels), 48000.0);
  model.Reset(44100.0, 256);
  EXPECT_EQ(counters[0]->maxBufferSizeCalls.size(), 0u);
  EXPECT_EQ(counters[1]->maxBufferSizeCalls, (std::vector<int>{256}));
  model.SetSlimmableSize(0.9); // already active: no reset
  EXPECT_EQ(counters[1]->maxBufferSizeCalls.size(), 1u);
  model.SetSlimmableSize(0.1);
  EXPECT_EQ(counters[0]->maxBufferSizeCalls, (std::vector<int>{256}));
  EXPECT_EQ(counters[0]->GetExternalSampleRate(), 44100.0);
  EXPECT_EQ(counters[1]->maxBufferSizeCalls.size(), 1u); // the old one is left untouched
  std::vector<double> in(4, 0.5), out(4);
  double* i = in.data();
  double* o = out.data();
  model.process(&i, &o, 4);
  EXPECT_EQ(counters[0]->calls, 1);
  EXPECT_EQ(counters[1]->calls, 0);
}

// A submodel whose process() takes a few milliseconds and that notices being reset (Reset
// ends in SetMaxBufferSize) while one of its process() calls is running. A real submodel
// reallocates its buffers there, under the block that is still using them.
class SlowProbeModel : public nam::DSP
{
public:
  SlowProbeModel() : nam::DSP(1, 1, 48000.0) {}
  void process(double** input, double** output, int num_frames) override
  {
    inside.store(true);
    blocks.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    while (holdInside.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.store(false);
    nam::DSP::process(input, output, num_frames);
  }
  void SetMaxBufferSize(int maxBufferSize) override
  {
    if (inside.load())
      resetsWhileInside.fetch_add(1);
    resets.fetch_add(1);
    nam::DSP::SetMaxBufferSize(maxBufferSize);
  }

  std::atomic<bool> inside{false};
  std::atomic<bool> holdInside{false}; // keeps process() from returning while set
  std::atomic<int> blocks{0};
  std::atomic<int> resets{0};
  std::atomic<int> resetsWhileInside{0};
};

// Switching A -> B -> A from a control thread while the audio thread is inside A's block:
// the switch back must not reset A until the audio thread has left it.
TEST(ContainerModelTest, NeverResetsTheSubmodelTheAudioThreadIsInside)
{
  auto slowA = std::make_unique<SlowProbeModel>();
  auto slowB = std::make_unique<SlowProbeModel>();
  SlowProbeModel& a = *slowA;
  SlowProbeModel& b = *slowB;
  std::vector<nam::container::Submodel> submodels;
  submodels.push_back({0.5, std::move(slowA)});
  submodels.push_back({1.0, std::move(slowB)});
  nam::container::ContainerModel model(std::move(submodels), 48000.0);
  model.SetPrewarmOnReset(false);
  model.Reset(48000.0, 32);
  model.SetSlimmableSize(0.1); // A
  const int resetsBefore = a.resets.load();

  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<double> in(32, 0.25), out(32);
    double* i = in.data();
    double* o = out.data();
    while (!stop.load())
      model.process(&i, &o, 32);
  });

  constexpr int kRounds = 20;
  int switchesBack = 0;
  for (int round = 0; round < kRounds; ++round)
  {
    // Catch the audio thread inside A's block, then switch away and straight back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!a.inside.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (!a.inside.load())
      break;
    model.SetSlimmableSize(0.9); // B
    model.SetSlimmableSize(0.1); // A again
    ++switchesBack;
  }
  stop.store(true);
  audio.join();

  ASSERT_EQ(switchesBack, kRounds) << "the audio thread never entered A";
  EXPECT_EQ(a.resetsWhileInside.load(), 0);
  EXPECT_EQ(b.resetsWhileInside.load(), 0);
  // Every switch back did happen (none was left pending), and each reset A once.
  EXPECT_EQ(model.GetActiveIndex(), 0u);
  EXPECT_EQ(a.resets.load() - resetsBefore, kRounds);
  EXPECT_GT(b.blocks.load(), 0);
}

// A block that outlasts the container's wait (a stalled audio thread) keeps the switch back
// outstanding instead of resetting under it; Reset, which never overlaps process(), makes it.
TEST(ContainerModelTest, SwitchIntoASubmodelStuckInABlockIsMadeByTheNextReset)
{
  auto slowA = std::make_unique<SlowProbeModel>();
  SlowProbeModel& a = *slowA;
  std::vector<nam::container::Submodel> submodels;
  submodels.push_back({0.5, std::move(slowA)});
  submodels.push_back({1.0, std::make_unique<SlowProbeModel>()});
  nam::container::ContainerModel model(std::move(submodels), 48000.0);
  model.SetPrewarmOnReset(false);
  model.Reset(48000.0, 32);
  model.SetSlimmableSize(0.1); // A
  const int resetsBefore = a.resets.load();

  a.holdInside.store(true);
  std::thread audio([&] {
    std::vector<double> in(32, 0.25), out(32);
    double* i = in.data();
    double* o = out.data();
    model.process(&i, &o, 32);
  });
  while (!a.inside.load())
    std::this_thread::yield();
  model.SetSlimmableSize(0.9); // B: the audio thread is not inside it
  const auto start = std::chrono::steady_clock::now();
  model.SetSlimmableSize(0.1); // A: gives up after the wait limit
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(model.GetActiveIndex(), 1u);
  EXPECT_EQ(a.resets.load(), resetsBefore);
  EXPECT_GE(waited, nam::container::ContainerModel::kAudioWaitLimit);
  a.holdInside.store(false);
  audio.join();

  model.Reset(48000.0, 32);
  EXPECT_EQ(model.GetActiveIndex(), 0u);
  EXPECT_EQ(a.resets.load(), resetsBefore + 1);
  EXPECT_EQ(a.resetsWhileInside.load(), 0);
}

TEST(ContainerModelTest, TakesItsSubmodelsChannelCounts)
{
  auto container = [](std::vector<std::pair<int, int>> shapes) {
    std::vector<nam::container::Submodel> submodels;
    double maxValue = 0.5;
    for (const auto& [inputs, outputs] : shapes)
    {
      submodels.push_back({maxValue, std::make_unique<halvorn_test::CountingModel>(inputs, outputs, 0)});
      maxValue += 0.5;
    }
    return std::make_unique<nam::container::ContainerModel>(std::move(submodels), 48000.0);
  };
  const auto stereo = container({{2, 2}, {2, 2}});
  EXPECT_EQ(stereo->NumInputChannels(), 2);
  EXPECT_EQ(stereo->NumOutputChannels(), 2);
  for (const auto& shapes : {std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}, {{2, 1}, {1, 1}}})
    EXPECT_EQ(messageOf([&] { container(shapes); }),
              "ContainerModel: submodels must all have the same input and output channel counts");
}

} // namespace
