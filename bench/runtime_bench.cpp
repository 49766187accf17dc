// The model runtime against its frozen predecessor (bench/BaselineRuntime.h), in one
// process, on the same input: each case alternates the two every 20 ms of audio and times
// each by thread CPU time, so load from other jobs on a shared machine affects both alike.
// Every case runs several rounds; the summary gives the best round and the spread.
//
// Targets (48 kHz, block 512, the instruction-set level in use):
//   A2, C = 3                        >= 50 % of the same-run multiply-add peak, >= 2.5x before
//   A2, C = 8                        >= 3x before
//   general engine, A2 shape         >= 3x before
//   general engine, 16/8 tanh shape  >= 3x before and >= 60x real time
//   LSTM, hidden 16 and 32           >= 2.5x before
//
// The LSTM also runs with the fast tanh switch off (exact tanh and sigmoid), as a model
// loaded without the plug-in's switch does.
//
// HALVORN_ISA=baseline|avx2 runs the new kernels at a lower level (the frozen runtime has
// only its portable build).

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "nam/activations.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"
#include "kernels/isa.h"
#include "nam/lstm.h"
#include "nam/wavenet/config.h"

#include "BaselineRuntime.h"
#include "BenchSupport.h"
#include "Peak.h"

namespace
{
using halvorn_bench::threadSeconds;
using nlohmann::json;

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;
constexpr int kRounds = 7;

/** One mono model behind a plain call, from either runtime. */
using Runner = std::function<void (double*, double*, int)>;

Runner wrap (std::unique_ptr<nam::DSP> model)
{
    model->SetPrewarmOnReset (false);
    model->Reset (kRate, kBlock);
    std::shared_ptr<nam::DSP> shared (std::move (model));
    return [shared] (double* in, double* out, int n) { shared->process (&in, &out, n); };
}

Runner wrap (std::unique_ptr<halvorn_bench::FrozenModel> model)
{
    if (model == nullptr)
        return {};
    std::shared_ptr<halvorn_bench::FrozenModel> shared (std::move (model));
    return [shared] (double* in, double* out, int n) { shared->process (in, out, n); };
}

struct Case
{
    std::string name;
    long macsPerSample; // 0: not counted
    double minimumRatio;
    double minimumRealtime; // 0: no real-time target
    bool peakTarget;
    std::function<Runner()> fresh, frozen;
};

struct Round
{
    double newRealtime, frozenRealtime;
};

std::map<std::string, std::vector<Round>>& rounds()
{
    static std::map<std::string, std::vector<Round>> results;
    return results;
}

std::vector<Case>& cases()
{
    static std::vector<Case> list;
    return list;
}

/** One round: about 0.3 s of audio through each model, alternating every 20 ms. */
void BM_Compare (benchmark::State& state, const Case* c)
{
    Runner fresh = c->fresh();
    Runner frozen = c->frozen();
    std::vector<double> in = halvorn_bench::noise (kBlock), out ((size_t) kBlock);
    const int blocksPerTurn = std::max (1, 960 / kBlock) + 1;
    for (auto _ : state)
    {
        double freshSeconds = 0.0, frozenSeconds = 0.0;
        long samples = 0;
        for (int turn = 0; turn < 8; ++turn)
        {
            const double t0 = threadSeconds();
            for (int b = 0; b < blocksPerTurn; ++b)
                fresh (in.data(), out.data(), kBlock);
            const double t1 = threadSeconds();
            if (frozen)
                for (int b = 0; b < blocksPerTurn; ++b)
                    frozen (in.data(), out.data(), kBlock);
            const double t2 = threadSeconds();
            benchmark::DoNotOptimize (out.data());
            freshSeconds += t1 - t0;
            frozenSeconds += t2 - t1;
            samples += (long) blocksPerTurn * kBlock;
        }
        const double audio = (double) samples / kRate;
        const Round r { audio / freshSeconds, frozen ? audio / frozenSeconds : 0.0 };
        rounds()[c->name].push_back (r);
        state.counters["new_x_rt"] = r.newRealtime;
        state.counters["before_x_rt"] = r.frozenRealtime;
    }
}

double peakGmacs (kernels::Isa isa)
{
    double best = 0.0;
    for (int round = 0; round < kRounds; ++round)
    {
        constexpr long steps = 2000000;
        const double t0 = threadSeconds();
        double macs = 0.0;
        switch (isa)
        {
            case kernels::Isa::avx512: macs = halvorn_bench::avx512::multiplyAdds (steps, (float) round); break;
            case kernels::Isa::avx2: macs = halvorn_bench::avx2::multiplyAdds (steps, (float) round); break;
            case kernels::Isa::baseline: macs = halvorn_bench::baseline::multiplyAdds (steps, (float) round); break;
        }
        best = std::max (best, macs / (threadSeconds() - t0) * 1e-9);
    }
    return best;
}

json a2Document (int channels)
{
    return halvorn_bench::modelDocument ("WaveNet", halvorn_bench::a2Config (channels), halvorn_bench::a2Weights (channels));
}

json lstmDocument (int hidden)
{
    const long count = 4L * hidden * (1 + hidden) + 4L * hidden + 2L * hidden + (hidden + 1);
    return halvorn_bench::modelDocument ("LSTM", { { "input_size", 1 }, { "hidden_size", hidden }, { "num_layers", 1 } },
                                         halvorn_bench::uniformWeights ((size_t) count, 0.3f, 5));
}

void registerCases()
{
    auto fromDocument = [] (json document) {
        return std::make_pair (std::function<Runner()> ([document] { return wrap (nam::get_dsp (document)); }),
                               std::function<Runner()> ([document] {
                                   return wrap (halvorn_bench::frozenModel (document.dump(), kBlock));
                               }));
    };
    auto add = [] (std::string name, long macs, double ratio, double realtime, bool peak,
                   std::pair<std::function<Runner()>, std::function<Runner()>> runners) {
        cases().push_back ({ std::move (name), macs, ratio, realtime, peak, runners.first, runners.second });
    };

    add ("A2 fast path, C = 3", 1731, 2.5, 0.0, true, fromDocument (a2Document (3)));
    add ("A2 fast path, C = 8", 11776, 3.0, 0.0, false, fromDocument (a2Document (8)));
    {
        const json config = halvorn_bench::a2Config (3);
        const std::vector<float> weights = halvorn_bench::a2Weights (3);
        add ("general engine, A2 shape", 1731, 3.0, 0.0, false,
             { [config, weights] {
                  nam::wavenet::WaveNetConfig parsed = nam::wavenet::parse_config_json (config, kRate);
                  return wrap (parsed.create (weights, kRate));
              },
               [config, weights] { return wrap (halvorn_bench::frozenGeneralWaveNet (config.dump(), weights, kBlock)); } });
    }
    add ("general engine, 16/8 tanh", halvorn_bench::wideWaveNetMacs, 3.0, 60.0, false,
         fromDocument (halvorn_bench::modelDocument (
             "WaveNet", halvorn_bench::wideWaveNetConfig(),
             halvorn_bench::uniformWeights ((size_t) halvorn_bench::wideWaveNetWeights, 0.2f, 11))));
    for (int hidden : { 16, 32 })
        add ("LSTM, hidden " + std::to_string (hidden), 0, 2.5, 0.0, false, fromDocument (lstmDocument (hidden)));
    // The switch is process-wide and the LSTM reads it at every block, so each runner turns
    // it off around its own calls.
    auto exact = [] (Runner run, void (*setFlag) (bool)) -> Runner {
        if (! run)
            return {};
        return [run, setFlag] (double* in, double* out, int n) {
            setFlag (false);
            run (in, out, n);
            setFlag (true);
        };
    };
    for (int hidden : { 16, 32 })
    {
        auto runners = fromDocument (lstmDocument (hidden));
        add ("LSTM exact, hidden " + std::to_string (hidden), 0, 2.5, 0.0, false,
             { [runners, exact] {
                  return exact (runners.first(), [] (bool on) { nam::activations::Activation::using_fast_tanh = on; });
              },
               [runners, exact] { return exact (runners.second(), halvorn_bench::frozenSetFastTanhFlag); } });
    }

    for (const Case& c : cases())
        benchmark::RegisterBenchmark (("Compare/" + c.name).c_str(), BM_Compare, &c)->Iterations (kRounds);
}

void report()
{
    const auto isa = kernels::active_isa();
    const double peak = peakGmacs (isa);
    std::printf ("\nInstruction-set level in use: %s; same-run single-core multiply-add peak: %.1f GMAC/s\n",
                 kernels::isa_name (isa), peak);
    if (! halvorn_bench::frozenRuntimeAvailable())
        std::printf ("The frozen runtime is not in this build (its commit is missing): no before/after ratios.\n");
    std::printf ("\nBlock %d at 48 kHz, %d rounds each; real time x (best, spread of the rounds)\n", kBlock, kRounds);
    std::printf ("%-28s %22s %22s %8s %9s %8s %8s  %s\n", "model", "before", "now", "ratio", "ns/sample", "GMAC/s",
                 "% peak", "targets");
    for (const Case& c : cases())
    {
        const auto& rs = rounds()[c.name];
        if (rs.empty())
            continue;
        double newBest = 0.0, newWorst = 1e300, oldBest = 0.0, oldWorst = 1e300;
        for (const Round& r : rs)
        {
            newBest = std::max (newBest, r.newRealtime);
            newWorst = std::min (newWorst, r.newRealtime);
            oldBest = std::max (oldBest, r.frozenRealtime);
            oldWorst = std::min (oldWorst, r.frozenRealtime);
        }
        const double ratio = oldBest > 0.0 ? newBest / oldBest : 0.0;
        const double gmacs = c.macsPerSample > 0 ? newBest * kRate * (double) c.macsPerSample * 1e-9 : 0.0;
        const double ofPeak = peak > 0.0 ? 100.0 * gmacs / peak : 0.0;
        std::string verdict;
        if (oldBest > 0.0)
            verdict += (ratio >= c.minimumRatio ? "ratio met" : "ratio NOT met");
        if (c.minimumRealtime > 0.0)
            verdict += std::string (verdict.empty() ? "" : ", ") + (newBest >= c.minimumRealtime ? "real time met" : "real time NOT met");
        if (c.peakTarget)
            verdict += std::string (verdict.empty() ? "" : ", ") + (ofPeak >= 50.0 ? "peak met" : "peak NOT met");
        char before[64], now[64];
        std::snprintf (before, sizeof before, "%.1f (%.1f-%.1f)", oldBest, oldWorst, oldBest);
        std::snprintf (now, sizeof now, "%.1f (%.1f-%.1f)", newBest, newWorst, newBest);
        std::printf ("%-28s %22s %22s %7.2fx %9.1f %8.2f %7.1f%%  %s\n", c.name.c_str(), before, now, ratio,
                     1e9 / (newBest * kRate), gmacs, ofPeak, verdict.c_str());
    }
}
} // namespace

int main (int argc, char** argv)
{
    // As the plug-in runs its models.
    nam::activations::Activation::enable_fast_tanh();
    halvorn_bench::frozenEnableFastTanh();
    registerCases();
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report();
    return 0;
}
