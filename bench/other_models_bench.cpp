// Linear, LSTM and ConvNet speed.
//
// Target: the Linear model's partitioned FFT path runs at least 8x faster than its direct
// path at a receptive field of 8192 taps. The direct/FFT pair is compared at rf 128 ... 32768
// on the same input, alternating every 20 ms of audio and timed by thread CPU time (other
// jobs on a shared machine then affect both alike); the program prints the ratio per rf, the
// crossover and the rf 8192 ratio against the target. LSTM (hidden 8 ... 32) and ConvNet (8
// and 16 channels) report their real-time factor at 48 kHz. Host block: 256 frames.

#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "nam/activations.h"
#include "nam/convnet.h"
#include "nam/linear.h"
#include "nam/lstm.h"

#include "BenchSupport.h"

namespace
{
constexpr int kBlockSize = 256;
constexpr double kSampleRate = 48000.0;

std::vector<float> uniform(size_t count, float scale, unsigned seed)
{
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values)
    v = distribution(generator);
  return values;
}

using halvorn_bench::noise;

using halvorn_bench::threadSeconds;

std::unique_ptr<nam::Linear> buildLinear(int receptiveField, nam::LinearImplementation implementation)
{
  return std::make_unique<nam::Linear>(1, 1, receptiveField, true, uniform(static_cast<size_t>(receptiveField) + 1, 0.1f, 3),
                                       kSampleRate, implementation);
}

struct LinearResult
{
  double directRealtime;
  double fftRealtime;
};

std::map<int, LinearResult>& linearResults()
{
  static std::map<int, LinearResult> results;
  return results;
}

void BM_LinearDirectVsFFT(benchmark::State& state)
{
  const int receptiveField = static_cast<int>(state.range(0));
  auto direct = buildLinear(receptiveField, nam::LinearImplementation::Direct);
  auto fft = buildLinear(receptiveField, nam::LinearImplementation::FFT);
  direct->SetMaxBufferSize(kBlockSize);
  fft->SetMaxBufferSize(kBlockSize);
  std::vector<double> in = noise(kBlockSize), out(static_cast<size_t>(kBlockSize));
  double* input = in.data();
  double* output = out.data();
  const int blocksPerTurn = 4; // about 20 ms at 48 kHz
  double directSeconds = 0.0, fftSeconds = 0.0;
  long samplesEach = 0;
  for (auto _ : state)
  {
    const double t0 = threadSeconds();
    for (int b = 0; b < blocksPerTurn; ++b)
      direct->process(&input, &output, kBlockSize);
    const double t1 = threadSeconds();
    for (int b = 0; b < blocksPerTurn; ++b)
      fft->process(&input, &output, kBlockSize);
    const double t2 = threadSeconds();
    benchmark::DoNotOptimize(out.data());
    directSeconds += t1 - t0;
    fftSeconds += t2 - t1;
    samplesEach += static_cast<long>(blocksPerTurn) * kBlockSize;
  }
  const double audioSeconds = static_cast<double>(samplesEach) / kSampleRate;
  const LinearResult result{audioSeconds / directSeconds, audioSeconds / fftSeconds};
  state.counters["direct_x_rt"] = result.directRealtime;
  state.counters["fft_x_rt"] = result.fftRealtime;
  state.counters["fft_speed_up"] = directSeconds / fftSeconds;
  linearResults()[receptiveField] = result;
}

void runModel(benchmark::State& state, nam::DSP& model)
{
  model.SetMaxBufferSize(kBlockSize);
  std::vector<double> in = noise(kBlockSize), out(static_cast<size_t>(kBlockSize));
  double* input = in.data();
  double* output = out.data();
  long samples = 0;
  double seconds = 0.0;
  for (auto _ : state)
  {
    const double t0 = threadSeconds();
    model.process(&input, &output, kBlockSize);
    seconds += threadSeconds() - t0;
    benchmark::DoNotOptimize(out.data());
    samples += kBlockSize;
  }
  state.SetItemsProcessed(samples);
  state.counters["realtime_x"] = static_cast<double>(samples) / kSampleRate / seconds;
}

void BM_Lstm(benchmark::State& state)
{
  nam::activations::Activation::enable_fast_tanh(); // as in the plug-in
  const int hidden = static_cast<int>(state.range(0));
  std::vector<float> weights = uniform(static_cast<size_t>(nam::lstm::LSTM::num_weights(1, 1, hidden, 1)), 0.3f, 5);
  nam::lstm::LSTM model(1, 1, 1, 1, hidden, weights, kSampleRate);
  runModel(state, model);
}

void BM_ConvNet(benchmark::State& state)
{
  nam::activations::Activation::enable_fast_tanh();
  const int channels = static_cast<int>(state.range(0));
  const std::vector<int> dilations{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  std::vector<float> weights =
      uniform(static_cast<size_t>(nam::convnet::ConvNet::num_weights(1, 1, channels, dilations, true, 1)), 0.3f, 9);
  for (float& w : weights)
    w = std::abs(w) + 0.01f; // positive batch-norm variances and epsilon
  nam::convnet::ConvNet model(1, 1, channels, dilations, true,
                              nam::activations::ActivationConfig::simple(nam::activations::ActivationType::Tanh),
                              weights, kSampleRate, 1);
  runModel(state, model);
}

BENCHMARK(BM_LinearDirectVsFFT)->Arg(128)->Arg(256)->Arg(512)->Arg(2048)->Arg(8192)->Arg(32768)->MinTime(0.5);
BENCHMARK(BM_Lstm)->Arg(8)->Arg(16)->Arg(24)->Arg(32);
BENCHMARK(BM_ConvNet)->Arg(8)->Arg(16);

// Printed after all benchmarks have run.
struct RatioReport
{
  RatioReport() { linearResults(); } // created first, so the results outlive this object
  ~RatioReport()
  {
    std::printf("\nLinear direct vs partitioned FFT (block %d), 48 kHz real-time factors from thread CPU time:\n",
                kBlockSize);
    std::printf("%8s %14s %14s %10s\n", "rf", "direct x RT", "fft x RT", "fft/direct");
    // Up to rf 256 the FFT path has no partitions and does the direct path's work, so the
    // crossover is the smallest rf from which the FFT path is clearly (> 5 %) faster.
    int crossover = 0;
    for (const auto& [rf, result] : linearResults())
    {
      const double ratio = result.fftRealtime / result.directRealtime;
      std::printf("%8d %14.1f %14.1f %9.2fx\n", rf, result.directRealtime, result.fftRealtime, ratio);
      if (ratio <= 1.05)
        crossover = 0;
      else if (crossover == 0)
        crossover = rf;
    }
    if (crossover > 0)
      std::printf("Crossover: the FFT path is faster from rf %d on (of the sizes measured)\n", crossover);
    const auto target = linearResults().find(8192);
    if (target != linearResults().end())
    {
      const double ratio = target->second.fftRealtime / target->second.directRealtime;
      std::printf("rf 8192: FFT %.2fx faster than direct (target >= 8x: %s)\n", ratio, ratio >= 8.0 ? "met" : "NOT met");
    }
  }
};
const RatioReport report{};
} // namespace
