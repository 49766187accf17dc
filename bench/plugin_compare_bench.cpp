// The whole plug-in against its frozen predecessor (bench/build_frozen_plugin), both loaded
// as VST3 bundles into this process by JUCE's hosting, as a DAW loads them: stereo, both
// pedals running their default profiles, 48 kHz, block 512. The two alternate every 20
// blocks, each timed by thread CPU time; several rounds give the best and the spread.
//
// Target: at least 2x the frozen plug-in's real-time factor.
//
//   halvorn_plugin_compare_bench [--frozen PATH-TO-HALVORN.vst3] [google-benchmark flags]
// Without --frozen it looks in build/frozen-plugin/ of the source tree.

#include "VST3TestHost.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
// Parameter index that prepared() sets to normalised 0 on both plug-ins before playback.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr int kRounds = 7;
constexpr int kBlocksPerTurn = 20;
constexpr int kPedalBBypass = 6;

// Read only after main() has had the chance to replace it with the path given after --frozen.
juce::File frozenBundle = juce::File (HALVORN_SOURCE_DIR)
                              .getChildFile ("build/frozen-plugin/build/plugin/Halvorn_artefacts/Release/VST3/HALVORN.vst3");

// One timed iteration's real-time factors, in seconds of audio per second of thread CPU time.
struct Round
{
    double nowRealtime, frozenRealtime;
};
// Filled by BM_WholePlugin with one entry per iteration and read by main() once the benchmark
// library has finished, so the best and worst rounds can be printed.
std::vector<Round> rounds;

// Both plug-ins go through the same steps: load, set the parameter, prepareToPlay, then 200 rounds
// of message pumping before any block is timed.
std::unique_ptr<juce::AudioPluginInstance> prepared (halvorn::testhost::VST3TestHost& host, const juce::File& bundle)
{
    auto plugin = host.load (bundle, kRate, kBlock);
    plugin->getParameters()[kPedalBBypass]->setValueNotifyingHost (0.0f);
    plugin->prepareToPlay (kRate, kBlock);
    halvorn::testhost::pumpMessages (200);
    return plugin;
}

// Both channels get the same 0.2-amplitude sine. Its phase continues through offset, and 0.031 rad
// per sample at 48 kHz is about 237 Hz.
void fill (juce::AudioBuffer<float>& buffer, long offset)
{
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kBlock; ++i)
            buffer.setSample (ch, i, 0.2f * (float) std::sin (0.031 * (double) (offset + i)));
}

void BM_WholePlugin (benchmark::State& state)
{
    halvorn::testhost::VST3TestHost host;
    auto now = prepared (host, halvorn::testhost::builtBundle());
    auto frozen = prepared (host, frozenBundle);
    juce::AudioBuffer<float> buffer (2, kBlock);
    juce::MidiBuffer midi;
    long offset = 0;
    // The buffer is refilled before every block because processBlock works on it in place. Only
    // the processBlock call is timed, and offset runs on across both plug-ins, so the signal stays
    // continuous as they alternate.
    auto turn = [&] (juce::AudioPluginInstance& plugin) {
        double seconds = 0.0;
        for (int b = 0; b < kBlocksPerTurn; ++b)
        {
            fill (buffer, offset);
            offset += kBlock;
            const double t0 = halvorn_bench::threadSeconds();
            plugin.processBlock (buffer, midi);
            seconds += halvorn_bench::threadSeconds() - t0;
        }
        return seconds;
    };
    // Five untimed turns each, 100 blocks per plug-in, before any round is recorded.
    for (int warm = 0; warm < 5; ++warm)
    {
        turn (*now);
        turn (*frozen);
    }
    for (auto _ : state)
    {
        double nowSeconds = 0.0, frozenSeconds = 0.0;
        // Ten alternating turns per plug-in, so a change in machine load during the round reaches
        // both.
        for (int t = 0; t < 10; ++t)
        {
            nowSeconds += turn (*now);
            frozenSeconds += turn (*frozen);
        }
        // 10 × 20 × 512 / 48000 gives about 2.133 s of audio per plug-in per round. If that took
        // 0.02 s of CPU time, the factor is about 107x real time.
        const double audio = 10.0 * kBlocksPerTurn * kBlock / kRate;
        rounds.push_back ({ audio / nowSeconds, audio / frozenSeconds });
        state.counters["now_x_rt"] = rounds.back().nowRealtime;
        state.counters["before_x_rt"] = rounds.back().frozenRealtime;
    }
    now->releaseResources();
    frozen->releaseResources();
}
} // namespace

int main (int argc, char** argv)
{
    // The bound i + 1 < argc makes sure --frozen has a value after it.
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp (argv[i], "--frozen") == 0)
        {
            frozenBundle = juce::File (argv[i + 1]);
            // Shifts everything after the flag's value down by two, including the terminating null
            // at argv[argc]. Google Benchmark then never sees --frozen.
            for (int j = i; j + 2 <= argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    }
    juce::ScopedJuceInitialiser_GUI juceInit;
    if (! frozenBundle.isDirectory())
    {
        std::printf ("No frozen bundle at %s: run bench/build_frozen_plugin first.\n",
                     frozenBundle.getFullPathName().toRawUTF8());
        return 1;
    }
    // Iterations (kRounds) fixes the number of rounds, and so the size of rounds, at 7.
    benchmark::RegisterBenchmark ("WholePlugin/stereo/48000/512", BM_WholePlugin)->Iterations (kRounds);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Best is the highest real-time factor and worst the lowest. Worst starts at 1e300 so the
    // first round replaces it.
    double nowBest = 0.0, nowWorst = 1e300, frozenBest = 0.0, frozenWorst = 1e300;
    for (const Round& r : rounds)
    {
        nowBest = std::max (nowBest, r.nowRealtime);
        nowWorst = std::min (nowWorst, r.nowRealtime);
        frozenBest = std::max (frozenBest, r.frozenRealtime);
        frozenWorst = std::min (frozenWorst, r.frozenRealtime);
    }
    std::printf ("\nWhole plug-in, stereo, both pedals on their default profiles, 48 kHz, block %d, %d rounds:\n", kBlock,
                 kRounds);
    std::printf ("  before: %.1fx real time (%.1f-%.1f)\n  now:    %.1fx real time (%.1f-%.1f)\n", frozenBest, frozenWorst,
                 frozenBest, nowBest, nowWorst, nowBest);
    // The target compares best rounds only, not means.
    const double ratio = nowBest / frozenBest;
    std::printf ("  ratio %.2fx (target >= 2x: %s)\n", ratio, ratio >= 2.0 ? "met" : "NOT met");
    return 0;
}
