// Target: the A2 fast model runs at least 5x the general engine's speed for C = 3 at every
// block size from 64 up, at every kernel level (the fast model's kernels run at the level
// the CPU allows; HALVORN_ISA=baseline gives the portable one). Both models get the same
// A2-shaped config and weights; each benchmark reports samples per second (items/s) and the
// real-time factor at 48 kHz, and the program prints the level and the speed-up ratio per
// block size at the end. Before/after figures of the fast model come from
// halvorn_runtime_bench.

#include <ctime>
#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kernels/isa.h"
#include "nam/wavenet/a2_fast.h"
#include "nam/wavenet/config.h"

#include "BenchSupport.h"

namespace
{
using nlohmann::json;

using halvorn_bench::a2Config;
using halvorn_bench::threadSeconds;

std::unique_ptr<nam::DSP> build(int channels, bool fast)
{
  const json config = a2Config(channels);
  std::unique_ptr<nam::ModelConfig> modelConfig =
    fast ? nam::wavenet::a2_fast::create_a2_fast_config(config, 48000.0)
         : std::make_unique<nam::wavenet::WaveNetConfig>(nam::wavenet::parse_config_json(config, 48000.0));
  return modelConfig->create(halvorn_bench::a2Weights(channels), 48000.0);
}

using halvorn_bench::noise;

void runModel(benchmark::State& state, bool fast)
{
  const int channels = static_cast<int>(state.range(0));
  const int blockSize = static_cast<int>(state.range(1));
  std::unique_ptr<nam::DSP> model = build(channels, fast);
  model->SetMaxBufferSize(blockSize);
  std::vector<double> in = noise(blockSize), out(static_cast<size_t>(blockSize));
  double* input = in.data();
  double* output = out.data();
  long samples = 0;
  for (auto _ : state)
  {
    model->process(&input, &output, blockSize);
    benchmark::DoNotOptimize(out.data());
    samples += blockSize;
  }
  state.SetItemsProcessed(samples);
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(samples) / 48000.0, benchmark::Counter::kIsRate);
}

void BM_A2Fast(benchmark::State& state)
{
  runModel(state, true);
}
void BM_GeneralEngine(benchmark::State& state)
{
  runModel(state, false);
}

struct SpeedUp
{
  double fastRealtime;
  double generalRealtime;
};

std::map<std::pair<int, int>, SpeedUp>& speedUps()
{
  static std::map<std::pair<int, int>, SpeedUp> results;
  return results;
}

// Both models on the same input, alternating every 20 ms of audio, each timed by thread CPU
// time: load from other jobs on a shared machine then affects both alike.
void BM_SpeedUp(benchmark::State& state)
{
  const int channels = static_cast<int>(state.range(0));
  const int blockSize = static_cast<int>(state.range(1));
  std::unique_ptr<nam::DSP> fast = build(channels, true);
  std::unique_ptr<nam::DSP> general = build(channels, false);
  fast->SetMaxBufferSize(blockSize);
  general->SetMaxBufferSize(blockSize);
  std::vector<double> in = noise(blockSize), out(static_cast<size_t>(blockSize));
  double* input = in.data();
  double* output = out.data();
  const int blocksPerTurn = std::max(1, 960 / blockSize);
  double fastSeconds = 0.0, generalSeconds = 0.0;
  long samplesEach = 0;
  for (auto _ : state)
  {
    double t0 = threadSeconds();
    for (int b = 0; b < blocksPerTurn; ++b)
      fast->process(&input, &output, blockSize);
    double t1 = threadSeconds();
    for (int b = 0; b < blocksPerTurn; ++b)
      general->process(&input, &output, blockSize);
    double t2 = threadSeconds();
    benchmark::DoNotOptimize(out.data());
    fastSeconds += t1 - t0;
    generalSeconds += t2 - t1;
    samplesEach += static_cast<long>(blocksPerTurn) * blockSize;
  }
  const double audioSeconds = static_cast<double>(samplesEach) / 48000.0;
  const SpeedUp result{audioSeconds / fastSeconds, audioSeconds / generalSeconds};
  state.counters["fast_x_rt"] = result.fastRealtime;
  state.counters["general_x_rt"] = result.generalRealtime;
  state.counters["speed_up"] = generalSeconds / fastSeconds;
  speedUps()[{channels, blockSize}] = result;
}

void blockSizes(benchmark::internal::Benchmark* b)
{
  for (int channels : {3, 8})
    for (int block : {32, 64, 128, 512, 2048})
      b->Args({channels, block});
}

BENCHMARK(BM_A2Fast)->Apply(blockSizes);
BENCHMARK(BM_GeneralEngine)->Apply(blockSizes);
BENCHMARK(BM_SpeedUp)->Apply(blockSizes)->MinTime(1.0);

// Printed after all benchmarks have run.
struct RatioReport
{
  // Creating the results first makes them outlive this object at exit.
  RatioReport() { speedUps(); }
  ~RatioReport()
  {
    std::printf("\nA2 fast path (kernel level %s) vs general engine (same weights), 48 kHz real-time factors "
                "from thread CPU time:\n",
                kernels::isa_name(kernels::active_isa()));
    std::printf("%8s %6s %14s %14s %10s\n", "channels", "block", "fast x RT", "general x RT", "speed-up");
    for (const auto& [key, result] : speedUps())
      std::printf("%8d %6d %14.1f %14.1f %9.2fx\n", key.first, key.second, result.fastRealtime,
                  result.generalRealtime, result.fastRealtime / result.generalRealtime);
  }
};
const RatioReport report{};
} // namespace
