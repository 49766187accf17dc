#include "chain/CabinetStage.h"
#include "sources/CabinetResponses.h"

#include "../nam/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using quenmar_sound::CabinetStage;
using quenmar_sound::ImpulseResponse;

namespace
{
ImpulseResponse builtIn (int index)
{
    ImpulseResponse response;
    EXPECT_TRUE (quenmar_sound::builtInImpulseResponse (index, response)) << index;
    return response;
}

// The response as the stage's convolution resamples it for the host: JUCE's resampling
// audio source over the whole response, scaled by the rate ratio (unnormalised responses
// keep their gain at every rate).
std::vector<double> resampledForHost (const ImpulseResponse& ir, double hostRate)
{
    juce::AudioBuffer<float> original (ir.samples);
    if (ir.sampleRate == hostRate)
        return std::vector<double> (original.getReadPointer (0), original.getReadPointer (0) + original.getNumSamples());
    const double factor = ir.sampleRate / hostRate;
    juce::MemoryAudioSource memory (original, false);
    juce::ResamplingAudioSource resampler (&memory, false, original.getNumChannels());
    const int length = juce::roundToInt (std::max (1.0, original.getNumSamples() / factor));
    resampler.setResamplingRatio (factor);
    resampler.prepareToPlay (length, ir.sampleRate);
    juce::AudioBuffer<float> result (original.getNumChannels(), length);
    resampler.getNextAudioBlock ({ &result, 0, length });
    std::vector<double> h ((size_t) length);
    for (int i = 0; i < length; ++i)
        h[(size_t) i] = (double) result.getSample (0, i) * (float) (ir.sampleRate / hostRate);
    return h;
}

std::vector<double> noise (size_t n, unsigned seed, double amplitude = 0.3)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> dist (-amplitude, amplitude);
    std::vector<double> x (n);
    for (auto& v : x)
        v = dist (rng);
    return x;
}

// Runs `x` (mono, or the same on both channels) through the stage in blocks.
std::vector<double> run (CabinetStage& stage, std::vector<double> x, int block, bool active, float mix,
                         int channels = 1)
{
    std::vector<double> right = x;
    for (size_t start = 0; start < x.size(); start += (size_t) block)
    {
        const int n = (int) std::min ((size_t) block, x.size() - start);
        double* chans[2] = { x.data() + start, right.data() + start };
        stage.process (chans, channels, n, active, mix);
    }
    return x;
}

double rms (const std::vector<double>& x)
{
    double sum = 0.0;
    for (double v : x)
        sum += v * v;
    return std::sqrt (sum / (double) x.size());
}
} // namespace

TEST (CabinetStage, EqualsADirectConvolutionOfTheResponseResampledForTheHost)
{
    // A 48 kHz cabinet at host rates on either side of it: the stage resamples the
    // response, then convolves without latency.
    const auto ir = builtIn (0);
    ASSERT_EQ (ir.sampleRate, 48000.0);
    for (double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        CabinetStage stage;
        stage.offer (ir);
        stage.prepare (rate, 128);
        const auto x = noise ((size_t) rate / 2, 3);
        const auto y = run (stage, x, 128, true, 1.0f);

        const auto h = resampledForHost (ir, rate);
        ASSERT_NE ((int) h.size(), ir.samples.getNumSamples());
        std::vector<double> expected (x.size(), 0.0);
        for (size_t i = 0; i < x.size(); ++i)
            for (size_t k = 0; k < h.size() && k <= i; ++k)
                expected[i] += h[k] * (double) (float) x[i - k];
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
            worst = std::max (worst, std::abs (y[i] - expected[i]));
        EXPECT_LT (worst, 1.0e-5 * rms (expected));
        EXPECT_GT (rms (expected), 0.05);
    }
}

TEST (CabinetStage, OffLeavesTheSignalUntouchedAndMixBlendsLinearly)
{
    const auto ir = builtIn (3);
    const auto x = noise (9600, 5);
    {
        CabinetStage stage;
        stage.offer (ir);
        stage.prepare (48000.0, 256);
        EXPECT_EQ (run (stage, x, 256, false, 1.0f), x);
        // On, then off again: once the fade has run, the chain is bit-identical again.
        run (stage, x, 256, true, 1.0f);
        run (stage, x, 256, false, 1.0f);
        EXPECT_EQ (run (stage, x, 256, false, 1.0f), x);
    }
    // A mix blends the stage's input and the convolved signal.
    CabinetStage wet, half;
    for (auto* stage : { &wet, &half })
    {
        stage->offer (ir);
        stage->prepare (48000.0, 256);
    }
    const auto full = run (wet, x, 256, true, 1.0f);
    const auto blended = run (half, x, 256, true, 0.25f);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR (blended[i], 0.75 * x[i] + 0.25 * full[i], 1.0e-6) << i;
}

TEST (CabinetStage, StereoResponsesConvolveEachChannelSeparately)
{
    ImpulseResponse stereo;
    stereo.sampleRate = 48000.0;
    stereo.samples.setSize (2, 64);
    stereo.samples.clear();
    stereo.samples.setSample (0, 0, 1.0f);  // left: identity
    stereo.samples.setSample (1, 10, 0.5f); // right: half, ten samples late
    CabinetStage stage;
    stage.offer (stereo);
    stage.prepare (48000.0, 128);
    auto left = noise (1024, 9), right = left;
    for (size_t start = 0; start < left.size(); start += 128)
    {
        double* chans[2] = { left.data() + start, right.data() + start };
        stage.process (chans, 2, 128, true, 1.0f);
    }
    const auto x = noise (1024, 9);
    for (size_t i = 0; i < x.size(); ++i)
    {
        ASSERT_NEAR (left[i], (float) x[i], 1.0e-6) << i;
        ASSERT_NEAR (right[i], i >= 10 ? 0.5 * (float) x[i - 10] : 0.0, 1.0e-6) << i;
    }
}

TEST (CabinetStage, ANewResponseFadesInWithoutAllocatingOnTheAudioThread)
{
    // A steady 200 Hz sine through one cabinet, then another offered mid-stream: the
    // change is a fade, not a step, and the audio thread's blocks never allocate, free or
    // lock, the hand-over included.
    CabinetStage stage;
    stage.offer (builtIn (0));
    stage.prepare (48000.0, 128);
    std::vector<double> block (128);
    double phase = 0.0;
    std::vector<double> out;
    const auto step = [&] {
        for (auto& v : block)
        {
            v = 0.5 * std::sin (phase);
            phase += 2.0 * M_PI * 200.0 / 48000.0;
        }
        double* chans[2] = { block.data(), block.data() };
        halvorn_test::ScopedNoAllocation guard;
        stage.process (chans, 1, 128, true, 1.0f);
        if (halvorn_test::ScopedNoAllocation::available())
        {
            EXPECT_EQ (guard.allocations(), 0u);
            EXPECT_EQ (guard.frees(), 0u);
            EXPECT_EQ (guard.locks(), 0u);
        }
        out.insert (out.end(), block.begin(), block.end());
    };
    for (int b = 0; b < 40; ++b)
        step();
    stage.offer (builtIn (8)); // built here, taken by the next block, then a 20 ms fade
    for (int b = 0; b < 100; ++b)
        step();
    // Largest change between neighbouring samples: a 200 Hz sine of the levels involved
    // moves by far less than 0.1 per sample; a hard switch of cabinet would jump.
    double largestStep = 0.0;
    for (size_t i = 1; i < out.size(); ++i)
        largestStep = std::max (largestStep, std::abs (out[i] - out[i - 1]));
    EXPECT_LT (largestStep, 0.1);
    // The second cabinet plays by the end: its level differs from the first's.
    std::vector<double> tail (out.end() - 4800, out.end()), head (out.begin() + 960, out.begin() + 4800);
    EXPECT_GT (std::abs (20.0 * std::log10 (rms (tail) / rms (head))), 1.0);
}

TEST (ImpulseResponseFile, RefusesHostileFilesWithAReason)
{
    const auto wav = [] (int channels, double rate, int frames, float value) {
        juce::MemoryBlock bytes;
        {
            juce::WavAudioFormat format;
            std::unique_ptr<juce::AudioFormatWriter> writer (
                format.createWriterFor (new juce::MemoryOutputStream (bytes, false), rate,
                                        (unsigned) channels, 32, {}, 0));
            juce::AudioBuffer<float> buffer (channels, std::max (frames, 1));
            buffer.clear();
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, 0, value);
            if (frames > 0)
                writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        }
        return bytes;
    };
    juce::MemoryBlock garbage ("RIFF\x10\0\0\0WAVEjunk", 16);
    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
        const char* reason;
    };
    const Case cases[] = {
        { "empty", {}, "empty" },
        { "unreadable header", garbage, "Not a readable WAV or AIFF" },
        { "no samples", wav (1, 48000.0, 0, 0.0f), "no samples" },
        { "three channels", wav (3, 48000.0, 64, 1.0f), "3 channels" },
        { "over ten seconds", wav (1, 8000.0, 80001, 1.0f), "longer than 10 seconds" },
        { "NaN sample", wav (1, 48000.0, 64, std::numeric_limits<float>::quiet_NaN()), "not finite" },
        { "infinite sample", wav (2, 48000.0, 64, std::numeric_limits<float>::infinity()), "not finite" },
        { "silent", wav (1, 48000.0, 64, 0.0f), "silent" },
        { "truncated", [&] {
             auto bytes = wav (1, 48000.0, 4096, 1.0f); // the header still promises 4096 frames
             bytes.setSize (bytes.getSize() / 2);
             return bytes;
         }(),
          "truncated" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ImpulseResponse response;
        juce::String error;
        EXPECT_FALSE (quenmar_sound::decodeImpulseResponse (c.bytes.getData(), c.bytes.getSize(), response, error));
        EXPECT_TRUE (error.contains (c.reason)) << error;
    }
    // The edges that pass: ten seconds exactly, stereo.
    ImpulseResponse response;
    juce::String error;
    const auto tenSeconds = wav (2, 8000.0, 80000, 0.5f);
    ASSERT_TRUE (quenmar_sound::decodeImpulseResponse (tenSeconds.getData(), tenSeconds.getSize(), response, error))
        << error;
    EXPECT_EQ (response.samples.getNumChannels(), 2);
    EXPECT_EQ (response.samples.getNumSamples(), 80000);
    EXPECT_EQ (response.sampleRate, 8000.0);
}

TEST (ImpulseResponseFile, BuiltInCabinetsAreLevelledToTheSameBand)
{
    // Every built-in decodes at 48 kHz and is already level-matched: levelling it again
    // moves it by less than 0.1 dB, which also checks the levelling of user files.
    const auto names = quenmar_sound::cabinet::builtInNames();
    ASSERT_EQ (names.size(), 9);
    for (int i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE (names[i]);
        auto response = builtIn (i);
        EXPECT_EQ (response.sampleRate, 48000.0);
        EXPECT_LE (response.samples.getNumSamples(), 9600);
        juce::String error;
        const auto gainDb = quenmar_sound::levelImpulseResponse (response, error);
        ASSERT_TRUE (gainDb.has_value()) << error;
        EXPECT_NEAR (*gainDb, 0.0, 0.1);
    }
    ImpulseResponse none;
    EXPECT_FALSE (quenmar_sound::builtInImpulseResponse (9, none));
}

// A float file may hold integer-range samples (peak 32767) or values near the float limit:
// levelled, each plays exactly as the same response at a normal scale. Responses whose level
// cannot be set sanely (nothing in the band; all the energy far outside it) are refused.
TEST (ImpulseResponseFile, EveryScaleIsLevelledFullyAndUnmatchableLevelsAreRefused)
{
    juce::String error;
    auto reference = builtIn (3);
    ASSERT_TRUE (quenmar_sound::levelImpulseResponse (reference, error).has_value()) << error;
    const float peak = reference.samples.getMagnitude (0, reference.samples.getNumSamples());
    for (const double scale : { 32767.0 / peak, 3.0e38 / peak, 1.0e-6 })
    {
        SCOPED_TRACE (scale);
        auto scaled = reference;
        for (int ch = 0; ch < scaled.samples.getNumChannels(); ++ch)
            for (int i = 0; i < scaled.samples.getNumSamples(); ++i)
                scaled.samples.setSample (ch, i, (float) (scaled.samples.getSample (ch, i) * scale));
        const auto gainDb = quenmar_sound::levelImpulseResponse (scaled, error);
        ASSERT_TRUE (gainDb.has_value()) << error;
        EXPECT_NEAR (*gainDb, -20.0 * std::log10 (scale), 0.01);
        for (int ch = 0; ch < scaled.samples.getNumChannels(); ++ch)
            for (int i = 0; i < scaled.samples.getNumSamples(); ++i)
                ASSERT_NEAR (scaled.samples.getSample (ch, i), reference.samples.getSample (ch, i), 1.0e-5 * peak) << i;
    }

    const auto response = [] (std::vector<float> taps) {
        ImpulseResponse r;
        r.sampleRate = 48000.0;
        r.samples.setSize (1, (int) taps.size());
        for (size_t i = 0; i < taps.size(); ++i)
            r.samples.setSample (0, (int) i, taps[i]);
        return r;
    };
    struct Refused
    {
        const char* name;
        ImpulseResponse ir;
        const char* reason;
    };
    const Refused refused[] = {
        { "nothing in the band", response ({ 1.0e-13f }), "passes nothing between 200 Hz and 5 kHz" },
        { "a fourth difference", response ({ 1.0f, -4.0f, 6.0f, -4.0f, 1.0f }), "would peak above +24 dB" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.name);
        auto ir = c.ir;
        EXPECT_FALSE (quenmar_sound::levelImpulseResponse (ir, error).has_value());
        EXPECT_TRUE (error.contains (c.reason)) << error;
        EXPECT_EQ (ir.samples.getSample (0, 0), c.ir.samples.getSample (0, 0)) << "changed though refused";
    }
}

TEST (CabinetStage, TheLongestResponsePlaysWithoutAllocatingOnTheAudioThread)
{
    // 10 s of stereo response at 96 kHz: the convolution's largest transforms and its
    // longest delay lines, all run within the guarded blocks.
    if (! halvorn_test::ScopedNoAllocation::available())
        GTEST_SKIP() << "allocation counting unavailable in this build";
    ImpulseResponse longest;
    longest.sampleRate = 48000.0;
    longest.samples.setSize (2, 480000);
    const auto left = noise (480000, 1, 0.01), right = noise (480000, 2, 0.01);
    for (int i = 0; i < 480000; ++i)
    {
        longest.samples.setSample (0, i, (float) left[(size_t) i]);
        longest.samples.setSample (1, i, (float) right[(size_t) i]);
    }
    CabinetStage stage;
    stage.offer (longest);
    stage.prepare (96000.0, 64);
    auto x = noise (64, 3), y = x;
    halvorn_test::ScopedNoAllocation guard;
    double sum = 0.0;
    for (int block = 0; block < 1100; ++block) // 70,400 samples: past two hops of the last level
    {
        double* chans[2] = { x.data(), y.data() };
        stage.process (chans, 2, 64, true, 1.0f);
        sum += std::abs (x[0]) + std::abs (y[63]);
    }
    EXPECT_EQ (guard.allocations(), 0u);
    EXPECT_EQ (guard.frees(), 0u);
    EXPECT_EQ (guard.locks(), 0u);
    EXPECT_TRUE (std::isfinite (sum) && sum > 0.0);
}
