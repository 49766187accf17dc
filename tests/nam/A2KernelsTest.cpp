// The A2 kernels of every instruction-set level this CPU runs, against the portable level
// on the same random weights and histories: each layer shape of the A2 model, block lengths
// that leave every kind of tail (1, 7, 15, 17 and 513 frames against vectors of 4, 8 and 16
// frames), the mirrored copies, and the whole model.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamingHelpers.h"
#include "WaveNetTestConfigs.h"
#include "kernels/a2_kernels.h"
#include "kernels/isa.h"
#include "nam/wavenet/a2_fast_model.h"

namespace
{
using kernels::A2Kernels;
using kernels::Isa;

constexpr int kBlockLengths[] = {1, 7, 15, 17, 513};
// Multiply-adds fused at the wider levels and not at the portable one round differently;
// anything wrong (a tap, a weight, a lane) is off by orders of magnitude more.
constexpr double kTolerance = 1e-5;

std::vector<Isa> levelsAbovePortable()
{
  std::vector<Isa> levels;
  for (Isa isa : {Isa::avx2, Isa::avx512})
    if (static_cast<int>(isa) <= static_cast<int>(kernels::best_supported_isa()))
      levels.push_back(isa);
  return levels;
}

const A2Kernels& portable()
{
  return kernels::a2_kernels(Isa::baseline);
}

// C runs of floats, 64-byte aligned, each `length` long with room on both sides (for the
// overhang of whole vectors and of mirrored steps), filled with a value no kernel computes.
class Planar
{
public:
  static constexpr long kRoom = 64;

  Planar(int channels, long length)
  : mStride((length + 2 * kRoom + 15) / 16 * 16)
  , mStorage(static_cast<size_t>(mStride * channels + 16), kUntouched)
  {
    const auto address = reinterpret_cast<std::uintptr_t>(mStorage.data());
    mFirst = static_cast<long>((-address & 63u) / sizeof(float)) + kRoom;
    mChannels = channels;
    mLength = length;
  }

  static constexpr float kUntouched = -12345.0f;

  float* run(int c) { return mStorage.data() + mFirst + c * mStride; }
  const float* run(int c) const { return mStorage.data() + mFirst + c * mStride; }
  long stride() const { return mStride; }

  void fillRandom(uint32_t seed, float scale)
  {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-scale, scale);
    for (int c = 0; c < mChannels; ++c)
      std::generate(run(c), run(c) + mLength, [&] { return value(generator); });
  }

private:
  long mStride;
  std::vector<float> mStorage;
  long mFirst = 0;
  int mChannels = 0;
  long mLength = 0;
};

// Largest difference over the first `count` values, relative to the RMS of `expected` but
// never to less than 1, the order of the values these tests feed in: one frame's sum can
// cancel to almost nothing, and rounding is relative to the terms, not to the sum.
template <typename T>
double relativeDifference(const T* actual, const T* expected, long count)
{
  double worst = 0.0, sum = 0.0;
  for (long i = 0; i < count; ++i)
  {
    worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - static_cast<double>(expected[i])));
    sum += static_cast<double>(expected[i]) * static_cast<double>(expected[i]);
  }
  return worst / std::max(std::sqrt(sum / static_cast<double>(count)), 1.0);
}

struct LayerShape
{
  int kernelSize;
  int dilation;
};

// Every (kernel size, dilation) of the A2 shape that differs in how its taps sit against
// the vectors: short dilations whose taps overlap within a vector, and long ones.
constexpr LayerShape kLayerShapes[] = {{6, 1}, {6, 3}, {6, 7}, {6, 17}, {6, 239}, {15, 1}, {15, 13}};

struct LayerRun
{
  Planar output;
  Planar headSum;
};

// One layer call: history, weights and starting head sum from fixed seeds; the newest tap
// `offset` frames past the oldest tap's span, so that taps sit anywhere against the vectors.
LayerRun runLayer(const A2Kernels& kernels, int channels, LayerShape shape, int frames, long offset,
                  const kernels::A2Mirror& mirror)
{
  const int C = channels;
  const int K = shape.kernelSize;
  const long span = static_cast<long>(shape.dilation) * (K - 1);
  Planar history(C, offset + span + frames + 32);
  history.fillRandom(11, 1.0f);
  Planar mix(1, frames + 32);
  mix.fillRandom(12, 0.5f);
  std::vector<float> weights(static_cast<size_t>(K * C * C + C + C + C * C + C));
  std::mt19937 generator(13);
  std::uniform_real_distribution<float> weight(-0.3f, 0.3f);
  std::generate(weights.begin(), weights.end(), [&] { return weight(generator); });
  LayerRun result{Planar(C, 2 * (frames + 64)), Planar(C, frames + 32)};
  result.headSum.fillRandom(14, 1.0f);

  std::vector<long> tapStarts(static_cast<size_t>(K));
  for (int k = 0; k < K; ++k)
    tapStarts[static_cast<size_t>(k)] = offset + span - static_cast<long>(shape.dilation) * (K - 1 - k);
  kernels::A2LayerArgs args;
  args.frames = frames;
  args.kernelSize = K;
  args.history = history.run(0);
  args.historyStride = history.stride();
  args.tapStarts = tapStarts.data();
  args.mix = mix.run(0);
  // In the order A2LayerArgs lists them: convolution, its bias, mix-in, 1x1, its bias.
  args.convWeights = weights.data();
  args.convBias = args.convWeights + K * C * C;
  args.mixWeights = args.convBias + C;
  args.w1x1 = args.mixWeights + C;
  args.b1x1 = args.w1x1 + C * C;
  args.headSum = result.headSum.run(0);
  args.headStride = result.headSum.stride();
  args.output = result.output.run(0);
  args.outputStride = result.output.stride();
  args.outputMirror = mirror;
  (C == 3 ? kernels.layer3 : kernels.layer8)(args);
  return result;
}

TEST(A2KernelsTest, EveryLevelsLayerMatchesThePortableLevel)
{
  const std::vector<Isa> levels = levelsAbovePortable();
  if (levels.empty())
    GTEST_SKIP() << "this CPU runs the portable level only";
  for (Isa isa : levels)
    for (int channels : {3, 8})
      for (const LayerShape shape : kLayerShapes)
        for (int frames : kBlockLengths)
          for (long offset : {0L, 5L})
          {
            SCOPED_TRACE(std::string(kernels::isa_name(isa)) + " C " + std::to_string(channels) + " K "
                         + std::to_string(shape.kernelSize) + " dilation " + std::to_string(shape.dilation)
                         + " frames " + std::to_string(frames) + " offset " + std::to_string(offset));
            // A mirrored copy of part of the output, one block further on.
            kernels::A2Mirror mirror;
            mirror.offset = frames + 64;
            mirror.from = frames / 3;
            mirror.to = frames - frames / 4;
            const LayerRun expected = runLayer(portable(), channels, shape, frames, offset, mirror);
            const LayerRun actual = runLayer(kernels::a2_kernels(isa), channels, shape, frames, offset, mirror);
            for (int c = 0; c < channels; ++c)
            {
              EXPECT_LT(relativeDifference(actual.output.run(c), expected.output.run(c), frames), kTolerance) << c;
              EXPECT_LT(relativeDifference(actual.headSum.run(c), expected.headSum.run(c), frames), kTolerance) << c;
              // Nothing written a whole widest vector past the block (the contract's overhang).
              const long end = (frames + kernels::kA2MaxOverhang - 1) / 16 * 16;
              for (long t = end; t < end + 16; ++t)
                EXPECT_EQ(actual.output.run(c)[t], Planar::kUntouched) << "output " << c << " frame " << t;
              for (long t = mirror.from; t < mirror.to; ++t)
                ASSERT_EQ(actual.output.run(c)[t + mirror.offset], actual.output.run(c)[t]) << "copy " << c << " " << t;
            }
          }
}

TEST(A2KernelsTest, EveryLevelsInputAndHeadMatchThePortableLevel)
{
  const std::vector<Isa> levels = levelsAbovePortable();
  if (levels.empty())
    GTEST_SKIP() << "this CPU runs the portable level only";
  for (Isa isa : levels)
    for (int channels : {3, 8})
      for (int frames : kBlockLengths)
        // The head's newest tap on a 16-frame line (aligned reads) and off it.
        for (long headFrame : {64L, 71L})
        {
          SCOPED_TRACE(std::string(kernels::isa_name(isa)) + " C " + std::to_string(channels) + " frames "
                       + std::to_string(frames) + " head frame " + std::to_string(headFrame));
          const int C = channels;
          std::vector<double> input(static_cast<size_t>(frames));
          std::mt19937 generator(21);
          std::uniform_real_distribution<double> sample(-1.0, 1.0);
          std::generate(input.begin(), input.end(), [&] { return sample(generator); });
          std::vector<float> rechannel(static_cast<size_t>(C)), headWeights(static_cast<size_t>(16 * C));
          std::uniform_real_distribution<float> weight(-0.3f, 0.3f);
          std::generate(rechannel.begin(), rechannel.end(), [&] { return weight(generator); });
          std::generate(headWeights.begin(), headWeights.end(), [&] { return weight(generator); });

          struct Outputs
          {
            Planar mix, signal, history;
            std::vector<double> output;
          };
          auto run = [&](const A2Kernels& kernels) {
            Outputs o{Planar(1, frames + 32), Planar(C, 2 * (frames + 64)), Planar(C, headFrame + 2 * frames + 160),
                      std::vector<double>(static_cast<size_t>(frames), 0.0)};
            kernels::A2InputArgs in;
            in.frames = frames;
            in.input = input.data();
            in.mix = o.mix.run(0);
            in.rechannel = rechannel.data();
            in.signal = o.signal.run(0);
            in.signalStride = o.signal.stride();
            in.signalMirror.offset = frames + 64;
            in.signalMirror.to = frames;
            (C == 3 ? kernels.input3 : kernels.input8)(in);

            o.history.fillRandom(22, 1.0f);
            Planar parts(2 * C, frames + 32);
            parts.fillRandom(23, 1.0f);
            const float* partRuns[2] = {parts.run(0), parts.run(C)};
            std::vector<long> tapStarts(16);
            for (int k = 0; k < 16; ++k)
              tapStarts[static_cast<size_t>(k)] = headFrame - 15 + k;
            std::vector<float> scratch(static_cast<size_t>(frames + 16));
            kernels::A2HeadArgs head;
            head.frames = frames;
            head.history = o.history.run(0);
            head.historyStride = o.history.stride();
            head.headFrame = headFrame;
            head.historyMirror.offset = frames + 64;
            head.historyMirror.to = frames;
            head.parts = partRuns;
            head.partCount = 2;
            head.partStride = parts.stride();
            head.tapStarts = tapStarts.data();
            head.weights = headWeights.data();
            head.bias = 0.1f;
            head.scale = 0.7f;
            head.scratch = scratch.data();
            head.output = o.output.data();
            (C == 3 ? kernels.head3 : kernels.head8)(head);
            return o;
          };
          const Outputs expected = run(portable());
          const Outputs actual = run(kernels::a2_kernels(isa));
          // One conversion and one multiply per value, and additions in the same order:
          // every level gives the same floats.
          for (long t = 0; t < frames; ++t)
            ASSERT_EQ(actual.mix.run(0)[t], expected.mix.run(0)[t]) << t;
          for (int c = 0; c < C; ++c)
            for (long t = 0; t < frames; ++t)
            {
              ASSERT_EQ(actual.signal.run(c)[t], expected.signal.run(c)[t]) << c << " " << t;
              ASSERT_EQ(actual.signal.run(c)[t + frames + 64], actual.signal.run(c)[t]) << "copy " << c << " " << t;
              ASSERT_EQ(actual.history.run(c)[headFrame + t], expected.history.run(c)[headFrame + t]) << c << " " << t;
              ASSERT_EQ(actual.history.run(c)[headFrame + t + frames + 64], actual.history.run(c)[headFrame + t])
                << "copy " << c << " " << t;
            }
          EXPECT_LT(relativeDifference(actual.output.data(), expected.output.data(), frames), kTolerance);
        }
}

// The whole model, built on each level's kernels, against the portable level's: blocks of
// the odd lengths in turn, so every ring is written across its wrap and its mirror at some
// point and the scratch frames past each block are overwritten by the next.
TEST(A2KernelsTest, EveryLevelsModelMatchesThePortableLevelInOddBlocks)
{
  const std::vector<Isa> levels = levelsAbovePortable();
  if (levels.empty())
    GTEST_SKIP() << "this CPU runs the portable level only";
  const std::vector<double> signal = halvorn_test::testSignal(6000, 9);
  for (int channels : {3, 8})
  {
    const std::vector<float> weights =
      halvorn_test::randomWeights(static_cast<size_t>(halvorn_test::a2WeightCount(channels)), 60u + channels, 0.2f);
    auto render = [&](const A2Kernels& kernels) {
      std::unique_ptr<nam::DSP> model;
      if (channels == 3)
        model = std::make_unique<nam::wavenet::a2_fast::A2FastModel<3>>(weights, 48000.0, kernels);
      else
        model = std::make_unique<nam::wavenet::a2_fast::A2FastModel<8>>(weights, 48000.0, kernels);
      model->SetMaxBufferSize(513);
      std::vector<double> in(signal), out(signal.size(), 0.0);
      size_t position = 0;
      for (size_t b = 0; position < signal.size(); ++b)
      {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(kBlockLengths[b % 5]), signal.size() - position));
        double* input = in.data() + position;
        double* output = out.data() + position;
        model->process(&input, &output, n);
        position += static_cast<size_t>(n);
      }
      return out;
    };
    const std::vector<double> expected = render(portable());
    const double level = halvorn_test::rms(expected);
    ASSERT_GT(level, 1e-3);
    for (Isa isa : levels)
    {
      SCOPED_TRACE(std::string(kernels::isa_name(isa)) + " C " + std::to_string(channels));
      const std::vector<double> actual = render(kernels::a2_kernels(isa));
      double worst = 0.0;
      for (size_t t = 0; t < expected.size(); ++t)
        worst = std::max(worst, std::fabs(actual[t] - expected[t]));
      EXPECT_LT(worst, kTolerance * level);
    }
  }
}

} // namespace
