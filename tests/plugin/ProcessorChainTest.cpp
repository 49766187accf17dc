// The signal chain driven in process: gains, filters, dry delays, meters, chunking, layouts.
// The pedals are bypassed or run hand-made models here; the shipped profiles are covered by
// the loading tests, the island tests and the host tests.
#include "ProcessorTestAccess.h"
#include "chain/RollingRmsDetector.h"
#include "processor/PluginProcessor.h"

#include "../nam/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace
{
// A memoryless model: output = gain · input; throws from process() when asked to.
class ScaleModel : public nam::DSP
{
public:
    explicit ScaleModel (double gain, bool throws = false) : nam::DSP (1, 1, 48000.0), gain (gain), throws (throws) {}

    void process (double** input, double** output, int numFrames) override
    {
        if (throws)
            throw std::runtime_error ("model failure");
        for (int i = 0; i < numFrames; ++i)
            output[0][i] = gain * input[0][i];
    }

private:
    double gain;
    bool throws;
};

void setParameter (VexholmAudioProcessor& p, const char* id, float value)
{
    auto* param = p.getParameters().getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

// Neutral settings: both pedals bypassed, gate off, every gain and EQ control at zero.
void neutral (VexholmAudioProcessor& p)
{
    setParameter (p, "pedalABypass", 1.0f);
    setParameter (p, "pedalBBypass", 1.0f);
    setParameter (p, "gateActive", 0.0f);
}

// Runs `input` ([channel][frame]) through the processor in host blocks of `blockSize`.
std::vector<std::vector<float>> render (VexholmAudioProcessor& p, const std::vector<std::vector<float>>& input,
                                        int blockSize)
{
    const int channels = (int) input.size();
    const int frames = (int) input.front().size();
    std::vector<std::vector<float>> out (input);
    juce::MidiBuffer midi;
    for (int start = 0; start < frames; start += blockSize)
    {
        const int n = std::min (blockSize, frames - start);
        std::vector<float*> pointers;
        for (auto& ch : out)
            pointers.push_back (ch.data() + start);
        juce::AudioBuffer<float> buffer (pointers.data(), channels, n);
        p.processBlock (buffer, midi);
    }
    return out;
}

std::vector<float> sine (double hz, double rate, int frames, float amplitude)
{
    std::vector<float> x ((size_t) frames);
    for (int i = 0; i < frames; ++i)
        x[(size_t) i] = amplitude * (float) std::sin (2.0 * M_PI * hz * i / rate);
    return x;
}

double rmsFrom (const std::vector<float>& x, size_t from)
{
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / (double) (x.size() - from));
}

// The whole chain's complex gain for a sine at `hz` (both channels alike), from the
// second half of one second of signal.
std::complex<double> chainResponse (VexholmAudioProcessor& p, double rate, double hz)
{
    const int frames = (int) rate;
    const auto x = sine (hz, rate, frames, 0.25f);
    const auto out = render (p, { x, x }, 512);
    std::complex<double> in = 0.0, outSum = 0.0;
    for (int i = frames / 2; i < frames; ++i)
    {
        const auto e = std::polar (1.0, -2.0 * M_PI * hz * i / rate);
        in += (double) x[(size_t) i] * e;
        outSum += (double) out[0][(size_t) i] * e;
    }
    return outSum / in;
}

// Phase delay in samples of a complex gain at `hz`, on the branch (whole periods apart)
// nearest to `expected`.
double phaseDelaySamples (std::complex<double> gain, double rate, double hz, double expected)
{
    const double period = rate / hz;
    const double delay = -std::arg (gain) / (2.0 * M_PI) * period;
    return delay + period * std::round ((expected - delay) / period);
}

// Steady-state gain in dB of the whole chain for a sine at `hz`.
double chainGainDb (VexholmAudioProcessor& p, double rate, double hz)
{
    const int frames = (int) rate; // one second
    const auto x = sine (hz, rate, frames, 0.25f);
    const auto out = render (p, { x, x }, 512);
    return 20.0 * std::log10 (rmsFrom (out[0], (size_t) frames / 2) / rmsFrom (x, (size_t) frames / 2));
}
} // namespace

TEST (ProcessorChain, NeutralSettingsPassTheSignalAt48kHz)
{
    VexholmAudioProcessor p;
    neutral (p);
    p.prepareToPlay (48000.0, 512);
    EXPECT_EQ (p.getLatencySamples(), 0);

    // Only the 20 Hz DC blocker and the 1 Hz tight filter remain: flat across the band.
    for (double hz : { 100.0, 1000.0, 8000.0 })
        EXPECT_NEAR (chainGainDb (p, 48000.0, hz), 0.0, 0.05) << hz;
}

TEST (ProcessorChain, BypassedPedalsCarryTheReportedLatency)
{
    // Each bypassed pedal delays by the nearest whole sample of its island's true delay, and
    // the reported latency is their sum. Measured at 4 kHz, where the phase lead of the
    // 20 Hz DC blocker is under 0.03 sample.
    struct Case
    {
        double rate;
        int reported;
    };
    for (const auto& c : { Case { 44100.0, 38 }, Case { 96000.0, 82 }, Case { 48000.0, 0 } })
    {
        SCOPED_TRACE (c.rate);
        VexholmAudioProcessor p;
        neutral (p);
        p.prepareToPlay (c.rate, 256);
        EXPECT_EQ (p.getLatencySamples(), c.reported);

        const auto gain = chainResponse (p, c.rate, 4000.0);
        EXPECT_NEAR (std::abs (gain), 1.0, 0.01);
        EXPECT_NEAR (phaseDelaySamples (gain, c.rate, 4000.0, c.reported), c.reported, 0.05);
    }
}

TEST (ProcessorChain, DryAndWetPathsAlignSoPartialMixesDoNotCombFilter)
{
    // An identity model in Pedal A: at any mix its output should equal the wet path alone.
    // Pedal B is bypassed and adds the same dry path to every measurement.
    for (double rate : { 22050.0, 44100.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        auto preparedAt = [rate] (float mix) {
            auto p = std::make_unique<VexholmAudioProcessor>();
            neutral (*p);
            setParameter (*p, "pedalABypass", 0.0f);
            setParameter (*p, "pedalAMix", mix);
            p->prepareToPlay (rate, 512);
            ProcessorTestAccess::install (*p, 0, std::make_unique<ScaleModel> (1.0), std::make_unique<ScaleModel> (1.0),
                                          rate);
            return p;
        };
        auto wet = preparedAt (1.0f), dry = preparedAt (0.0f), half = preparedAt (0.5f);

        // Delay of the dry path against the wet one, from the phase of their ratio.
        const auto ratio = chainResponse (*dry, rate, 1000.0) / chainResponse (*wet, rate, 1000.0);
        EXPECT_NEAR (-std::arg (ratio) / (2.0 * M_PI * 1000.0 / rate), 0.0, 0.1);

        const double top = std::min (16000.0, 0.4 * rate);
        for (double hz = 125.0; hz < top * 1.01; hz *= std::pow (top / 125.0, 1.0 / 11.0))
        {
            const double wetLevel = std::abs (chainResponse (*wet, rate, hz));
            const double halfLevel = std::abs (chainResponse (*half, rate, hz));
            EXPECT_NEAR (20.0 * std::log10 (halfLevel / wetLevel), 0.0, 0.5) << hz << " Hz";
        }
    }
}

TEST (ProcessorChain, ToneMidAndTightShapeTheResponse)
{
    struct Case
    {
        const char* id;
        float value;
        double rate, probeHz, expectedDb, toleranceDb;
    };
    const Case cases[] = {
        { "tone", 100.0f, 48000.0, 12000.0, 6.0, 0.3 },
        { "tone", 100.0f, 48000.0, 60.0, -6.0, 0.3 },
        { "tone", -100.0f, 48000.0, 12000.0, -6.0, 0.3 },
        { "tone", -100.0f, 48000.0, 60.0, 6.0, 0.3 },
        { "mid", -8.0f, 48000.0, 850.0, -8.0, 0.05 },
        { "mid", 8.0f, 48000.0, 850.0, 8.0, 0.05 },
        { "tight", 0.6f, 44100.0, 600.0, -3.01, 0.1 },
        { "tight", 0.6f, 44100.0, 60.0, -40.0, 0.5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << "=" << c.value << " at " << c.probeHz << " Hz");
        VexholmAudioProcessor p;
        neutral (p);
        setParameter (p, c.id, c.value);
        if (std::string (c.id) == "mid")
            setParameter (p, "shape", 0.35f);
        p.prepareToPlay (c.rate, 512);
        EXPECT_NEAR (chainGainDb (p, c.rate, c.probeHz), c.expectedDb, c.toleranceDb);
    }
}

TEST (ProcessorChain, GainsFollowTheirKnobsAtBlockBoundaries)
{
    VexholmAudioProcessor p;
    neutral (p);
    setParameter (p, "input", 6.0f);
    setParameter (p, "output", -12.0f);
    p.prepareToPlay (48000.0, 512);
    EXPECT_NEAR (chainGainDb (p, 48000.0, 1000.0), -6.0, 0.05);
}

TEST (ProcessorChain, OversizedBlocksAreChunkedInvisibly)
{
    const auto left = sine (220.0, 44100.0, 10000, 0.5f);
    const auto right = sine (330.0, 44100.0, 10000, 0.3f);

    VexholmAudioProcessor reference;
    neutral (reference);
    reference.prepareToPlay (44100.0, 512);
    const auto expected = render (reference, { left, right }, 512);

    VexholmAudioProcessor p;
    neutral (p);
    p.prepareToPlay (44100.0, 512);
    const auto out = render (p, { left, right }, 10000); // 4096 + 4096 + 1808
    EXPECT_EQ (out, expected);
}

TEST (ProcessorChain, MetersReadSilenceAndFullScale)
{
    VexholmAudioProcessor p;
    neutral (p);
    p.prepareToPlay (48000.0, 512);

    render (p, { std::vector<float> (48000, 0.0f), std::vector<float> (48000, 0.0f) }, 512);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (p.peakDb[(size_t) i].exchange (-60.0f), -60.0f) << i;
        EXPECT_EQ (p.rmsDb[(size_t) i].load(), -60.0f) << i;
    }

    // Peaks are read after the filters' onset transient has passed.
    const auto x = sine (1000.0, 48000.0, 48000, 1.0f);
    render (p, { x, x }, 512);
    for (auto& peak : p.peakDb)
        peak.exchange (-60.0f);
    render (p, { x, x }, 512);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR (p.peakDb[(size_t) i].load(), 0.0f, 0.1f) << i;
        EXPECT_NEAR (p.rmsDb[(size_t) i].load(), 0.0f, 0.1f) << i;
    }
}

TEST (ProcessorChain, MeterWindowReadsTheSameHoweverTheBlocksAreCut)
{
    // A 0.5 sine, then silence, fed in blocks that cut the meter's 16-sample groups
    // anywhere, and in whole blocks: the same readings (to rounding) and the same peaks; the
    // sine reads its RMS, and silence reads exactly 0 once the window has turned over in it
    // (the running sum is recomputed from the window at each turn).
    const auto x = sine (440.0, 48000.0, 20000, 0.5f);
    quenmar_sound::RollingRmsDetector cut, whole;
    cut.prepare (4800);
    whole.prepare (4800);
    float peakCut = 0.0f;
    const int sizes[] = { 1, 37, 5, 16, 250, 3 };
    for (size_t at = 0, k = 0; at < x.size(); ++k)
    {
        const int n = (int) std::min ((size_t) sizes[k % 6], x.size() - at);
        peakCut = std::max (peakCut, cut.pushBlock (x.data() + at, n));
        at += (size_t) n;
    }
    const float peakWhole = whole.pushBlock (x.data(), (int) x.size());
    EXPECT_EQ (peakCut, peakWhole);
    EXPECT_NEAR (peakWhole, 0.5f, 1.0e-3f);
    EXPECT_NEAR (cut.rms(), whole.rms(), 1.0e-7);
    EXPECT_NEAR (whole.rms(), 0.5 / std::sqrt (2.0), 1.0e-3);

    const std::vector<float> silence (9600, 0.0f);
    whole.pushBlock (silence.data(), (int) silence.size());
    EXPECT_EQ (whole.rms(), 0.0);
}

TEST (ProcessorChain, MonoLayoutProcessesOneChannelAndMirrorsItsMeters)
{
    VexholmAudioProcessor p;
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono());
    mono.outputBuses.add (juce::AudioChannelSet::mono());
    ASSERT_TRUE (p.setBusesLayout (mono));
    neutral (p);
    setParameter (p, "output", -6.0f);
    p.prepareToPlay (48000.0, 256);

    const auto x = sine (1000.0, 48000.0, 24000, 0.5f);
    const auto out = render (p, { x }, 256);
    EXPECT_NEAR (20.0 * std::log10 (rmsFrom (out[0], 12000) / rmsFrom (x, 12000)), -6.0, 0.05);
    EXPECT_EQ (p.peakDb[0].load(), p.peakDb[1].load());
    EXPECT_EQ (p.rmsDb[2].load(), p.rmsDb[3].load());
}

TEST (ProcessorChain, GateSilencesNoiseBelowItsThreshold)
{
    VexholmAudioProcessor p;
    neutral (p);
    setParameter (p, "gateActive", 1.0f);
    setParameter (p, "gateThreshold", -40.0f);
    p.prepareToPlay (48000.0, 512);

    const auto hiss = sine (3000.0, 48000.0, 24000, 0.001f); // about -63 dB power
    const auto out = render (p, { hiss, hiss }, 512);
    EXPECT_LT (rmsFrom (out[0], 12000), 1.0e-8);

    const auto note = sine (200.0, 48000.0, 24000, 0.5f);
    const auto passed = render (p, { note, note }, 512);
    EXPECT_NEAR (rmsFrom (passed[0], 12000) / rmsFrom (note, 12000), 1.0, 0.01);
}

TEST (ProcessorChain, SteadyStateProcessingDoesNotAllocate)
{
    if (! halvorn_test::ScopedNoAllocation::available())
        GTEST_SKIP() << "allocation counting unavailable in this build";

    VexholmAudioProcessor p;
    setParameter (p, "gateActive", 1.0f);
    setParameter (p, "tone", 40.0f);
    setParameter (p, "tight", 0.2f);
    setParameter (p, "pedalBBypass", 0.0f); // both pedals run their shipped profiles
    setParameter (p, "cabActive", 1.0f);
    p.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (p.arePedalAModelsLoaded() && p.arePedalBModelsLoaded());

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    const auto fill = [&buffer] (int block) {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (ch, i, 0.5f * (float) std::sin (0.0627 * (i + 512 * block)));
    };

    // From the very first block after prepareToPlay, at the prepared size and then at every
    // smaller one: everything a block needs was sized by the preparation.
    halvorn_test::ScopedNoAllocation guard;
    for (int size = 512; size >= 1; --size)
    {
        fill (size);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, 0, size);
        p.processBlock (view, midi);
    }
    EXPECT_EQ (guard.allocations(), 0u);
    EXPECT_EQ (guard.frees(), 0u);
    EXPECT_EQ (guard.locks(), 0u);
}

TEST (ProcessorChain, FiltersAreRedesignedOnlyWhenTheirControlsMove)
{
    VexholmAudioProcessor p;
    neutral (p);
    setParameter (p, "tight", 0.2f);
    p.prepareToPlay (48000.0, 256);
    const auto x = sine (440.0, 48000.0, 256, 0.1f);
    auto block = [&] { render (p, { x, x }, 256); };
    block();

    // Marks that only a redesign overwrites; the raw values stand for what a host may set.
    auto& tight = ProcessorTestAccess::tightFilter (p, 0);
    auto& lowShelf = ProcessorTestAccess::eqFilter (p, 0);
    auto& peak = ProcessorTestAccess::eqFilter (p, 5);
    const auto mark = [&] {
        tight.b1 = -1.25;
        lowShelf.b1 = -1.25f;
        peak.b1 = -1.25f;
    };

    mark();
    block();
    EXPECT_EQ (tight.b1, -1.25) << "tight redesigned with nothing changed";
    EXPECT_EQ (lowShelf.b1, -1.25f) << "EQ redesigned with nothing changed";

    p.getParameters().getRawParameterValue ("tight")->store (0.2f + 5.0e-6f);
    block();
    EXPECT_EQ (tight.b1, -1.25) << "tight redesigned for a change under 1e-5";

    p.getParameters().getRawParameterValue ("tight")->store (0.2f + 2.0e-5f);
    p.getParameters().getRawParameterValue ("mid")->store (3.0f);
    block();
    EXPECT_NE (tight.b1, -1.25);
    EXPECT_NE (lowShelf.b1, -1.25f);
    EXPECT_NE (peak.b1, -1.25f);
}

TEST (ProcessorChain, MixBlendsDelayedDryWithTheModelsWetSignal)
{
    struct Case
    {
        float mix;
        double expectedGain; // dry 1, wet 0.25
    };
    for (const auto& c : { Case { 0.0f, 1.0 }, Case { 1.0f, 0.25 }, Case { 0.5f, 0.625 } })
    {
        SCOPED_TRACE (c.mix);
        VexholmAudioProcessor p;
        neutral (p);
        setParameter (p, "pedalABypass", 0.0f);
        setParameter (p, "pedalAMix", c.mix);
        p.prepareToPlay (48000.0, 512);
        ProcessorTestAccess::install (p, 0, std::make_unique<ScaleModel> (0.25), std::make_unique<ScaleModel> (0.25),
                                      48000.0);
        EXPECT_NEAR (chainGainDb (p, 48000.0, 1000.0), 20.0 * std::log10 (c.expectedGain), 0.05);
    }
}

TEST (ProcessorChain, ExceptionInsideTheBlockGivesSilenceAndKeepsTheCounters)
{
    VexholmAudioProcessor p;
    neutral (p);
    setParameter (p, "pedalABypass", 0.0f);
    p.prepareToPlay (48000.0, 256);
    ProcessorTestAccess::install (p, 0, std::make_unique<ScaleModel> (1.0, true), std::make_unique<ScaleModel> (1.0, true),
                                  48000.0);

    const auto x = sine (1000.0, 48000.0, 1024, 0.5f);
    std::vector<std::vector<float>> out;
    EXPECT_NO_THROW (out = render (p, { x, x }, 256));
    for (const auto& channel : out)
        for (float v : channel)
            ASSERT_EQ (v, 0.0f);

    // The hand-over still sees every block as finished: a new install returns promptly.
    ProcessorTestAccess::install (p, 0, std::make_unique<ScaleModel> (1.0), std::make_unique<ScaleModel> (1.0), 48000.0);
    const auto recovered = render (p, { x, x }, 256);
    EXPECT_GT (rmsFrom (recovered[0], 512), 0.3);
}

TEST (ProcessorChain, BlocksBeforeTheFirstPrepareRunDryAndUnfiltered)
{
    // A host may process before preparing: no model is installed, the dry delays are empty,
    // the DC blocker passes everything, the RMS windows have no length yet, and only the
    // tight filter's 1 Hz floor (designed at the default 44.1 kHz) touches the signal.
    VexholmAudioProcessor p;
    setParameter (p, "gateActive", 0.0f);
    const auto x = sine (440.0, 44100.0, 1024, 0.5f);
    const auto out = render (p, { x, x }, 256);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR (out[0][i], x[i], 5.0e-3f) << i; // 1 % of the amplitude
    EXPECT_NEAR (p.peakDb[2].load(), 20.0f * std::log10 (0.5f), 0.1f);
    EXPECT_EQ (p.rmsDb[2].load(), -60.0f);
}
