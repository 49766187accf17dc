/*
 * Exercises the nam::DSP base class and its history buffer through two test models. CountingModel
 * records the calls and frame counts it processes; WindowSumModel, fed ones, outputs a sum that
 * grows one sample at a time up to its window length. The tests cover refused channel counts and
 * the base pass-through. They also cover prewarm cutting silence into whole blocks and the
 * prewarm-on-reset flag with its per-thread scoped default. The rest check stored loudness and
 * levels, and that block splits, rewinds, history growth and in-place buffers leave the output
 * unchanged. Block owns the channel vectors and the pointer array that process expects.
 */
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationGuard.h"
#include "TestModels.h"
#include "nam/dsp.h"

namespace
{
using halvorn_test::CountingModel;
using halvorn_test::WindowSumModel;

// The pointers are taken once in the constructor, after every channel vector has its final size,
// and the vectors are never resized afterwards.
struct Block
{
  std::vector<std::vector<double>> channels;
  std::vector<double*> pointers;

  Block(int channelCount, int frames, double fill = 0.0)
  : channels(static_cast<size_t>(channelCount), std::vector<double>(static_cast<size_t>(frames), fill))
  {
    for (auto& channel : channels)
      pointers.push_back(channel.data());
  }
  double** data() { return pointers.data(); }
};

TEST(DspTest, ConstructionRefusesNonPositiveChannelCounts)
{
  // Each pair has a zero or negative count on one side, and every pair must fail with the same
  // message.
  for (auto [inputs, outputs] : {std::pair{0, 1}, {1, 0}, {-1, 2}, {2, -3}})
  {
    try
    {
      nam::DSP model(inputs, outputs, 48000.0);
      ADD_FAILURE() << inputs << "/" << outputs << " was accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Channel counts must be positive");
    }
  }
}

// The base class copies the channels that inputs and outputs share and zeroes the rest. Outputs
// start at 7 so both copies and zeros show; inputs are 10 × (channel + 1) + frame, for example 20
// to 24 on channel 1.
TEST(DspTest, BaseProcessPassesSharedChannelsAndSilencesExtraOutputs)
{
  struct Case
  {
    int inputs, outputs;
  };
  for (const Case c : {Case{1, 2}, Case{2, 1}, Case{2, 3}})
  {
    nam::DSP model(c.inputs, c.outputs, 48000.0);
    Block in(c.inputs, 5), out(c.outputs, 5, 7.0);
    for (int ch = 0; ch < c.inputs; ++ch)
      for (int i = 0; i < 5; ++i)
        in.channels[ch][i] = 10.0 * (ch + 1) + i;
    model.process(in.data(), out.data(), 5);
    for (int ch = 0; ch < c.outputs; ++ch)
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out.channels[ch][i], ch < c.inputs ? in.channels[ch][i] : 0.0) << c.inputs << "->" << c.outputs;

    // Zero or negative frame counts leave the output untouched.
    Block untouched(c.outputs, 5, 7.0);
    model.process(in.data(), untouched.data(), 0);
    model.process(in.data(), untouched.data(), -3);
    EXPECT_EQ(untouched.channels[0][0], 7.0);
  }
}

TEST(DspTest, PrewarmRunsWholeBlocksOfSilence)
{
  struct Case
  {
    int prewarmSamples;
    int maxBufferSize; // 0 = never set
    std::vector<int> expectedCalls;
  };
  // Prewarm runs whole blocks of the set buffer size, or 4096 when none is set, until they cover
  // the request. So 5000 samples take two 4096-frame calls, 3 samples at size 1 take three calls,
  // and zero or negative requests run none.
  const std::vector<Case> cases{
    {5000, 4096, {4096, 4096}},
    {5000, 0, {4096, 4096}},
    {4096, 4096, {4096}},
    {3, 1, {1, 1, 1}},
    {0, 0, {}},
    {-5, 64, {}},
  };
  for (const auto& c : cases)
  {
    CountingModel model(1, 2, c.prewarmSamples);
    if (c.maxBufferSize > 0)
      model.SetMaxBufferSize(c.maxBufferSize);
    model.prewarm();
    EXPECT_EQ(model.callFrames, c.expectedCalls) << c.prewarmSamples << " / " << c.maxBufferSize;
    // An unset block size becomes 4096 even when nothing needs prewarming, and stays.
    EXPECT_EQ(model.GetMaxBufferSize(), c.maxBufferSize > 0 ? c.maxBufferSize : 4096);
  }

  // With one-frame blocks, each prewarm sample is its own call.
  CountingModel oneFrame(1, 1, 5000);
  oneFrame.SetMaxBufferSize(1);
  oneFrame.prewarm();
  EXPECT_EQ(oneFrame.calls, 5000);
}

TEST(DspTest, ResetRecordsRateAndPrewarmsOnlyWhenFlagged)
{
  CountingModel model(1, 1, 100);
  EXPECT_TRUE(model.GetPrewarmOnReset());
  EXPECT_FALSE(model.HasExternalSampleRate());
  EXPECT_EQ(model.GetExternalSampleRate(), -1.0);

  // Reset stores the rate and passes 64 to SetMaxBufferSize once. With the flag on by default, it
  // prewarms 100 samples in two 64-frame calls.
  model.Reset(44100.0, 64);
  EXPECT_TRUE(model.HasExternalSampleRate());
  EXPECT_EQ(model.GetExternalSampleRate(), 44100.0);
  EXPECT_EQ(model.maxBufferSizeCalls, std::vector<int>{64});
  EXPECT_EQ(model.calls, 2); // ceil(100 / 64) blocks

  model.SetPrewarmOnReset(false);
  model.Reset(96000.0, 32);
  EXPECT_EQ(model.GetExternalSampleRate(), 96000.0);
  EXPECT_EQ(model.GetMaxBufferSize(), 32);
  EXPECT_EQ(model.calls, 2);

  // ResetAndPrewarm prewarms even with the flag off, adding ceil(100 / 50) = 2 calls, and leaves
  // the flag off.
  model.ResetAndPrewarm(48000.0, 50);
  EXPECT_EQ(model.calls, 4);
  EXPECT_FALSE(model.GetPrewarmOnReset());
}

TEST(DspTest, ResetAndPrewarmRestoresTheFlagWhenProcessingThrows)
{
  CountingModel model(1, 1, 10);
  model.SetPrewarmOnReset(false);
  model.throwOnProcess = true;
  // The exception escapes ResetAndPrewarm, yet the flag is still false afterwards.
  EXPECT_THROW(model.ResetAndPrewarm(48000.0, 8), std::runtime_error);
  EXPECT_FALSE(model.GetPrewarmOnReset());
}

TEST(DspTest, LoudnessAndLevelsReportWhatWasSet)
{
  nam::DSP model(1, 1, 48000.0);
  EXPECT_FALSE(model.HasLoudness());
  try
  {
    model.GetLoudness();
    ADD_FAILURE() << "no loudness known";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "Asked for loudness of a model that doesn't know how loud it is!");
  }
  model.SetLoudness(-18.25);
  EXPECT_TRUE(model.HasLoudness());
  EXPECT_EQ(model.GetLoudness(), -18.25);

  EXPECT_FALSE(model.HasInputLevel());
  EXPECT_FALSE(model.HasOutputLevel());
  model.SetInputLevel(12.3);
  model.SetOutputLevel(-7.1);
  EXPECT_TRUE(model.HasInputLevel());
  EXPECT_TRUE(model.HasOutputLevel());
  // Levels are stored as float, so the getters return the float rounding of the value set, which
  // differs from the double 12.3.
  EXPECT_EQ(model.GetInputLevel(), static_cast<double>(12.3f));
  EXPECT_EQ(model.GetOutputLevel(), static_cast<double>(-7.1f));
  EXPECT_NE(model.GetInputLevel(), 12.3);
}

TEST(DspTest, PrewarmOnResetDefaultIsScopedAndPerThread)
{
  EXPECT_TRUE(nam::DSP(1, 1, 1.0).GetPrewarmOnReset());
  {
    // Nested scopes each set the default for models constructed inside them and restore the
    // previous default on exit.
    nam::ScopedPrewarmOnResetDefault outer(false);
    EXPECT_FALSE(nam::DSP(1, 1, 1.0).GetPrewarmOnReset());
    {
      nam::ScopedPrewarmOnResetDefault inner(true);
      EXPECT_TRUE(nam::DSP(1, 1, 1.0).GetPrewarmOnReset());
    }
    EXPECT_FALSE(nam::DSP(1, 1, 1.0).GetPrewarmOnReset());

    // Another thread starts with its own default, untouched by this scope.
    bool otherThreadDefault = false;
    // A new thread sees true, so the scoped default applies only to the thread that set it.
    std::thread([&] { otherThreadDefault = nam::DSP(1, 1, 1.0).GetPrewarmOnReset(); }).join();
    EXPECT_TRUE(otherThreadDefault);
  }
  EXPECT_TRUE(nam::DSP(1, 1, 1.0).GetPrewarmOnReset());
}

TEST(BufferTest, FirstLongBlockGrowsHistoryToPowerOfTwoAndKeepsSilenceBefore)
{
  WindowSumModel model(10);
  EXPECT_EQ(model.historySize(), 320u);
  EXPECT_EQ(model.offset(), 10);

  Block in(1, 100, 1.0), out(1, 100);
  // The first 100-frame block grows the history from 320 samples to 4096 before it runs.
  model.process(in.data(), out.data(), 100);
  EXPECT_EQ(model.historySize(), 4096u); // smallest power of two >= 32 * 100 + 10
  // Silence before the block: the window fills up one sample at a time.
  for (int j = 0; j < 100; ++j)
    EXPECT_EQ(out.channels[0][j], std::min(j + 1, 10)) << j;
}

// Rewinds, windows straddling blocks and history growth must be invisible in the output:
// any split of a signal into blocks gives the one-block result. ({3, 1000, 1} grows the
// history after it holds samples.)
TEST(BufferTest, SplitBlocksEqualOneBlockAcrossRewinds)
{
  constexpr int receptiveField = 7;
  constexpr int total = 3000;
  std::vector<double> signal(total);
  for (int i = 0; i < total; ++i)
    signal[i] = std::sin(0.05 * i) + 0.25 * ((i * 7919) % 13 - 6);

  // Runs a fresh model over the signal in blocks following the repeating pattern, clipping the
  // last block, and writes each block's output at its own position.
  auto run = [&](const std::vector<int>& pattern) {
    WindowSumModel model(receptiveField);
    std::vector<double> result(total);
    int position = 0;
    for (size_t b = 0; position < total; ++b)
    {
      const int frames = std::min(pattern[b % pattern.size()], total - position);
      double* in = signal.data() + position;
      double* out = result.data() + position;
      model.process(&in, &out, frames);
      position += frames;
    }
    return result;
  };

  // The single 3000-frame block is the reference that every split must match within 1e-5.
  const std::vector<double> reference = run({total});
  for (const auto& pattern : std::vector<std::vector<int>>{{1}, {7}, {64}, {513}, {100, 1, 3, 17}, {3, 1000, 1}})
  {
    const std::vector<double> split = run(pattern);
    for (int i = 0; i < total; ++i)
      ASSERT_NEAR(split[i], reference[i], 1e-5) << "frame " << i << ", first block " << pattern[0];
  }
}

TEST(BufferTest, ProcessesInPlace)
{
  WindowSumModel separate(3), inPlace(3);
  std::vector<double> signal{1, 2, 3, 4, 5, 6};
  std::vector<double> expected(6), buffer = signal;
  double* in = signal.data();
  double* out = expected.data();
  // The same input, written once to a separate output and once back into its own buffer, must give
  // equal results.
  separate.process(&in, &out, 6);
  double* io = buffer.data();
  inPlace.process(&io, &io, 6);
  EXPECT_EQ(buffer, expected);
}

TEST(BufferTest, SteadyStateBlocksDoNotAllocate)
{
  if (!halvorn_test::ScopedNoAllocation::available())
    GTEST_SKIP() << "allocation counting unavailable in this build";
  WindowSumModel model(16);
  Block in(1, 256, 0.5), out(1, 256);
  model.process(in.data(), out.data(), 256); // grows the history once
  // The guard starts only after the history has grown, so only steady-state blocks, rewinds
  // included, are counted.
  halvorn_test::ScopedNoAllocation guard;
  for (int frames : {256, 1, 100, 256, 3})
    for (int repeat = 0; repeat < 40; ++repeat) // forces rewinds
      model.process(in.data(), out.data(), frames);
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(guard.frees(), 0u);
  EXPECT_EQ(guard.locks(), 0u);
}

} // namespace
