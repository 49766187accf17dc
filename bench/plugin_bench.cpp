// Whole-plug-in cost: processBlock with both pedals running A2-shaped models, at the host
// rates and block sizes a DAW uses, plus the ratios that back the chain's targets:
//  - everything except the four model calls costs at most 15 % of the model cost (48 kHz);
//  - the fixed-rate island's resampling adds at most 25 % to the model cost (44.1 kHz);
// the cabinet stage with a 200 ms response costs at most a third of one pedal's model
// (48 kHz, block 128), and its cost spreads evenly over the blocks with a 10 s response (the
// worst block at most twice the median, at most a quarter of a core); the time to load one
// profile pair (target 5 ms) step by step, the resident memory one prepared instance adds,
// and the times a host waits on a save and a restore with large user files in both pedals
// and the cabinet (targets 100 ms and 50 ms).
//
// The models are A2 models (3 channels, 1871 weights) with seeded random weights, built from
// a model document through the runtime's loader exactly as a profile is.
#include "chain/CabinetStage.h"
#include "processor/PluginProcessor.h"
#include "processor/StateCodec.h"
#include "sources/PedalModelBuilder.h"

#include <nam/get_dsp.h>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>
#include <malloc.h>
#include <unistd.h>

// Installs models into a pedal through the processor's own hand-over.
struct ProcessorTestAccess
{
    static void install (VexholmAudioProcessor& p, int pedal, VexholmAudioProcessor::PedalModels models)
    {
        p.slots.install (pedal, std::move (models), [] { return false; });
    }
};

namespace
{
using nlohmann::json;

json a2Document()
{
    auto weights = halvorn_bench::a2Weights (3, 7);
    weights.back() = 0.01f; // the head scale closes the weight list
    return { { "architecture", "WaveNet" },
             { "config", halvorn_bench::a2Config (3) },
             { "metadata", { { "loudness", -15.0 } } },
             { "sample_rate", 48000 },
             { "version", "0.7.0" },
             { "weights", weights } };
}

// What the processor's profile loader does after finding the file: parse, build, wrap for
// the host rate, prewarm.
std::unique_ptr<ResamplingNAM> loadModel (const std::string& text, double rate, int block)
{
    nam::DspLoadOptions options;
    options.prewarm_on_reset = false;
    auto model = nam::get_dsp (json::parse (text), options);
    model->SetPrewarmOnReset (false);
    auto wrapper = std::make_unique<ResamplingNAM> (std::move (model), rate);
    wrapper->Reset (rate, block);
    wrapper->prewarm();
    return wrapper;
}

VexholmAudioProcessor::PedalModels loadPair (const std::string& text, double rate, int block)
{
    return { loadModel (text, rate, block), loadModel (text, rate, block) };
}

const std::string& documentText()
{
    static const std::string text = a2Document().dump();
    return text;
}

std::unique_ptr<VexholmAudioProcessor> makeProcessor (double rate, int block)
{
    auto p = std::make_unique<VexholmAudioProcessor>();
    auto& params = p->getParameters();
    params.getParameter ("pedalBBypass")->setValueNotifyingHost (0.0f);
    params.getParameter ("pedalAMix")->setValueNotifyingHost (0.7f);
    params.getParameter ("pedalBMix")->setValueNotifyingHost (0.7f);
    p->prepareToPlay (rate, block);
    ProcessorTestAccess::install (*p, 0, loadPair (documentText(), rate, block));
    ProcessorTestAccess::install (*p, 1, loadPair (documentText(), rate, block));
    return p;
}

void fillGuitarLike (juce::AudioBuffer<float>& buffer, int offset)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, 0.2f * (float) std::sin (0.031 * (offset + i)) * (float) std::exp (-0.00005 * ((offset + i) % 48000)));
}

void BM_ProcessBlock (benchmark::State& state)
{
    const double rate = (double) state.range (0);
    const int block = (int) state.range (1);
    auto p = makeProcessor (rate, block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int offset = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        fillGuitarLike (buffer, offset);
        offset += block;
        state.ResumeTiming();
        p->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    // Seconds of stereo audio processed per second of CPU: the real-time factor.
    state.counters["realtime_x"] = benchmark::Counter ((double) block / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK (BM_ProcessBlock)
    ->ArgsProduct ({ { 44100, 48000, 96000 }, { 64, 128, 512 } })
    ->Unit (benchmark::kMicrosecond);

// What the loader runs for a built-in profile: one model per channel, built, wrapped for the
// host's rate, prepared and prewarmed.
void BM_LoadProfilePair (benchmark::State& state)
{
    const auto& text = documentText();
    for (auto _ : state)
    {
        auto pair = quenmar_sound::buildPedalModels (text.data(), text.size(), (double) state.range (0), 512, false);
        benchmark::DoNotOptimize (pair[0].get());
    }
}
BENCHMARK (BM_LoadProfilePair)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMillisecond)->MinTime (1.0);

// The cabinet stage alone, stereo, convolving a 10 s stereo response at the host rate:
// how evenly its cost spreads over the blocks. Arguments: host rate, block size, the block
// size the stage is prepared for.
//
// Every block is timed with the steady clock. The work a block does depends only on where
// it falls in the convolution's schedule, which repeats every 65,536 samples (a multiple of
// every hop), so each pass covers one period and each block position keeps its fastest time
// over the passes: that drops interrupts and other load on a shared machine, and leaves the
// block's own cost. Counters:
//   median_us, worst_us     the median and the worst block position (fastest pass each)
//   worst_x_median          their ratio (target <= 2)
//   raw_worst_us            the slowest single block, noise included
//   core_pct                mean block time / block duration, in % of one core (target <= 25)
void BM_CabinetBlockCost (benchmark::State& state)
{
    const double rate = (double) state.range (0);
    const int block = (int) state.range (1);
    const int prepared = (int) state.range (2);
    constexpr double responseSeconds = 10.0;
    constexpr int periodSamples = 65536;

    quenmar_sound::ImpulseResponse response;
    response.sampleRate = rate;
    response.samples.setSize (2, (int) (responseSeconds * rate));
    std::mt19937 rng (9);
    std::normal_distribution<float> normal (0.0f, 0.1f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < response.samples.getNumSamples(); ++i)
            response.samples.setSample (ch, i, normal (rng) * std::exp (-0.5f * (float) i / (float) rate));
    quenmar_sound::CabinetStage cabinet;
    cabinet.offer (std::move (response));
    cabinet.prepare (rate, prepared);

    const int positions = std::max (1, periodSamples / block);
    std::vector<double> source ((size_t) (positions * block) + 1), left ((size_t) block), right ((size_t) block);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 0.2 * std::sin (0.031 * (double) i) + 0.05 * std::sin (0.0071 * (double) i);
    double* channels[] = { left.data(), right.data() };
    const auto runPass = [&] (auto&& timeBlock) {
        for (int b = 0; b < positions; ++b)
        {
            const double* x = source.data() + (size_t) b * (size_t) block;
            std::copy (x, x + block, left.begin());
            std::copy (x + 1, x + 1 + block, right.begin());
            const auto t0 = std::chrono::steady_clock::now();
            cabinet.process (channels, 2, block, true, 1.0f);
            const auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize (left.data());
            timeBlock (b, std::chrono::duration<double> (t1 - t0).count());
        }
    };
    runPass ([] (int, double) {}); // first touch of every buffer, and the levels' first hops

    std::vector<double> fastest ((size_t) positions, 1e300);
    double total = 0.0, rawWorst = 0.0;
    long blocks = 0;
    for (auto _ : state)
        runPass ([&] (int b, double seconds) {
            fastest[(size_t) b] = std::min (fastest[(size_t) b], seconds);
            rawWorst = std::max (rawWorst, seconds);
            total += seconds;
            ++blocks;
        });

    std::vector<double> sorted = fastest;
    std::nth_element (sorted.begin(), sorted.begin() + positions / 2, sorted.end());
    const double median = sorted[(size_t) positions / 2];
    const double worst = *std::max_element (fastest.begin(), fastest.end());
    state.counters["median_us"] = median * 1e6;
    state.counters["worst_us"] = worst * 1e6;
    state.counters["worst_x_median"] = worst / median;
    state.counters["raw_worst_us"] = rawWorst * 1e6;
    state.counters["core_pct"] = 100.0 * (total / (double) blocks) / ((double) block / rate);
}
BENCHMARK (BM_CabinetBlockCost)
    ->Args ({ 96000, 128, 128 })
    ->Args ({ 48000, 64, 64 })
    ->Args ({ 44100, 1, 4096 })
    ->Args ({ 192000, 512, 512 })
    ->Args ({ 384000, 512, 512 }) // 3.84 M taps: what a 10 s response becomes at this rate
    ->Iterations (5)
    ->Unit (benchmark::kMillisecond);

//==============================================================================
using halvorn_bench::threadSeconds;

// Runs `a` and `b` in alternation, `rounds` times each, and returns their CPU seconds. The
// alternation spreads any load on a shared machine evenly over both.
template <typename A, typename B>
std::pair<double, double> alternate (int rounds, A&& a, B&& b)
{
    double ta = 0.0, tb = 0.0;
    for (int r = 0; r < rounds; ++r)
    {
        double t0 = threadSeconds();
        a();
        ta += threadSeconds() - t0;
        t0 = threadSeconds();
        b();
        tb += threadSeconds() - t0;
    }
    return { ta, tb };
}

void reportChainOverheadAt48k()
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    auto p = makeProcessor (rate, block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;

    // The same four models, called directly as the chain calls them at 48 kHz. Both sides
    // copy a prepared input each round, so neither pays for making the signal.
    auto bare = loadPair (documentText(), rate, block);
    auto bare2 = loadPair (documentText(), rate, block);
    juce::AudioBuffer<float> source (2, block);
    fillGuitarLike (source, 0);
    std::vector<double> sourceD ((size_t) block), in ((size_t) block), out ((size_t) block);
    for (int i = 0; i < block; ++i)
        sourceD[(size_t) i] = source.getSample (0, i);

    const auto [full, models] = alternate (
        400,
        [&] {
            for (int k = 0; k < 10; ++k)
            {
                buffer.makeCopyOf (source, true);
                p->processBlock (buffer, midi);
            }
        },
        [&] {
            for (int k = 0; k < 10; ++k)
                for (auto* m : { bare[0].get(), bare[1].get(), bare2[0].get(), bare2[1].get() })
                {
                    std::copy (sourceD.begin(), sourceD.end(), in.begin());
                    m->getIsland().process (*m->getInnerModel(), in.data(), out.data(), block);
                }
        });
    std::printf ("chain overhead at 48 kHz, block %d: %.1f %% of the four model calls (target <= 15 %%)\n", block,
                 100.0 * (full - models) / models);
}

void reportChainAloneAt48k()
{
    // The same chain with no models installed (both pedals pass their dry signal): what
    // the non-model work costs per stereo frame, independent of the models' speed.
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    auto p = makeProcessor (rate, block);
    ProcessorTestAccess::install (*p, 0, {});
    ProcessorTestAccess::install (*p, 1, {});
    juce::AudioBuffer<float> source (2, block), buffer (2, block);
    fillGuitarLike (source, 0);
    juce::MidiBuffer midi;
    double best = 1e300;
    for (int round = 0; round < 7; ++round)
    {
        const double t0 = threadSeconds();
        for (int k = 0; k < 400; ++k)
        {
            buffer.makeCopyOf (source, true);
            p->processBlock (buffer, midi);
        }
        best = std::min (best, (threadSeconds() - t0) / (400.0 * block));
    }
    std::printf ("chain alone at 48 kHz, block %d, no models: %.1f ns per stereo frame (best of 7)\n", block, best * 1e9);
}

void reportIslandCostAt44k()
{
    constexpr double rate = 44100.0;
    constexpr int block = 512;
    auto pair = loadPair (documentText(), rate, block);
    auto* wrapped = pair[0].get();
    auto* inner = pair[1]->getInnerModel(); // a second, independent model for the bare calls
    const int modelFrames = (int) std::lround (block * 48000.0 / rate);
    std::vector<double> in ((size_t) std::max (block, modelFrames)), out (in.size());
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.2 * std::sin (0.031 * (double) i);

    const auto [island, bareModel] = alternate (
        400,
        [&] {
            for (int k = 0; k < 10; ++k)
                wrapped->getIsland().process (*wrapped->getInnerModel(), in.data(), out.data(), block);
        },
        [&] {
            for (int k = 0; k < 10; ++k)
            {
                double* io[] = { in.data() };
                double* o[] = { out.data() };
                inner->process (io, o, modelFrames);
            }
        });
    std::printf ("island resampling at 44.1 kHz, block %d: adds %.1f %% to the model cost (target <= 25 %%)\n", block,
                 100.0 * (island - bareModel) / bareModel);
}

void reportCabinetCostAt48k()
{
    // One channel of each: the cabinet stage convolving a 200 ms response, and one pedal's
    // A2 model, both on 128-sample blocks at 48 kHz. JUCE's zero-latency convolution on the
    // same response, in the same run, is what the stage's own convolution replaced.
    constexpr double rate = 48000.0;
    constexpr int block = 128;
    quenmar_sound::ImpulseResponse response;
    response.sampleRate = rate;
    response.samples.setSize (1, (int) (0.2 * rate));
    std::mt19937 rng (5);
    std::normal_distribution<float> normal (0.0f, 0.1f);
    for (int i = 0; i < response.samples.getNumSamples(); ++i)
        response.samples.setSample (0, i, normal (rng) * std::exp (-20.0f * (float) i / (float) rate));
    quenmar_sound::CabinetStage cabinet;
    cabinet.offer (response);
    cabinet.prepare (rate, block);
    juce::dsp::Convolution juceConvolution;
    juceConvolution.loadImpulseResponse (juce::AudioBuffer<float> (response.samples), rate,
                                         juce::dsp::Convolution::Stereo::no, juce::dsp::Convolution::Trim::no,
                                         juce::dsp::Convolution::Normalise::no);
    juceConvolution.prepare ({ rate, (juce::uint32) block, 1 });
    auto pair = loadPair (documentText(), rate, block);
    auto* pedal = pair[0].get();

    std::vector<double> source ((size_t) block), chain ((size_t) block), out ((size_t) block);
    for (int i = 0; i < block; ++i)
        source[(size_t) i] = 0.2 * std::sin (0.031 * i);
    const auto runStage = [&] {
        for (int k = 0; k < 40; ++k)
        {
            std::copy (source.begin(), source.end(), chain.begin());
            double* channels[] = { chain.data() };
            cabinet.process (channels, 1, block, true, 1.0f);
        }
    };
    const auto runPedal = [&] {
        for (int k = 0; k < 40; ++k)
        {
            std::copy (source.begin(), source.end(), chain.begin());
            pedal->getIsland().process (*pedal->getInnerModel(), chain.data(), out.data(), block);
        }
    };
    juce::AudioBuffer<float> floats (1, block);
    const auto runJuce = [&] {
        for (int k = 0; k < 40; ++k)
        {
            for (int i = 0; i < block; ++i)
                floats.setSample (0, i, (float) source[(size_t) i]);
            juce::dsp::AudioBlock<float> audio (floats);
            juceConvolution.process (juce::dsp::ProcessContextReplacing<float> (audio));
        }
    };
    // JUCE's convolution builds its engine on a background thread: let it finish first.
    for (int i = 0; i < 50; ++i)
    {
        runJuce();
        juce::Thread::sleep (2);
    }
    const auto [stage, model] = alternate (400, runStage, runPedal);
    const auto [juceStage, model2] = alternate (100, runJuce, runPedal);
    std::printf ("cabinet stage, 200 ms response at 48 kHz, block %d: %.1f %% of one pedal's A2 model (target <= 33 %%);"
                 " JUCE's convolution on the same response: %.1f %%\n",
                 block, 100.0 * stage / model, 100.0 * juceStage / model2);
}

long residentBytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf (_SC_PAGESIZE);
}

void reportMemoryPerInstance()
{
    constexpr int instances = 16;
    // One instance first, so that what every process pays once (JUCE, the registries) is
    // not counted against each instance. Freed heap (the parsed model documents) is handed
    // back to the system before each reading, so RSS counts what the instances hold.
    auto warmup = makeProcessor (48000.0, 512);
    malloc_trim (0);
    const long rssBefore = residentBytes();
    const size_t heapBefore = mallinfo2().uordblks;
    std::vector<std::unique_ptr<VexholmAudioProcessor>> processors;
    for (int i = 0; i < instances; ++i)
        processors.push_back (makeProcessor (48000.0, 512));
    malloc_trim (0);
    const long rssAfter = residentBytes();
    const size_t heapAfter = mallinfo2().uordblks;
    const double mb = 1024.0 * 1024.0;
    std::printf ("memory per prepared instance (48 kHz, 512, both pedals loaded): resident %.2f MB, heap in use %.2f MB"
                 " (target <= 4 MB)\n",
                 (double) (rssAfter - rssBefore) / instances / mb, (double) (heapAfter - heapBefore) / instances / mb);
}
double medianOf (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Step>
double medianMilliseconds (int runs, Step&& step)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        step();
        times.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
    }
    return medianOf (times);
}

// The steps of one profile pair's load, each timed alone (median of 20), for finding where
// the load's time goes.
void reportLoadSteps()
{
    const auto& text = documentText();
    nam::DspLoadOptions options;
    options.prewarm_on_reset = false;
    const auto description = json::parse (text);
    const double parse = medianMilliseconds (20, [&] { benchmark::DoNotOptimize (json::parse (text)); });
    const double build = medianMilliseconds (20, [&] { benchmark::DoNotOptimize (nam::get_dsp (description, options)); });
    std::vector<std::unique_ptr<ResamplingNAM>> wrapped;
    const double wrap = medianMilliseconds (20, [&] {
        auto model = nam::get_dsp (description, options);
        model->SetPrewarmOnReset (false);
        wrapped.push_back (std::make_unique<ResamplingNAM> (std::move (model), 48000.0, 48000.0));
    });
    size_t next = 0;
    const double reset = medianMilliseconds (20, [&] { wrapped[next++]->Reset (48000.0, 512); });
    next = 0;
    const double prewarm = medianMilliseconds (20, [&] { wrapped[next++]->prewarm(); });
    std::printf ("profile pair load steps (ms, one channel; model building includes its own parse): parse %.3f,"
                 " build %.3f, build + wrap %.3f, reset %.3f, prewarm %.3f\n",
                 parse, build, wrap, reset, prewarm);
}

// A user model file of about `bytes` bytes that compresses little: a real model whose
// metadata carries random text.
std::string largeModelText (size_t bytes, unsigned seed)
{
    auto document = a2Document();
    std::mt19937 rng (seed);
    std::string notes (bytes, ' ');
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (auto& c : notes)
        c = alphabet[rng() % 64];
    document["metadata"]["notes"] = notes;
    return document.dump();
}

// Save and restore as a host sees them: an instance whose pedals play two 16 MB model files
// and whose cabinet plays a 10 s stereo IR at 96 kHz (7.7 MB), all embedded in the state.
void reportStateTimes()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("halvorn-bench", "");
    folder.createDirectory();
    std::array<juce::File, 2> models { folder.getChildFile ("a.nam"), folder.getChildFile ("b.nam") };
    for (int i = 0; i < 2; ++i)
    {
        const auto text = largeModelText ((size_t) 16 * 1000 * 1000 - 200000, (unsigned) i + 1);
        models[(size_t) i].replaceWithData (text.data(), text.size());
    }
    const auto ir = folder.getChildFile ("room.wav");
    {
        juce::AudioBuffer<float> samples (2, 960000);
        std::mt19937 rng (3);
        std::normal_distribution<float> gauss (0.0f, 1.0f);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (ch, i, 0.3f * gauss (rng) * std::exp (-(float) i / 20000.0f));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (ir), 96000.0, 2, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }

    auto p = std::make_unique<VexholmAudioProcessor>();
    p->prepareToPlay (48000.0, 512);
    p->loadUserModelFile (0, models[0].getFullPathName());
    p->loadUserModelFile (1, models[1].getFullPathName());
    p->loadCabinetFile (ir.getFullPathName());
    p->waitForPendingModelLoads (60000);
    // The loader compresses each file once when it is idle; until then a save does.
    juce::MemoryBlock state;
    for (int i = 0; i < 100; ++i)
    {
        if (medianMilliseconds (1, [&] { p->getStateInformation (state); }) < 100.0)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }
    const double save = medianMilliseconds (7, [&] { p->getStateInformation (state); });

    auto q = std::make_unique<VexholmAudioProcessor>();
    q->prepareToPlay (48000.0, 512);
    std::vector<double> restores;
    for (int i = 0; i < 7; ++i)
    {
        restores.push_back (medianMilliseconds (1, [&] { q->setStateInformation (state.getData(), (int) state.getSize()); }));
        q->waitForPendingModelLoads (60000);
    }
    const double read = medianMilliseconds (7, [&] {
        benchmark::DoNotOptimize (quenmar_sound::stateCodec::readXml (state.getData(), (int) state.getSize()));
    });
    juce::MemoryBlock again;
    q->getStateInformation (again);
    std::printf ("state with two 16 MB model files and a 7.7 MB IR (%.1f MB): save %.1f ms (target <= 100),"
                 " restore %.1f ms (target <= 50; reading the text alone %.1f ms), saved again identical: %s\n",
                 (double) state.getSize() / 1.0e6, save, medianOf (restores), read, again == state ? "yes" : "no");
    p.reset();
    q.reset();
    folder.deleteRecursively();
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    reportChainOverheadAt48k();
    reportChainAloneAt48k();
    reportIslandCostAt44k();
    reportCabinetCostAt48k();
    reportMemoryPerInstance();
    reportLoadSteps();
    reportStateTimes();
    return 0;
}
