#include "conditioning/noise_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

using dsp::noise_gate::Gain;
using dsp::noise_gate::Trigger;
using dsp::noise_gate::TriggerSettings;

namespace
{
constexpr double sampleRate = 48000.0;

// The settings the plug-in runs the gate with.
TriggerSettings pluginSettings (double thresholdDb)
{
    TriggerSettings s;
    s.timeConstant = 0.01;
    s.thresholdDb = thresholdDb;
    s.ratio = 0.1;
    s.openTime = 0.005;
    s.holdTime = 0.01;
    s.closeTime = 0.05;
    return s;
}

// A trigger wired to a gain, run in place over a multichannel signal as the plug-in does.
struct Gate
{
    Trigger trigger;
    Gain gain;
    bool readInPlace = false;

    explicit Gate (const TriggerSettings& settings, double rate = sampleRate)
    {
        trigger.SetSettings (settings);
        trigger.SetSampleRate (rate);
        trigger.AddListener (&gain);
    }

    // Processes `signal` ([channel][frame]) in blocks of `blockSize`; returns the output and
    // appends the reduction of every frame to `reductions`.
    std::vector<std::vector<double>> run (std::vector<std::vector<double>> signal, size_t blockSize,
                                          std::vector<std::vector<double>>* reductions = nullptr)
    {
        const size_t channels = signal.size();
        const size_t frames = signal.front().size();
        std::vector<std::vector<double>> out (channels, std::vector<double> (frames));
        if (reductions != nullptr)
            reductions->assign (channels, {});

        for (size_t start = 0; start < frames; start += blockSize)
        {
            const size_t n = std::min (blockSize, frames - start);
            std::vector<double*> pointers (channels);
            for (size_t c = 0; c < channels; ++c)
                pointers[c] = signal[c].data() + start;

            double** gained = nullptr;
            if (readInPlace)
            {
                // The plug-in's path: the gain reads the trigger's matrix, nothing is copied.
                trigger.Analyse (pointers.data(), channels, n);
                gained = gain.Process (trigger.GetReductionDb(), pointers.data(), channels, n);
            }
            else
            {
                trigger.Process (pointers.data(), channels, n);
                gained = gain.Process (pointers.data(), channels, n);
            }
            for (size_t c = 0; c < channels; ++c)
            {
                std::copy (gained[c], gained[c] + n, out[c].begin() + (long) start);
                if (reductions != nullptr)
                {
                    const auto& row = trigger.GetReductionDb()[c];
                    (*reductions)[c].insert ((*reductions)[c].end(), row.begin(), row.begin() + (long) n);
                }
            }
        }
        return out;
    }
};

std::vector<double> sine (size_t frames, double amplitude, double hz = 220.0)
{
    std::vector<double> x (frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = amplitude * std::sin (2.0 * M_PI * hz * (double) i / sampleRate);
    return x;
}

size_t ms (double milliseconds) { return (size_t) std::lround (milliseconds * sampleRate / 1000.0); }
} // namespace

TEST (NoiseGate, MaximumReductionFollowsThresholdAndRatio)
{
    struct Case
    {
        double thresholdDb, ratio, expectedDb;
    };
    const Case cases[] = { { -70.0, 0.1, -250.0 }, { -100.0, 0.1, -40.0 }, { -60.0, 1.5, -5400.0 },
                           { -120.0, 0.1, 0.0 }, { -130.0, 0.1, 0.0 } };
    for (const auto& c : cases)
    {
        TriggerSettings s = pluginSettings (c.thresholdDb);
        s.ratio = c.ratio;
        Trigger t;
        t.SetSettings (s);
        EXPECT_DOUBLE_EQ (t.GetMaxReductionDb(), c.expectedDb) << c.thresholdDb;
    }
}

TEST (NoiseGate, SilenceStaysAtFullReduction)
{
    struct Case
    {
        double thresholdDb, expectedFactor;
    };
    // -70 dB: -250 dB of power reduction, a factor of 1e-25; -100 dB: -40 dB, 1e-4.
    for (const auto& c : { Case { -70.0, 1.0e-25 }, Case { -100.0, 1.0e-4 } })
    {
        Gate gate (pluginSettings (c.thresholdDb));
        // A signal far below either threshold (-160 dB) stands in for silence with a
        // measurable product.
        std::vector<std::vector<double>> reductions;
        const auto out = gate.run ({ std::vector<double> (ms (100), 1.0e-8) }, 256, &reductions);
        for (size_t i = 0; i < out[0].size(); ++i)
        {
            ASSERT_DOUBLE_EQ (reductions[0][i], gate.trigger.GetMaxReductionDb()) << i;
            ASSERT_NEAR (out[0][i], 1.0e-8 * c.expectedFactor, 1.0e-8 * c.expectedFactor * 1.0e-9) << i;
        }
    }
}

// A note after digital silence (a DI track's edited regions): the gate opens within half a
// millisecond of the onset, with an attack of under a millisecond and no step, so the note
// keeps its pick attack and its energy; then it passes the signal unchanged.
TEST (NoiseGate, FromSilenceANoteOpensAtOnceWithASmoothAttack)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const double burstMs : { 15.0, 300.0 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string (burstMs) + " ms");
            const auto samples = [rate] (double milliseconds) { return (size_t) std::lround (milliseconds * rate / 1000.0); };
            const size_t onset = samples (20.0), length = samples (burstMs);
            std::vector<double> x (onset + length + samples (20.0), 0.0);
            for (size_t i = 0; i < length; ++i)
                x[onset + i] = 0.1 * std::sin (2.0 * M_PI * 440.0 * (double) i / rate); // -20 dBFS
            Gate gate (pluginSettings (-70.0), rate);
            std::vector<std::vector<double>> reductions;
            const auto out = gate.run ({ x }, 128, &reductions);

            // The gain (10^(reduction / 10)) at least half way up 0.5 ms after the onset.
            EXPECT_GT (reductions[0][onset + samples (0.5)], 10.0 * std::log10 (0.5)) << "not open 0.5 ms after the onset";
            EXPECT_EQ (reductions[0][onset + samples (1.0)], 0.0) << "not fully open 1 ms after the onset";
            double gatedEnergy = 0.0, dryEnergy = 0.0, gatedStep = 0.0, dryStep = 0.0;
            for (size_t i = onset; i < onset + length; ++i)
            {
                gatedEnergy += out[0][i] * out[0][i];
                dryEnergy += x[i] * x[i];
                gatedStep = std::max (gatedStep, std::abs (out[0][i] - out[0][i - 1]));
                dryStep = std::max (dryStep, std::abs (x[i] - x[i - 1]));
            }
            EXPECT_NEAR (10.0 * std::log10 (gatedEnergy / dryEnergy), 0.0, 0.2);
            EXPECT_LE (gatedStep, 1.5 * dryStep);
            for (size_t i = onset + samples (2.0); i < onset + length; ++i)
                ASSERT_EQ (out[0][i], x[i]) << i;
        }
    }
}

// Over a noise floor (here -80 dB, 10 dB under the threshold) the gate is only partly
// closed, and it opens no faster than its own slope, as before: the full range over the
// open time.
TEST (NoiseGate, AboveANoiseFloorTheOpeningKeepsItsSlope)
{
    Gate gate (pluginSettings (-70.0));
    const size_t onset = ms (200);
    std::vector<double> x (onset + ms (50));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i < onset ? 1.0e-4 : 0.1 * std::sin (2.0 * M_PI * 440.0 * (double) (i - onset + 1) / sampleRate);
    std::vector<std::vector<double>> reductions;
    gate.run ({ x }, 128, &reductions);
    const auto& r = reductions[0];

    const double slope = -gate.trigger.GetMaxReductionDb() / (0.005 * sampleRate); // dB per sample
    ASSERT_NEAR (r[onset - 1], -10.0, 0.01); // -0.1 * (-80 - -70)^2
    double steepest = 0.0;
    for (size_t i = onset; i < onset + ms (2); ++i)
        steepest = std::max (steepest, r[i] - r[i - 1]);
    EXPECT_LE (steepest, slope + 1.0e-9) << "opened faster than its slope";
    EXPECT_EQ (r[onset + ms (1)], 0.0);
}

TEST (NoiseGate, HoldsOpenForTheHoldTimeAfterTheLevelDrops)
{
    // A near-instant level detector and a DC input make the level exact, so the moment the
    // level crosses the threshold is known to the sample.
    TriggerSettings s = pluginSettings (-70.0);
    s.timeConstant = 1.0e-7;
    Gate gate (s);

    const size_t loudFrames = ms (50);
    std::vector<double> x (loudFrames, 0.1);           // -20 dB
    x.resize (loudFrames + ms (40), 1.0e-5);           // -100 dB

    std::vector<std::vector<double>> reductions;
    gate.run ({ x }, 64, &reductions);

    size_t firstClosing = 0;
    for (size_t i = loudFrames; i < x.size() && firstClosing == 0; ++i)
        if (reductions[0][i] < 0.0)
            firstClosing = i;

    ASSERT_GT (firstClosing, 0u);
    const size_t holdFrames = ms (10);
    EXPECT_NEAR ((double) (firstClosing - loudFrames), (double) holdFrames, 1.0);
    // Closing never goes faster than full range in the close time.
    const double maxStep = 250.0 / (0.05 * sampleRate);
    for (size_t i = firstClosing; i < x.size(); ++i)
        ASSERT_GE (reductions[0][i] - reductions[0][i - 1], -maxStep - 1.0e-9) << i;
}

TEST (NoiseGate, AShortNoteOpensFullyAndGetsItsHold)
{
    // A 15 ms note at -20 dBFS between silences, at the plug-in's settings: the gate must
    // count as open a few milliseconds after the onset, long before the note ends, so the
    // note's release is held for the hold time rather than cut.
    Gate gate (pluginSettings (-70.0));
    const size_t onset = ms (20), noteFrames = ms (15);
    std::vector<double> x (onset, 0.0);
    const auto note = sine (noteFrames, 0.1);
    x.insert (x.end(), note.begin(), note.end());
    x.resize (onset + noteFrames + ms (300), 0.0);

    std::vector<std::vector<double>> reductions;
    gate.run ({ x }, 64, &reductions);

    size_t opened = 0;
    for (size_t i = onset; i < x.size() && opened == 0; ++i)
        if (reductions[0][i] == 0.0)
            opened = i;
    ASSERT_GT (opened, 0u) << "never fully open";
    EXPECT_LT (opened - onset, ms (8)) << "open only " << (double) (opened - onset) / sampleRate * 1000.0 << " ms in";

    // Once open it stays open through the note and then for at least the hold time after
    // the level detector falls below the threshold.
    size_t firstClosing = 0;
    for (size_t i = opened; i < x.size() && firstClosing == 0; ++i)
        if (reductions[0][i] < 0.0)
            firstClosing = i;
    ASSERT_GT (firstClosing, onset + noteFrames);
    EXPECT_GT (firstClosing - (onset + noteFrames), ms (10));
}

TEST (NoiseGate, SplitBlocksEqualOneBlockAndTheInPlacePathEqualsTheListener)
{
    std::vector<double> left (ms (30), 0.0), right;
    const auto burst = sine (ms (40), 0.3, 330.0);
    left.insert (left.end(), burst.begin(), burst.end());
    left.resize (left.size() + ms (60), 1.0e-6);
    right = left;
    for (auto& v : right)
        v *= 0.5;

    std::vector<std::vector<double>> referenceReductions;
    const auto reference = Gate (pluginSettings (-60.0)).run ({ left, right }, left.size(), &referenceReductions);

    for (bool inPlace : { false, true })
        for (size_t blockSize : { 1, 7, 64, 513 })
        {
            SCOPED_TRACE (testing::Message() << blockSize << (inPlace ? ", matrix read in place" : ""));
            std::vector<std::vector<double>> reductions;
            Gate gate (pluginSettings (-60.0));
            gate.readInPlace = inPlace;
            const auto out = gate.run ({ left, right }, blockSize, &reductions);
            EXPECT_EQ (out, reference);
            EXPECT_EQ (reductions, referenceReductions);
        }
}

// Channels run interleaved inside a block (in pairs); each must still see only its own
// signal: three channels at once, with the loud one in the middle, equal each run alone.
TEST (NoiseGate, EachChannelIsGatedOnItsOwnSignal)
{
    std::vector<double> quiet (ms (120), 1.0e-6), loud = quiet, late = quiet;
    const auto burst = sine (ms (40), 0.3, 330.0);
    std::copy (burst.begin(), burst.end(), loud.begin() + (long) ms (10));
    std::copy (burst.begin(), burst.end(), late.begin() + (long) ms (70));

    std::vector<std::vector<double>> together;
    Gate (pluginSettings (-60.0)).run ({ quiet, loud, late }, 256, &together);
    const std::vector<std::vector<double>> signals { quiet, loud, late };
    for (size_t c = 0; c < signals.size(); ++c)
    {
        SCOPED_TRACE (c);
        std::vector<std::vector<double>> alone;
        Gate (pluginSettings (-60.0)).run ({ signals[c] }, 256, &alone);
        EXPECT_EQ (together[c], alone[0]);
    }
    EXPECT_NE (together[0], together[1]);
}

TEST (NoiseGate, ChannelCountChangeRestartsClosedButFrameCountChangeKeepsState)
{
    Gate gate (pluginSettings (-70.0));
    gate.run ({ sine (ms (50), 0.5), sine (ms (50), 0.5) }, 512);
    ASSERT_EQ (gate.trigger.GetState (0), Trigger::State::OpenHold);

    // A different block size keeps the open state.
    std::vector<std::vector<double>> reductions;
    gate.run ({ sine (64, 0.5), sine (64, 0.5) }, 64, &reductions);
    EXPECT_EQ (reductions[0].front(), 0.0);

    // One channel instead of two: closed again, starting from full reduction.
    gate.run ({ sine (64, 0.5) }, 64, &reductions);
    EXPECT_LT (reductions[0].front(), -240.0);
}

TEST (NoiseGate, GainRefusesAMatrixOfTheWrongShape)
{
    struct Case
    {
        std::vector<std::vector<double>> matrix;
        size_t channels, frames;
        std::string message;
    };
    const std::vector<Case> cases = {
        { { { 0.0, 0.0 } }, 2, 2, "Gain module expected to operate on 1channels, but 2 were provided." },
        { {}, 0, 3, "No channels expected by gain module, yet 3 were provided?" },
        { { { 0.0, 0.0 } }, 1, 3, "Gain module expected to operate on 2frames, but 3 were provided." },
    };

    for (const auto& c : cases)
    {
        Gain gain;
        gain.SetGainReductionDB (c.matrix);
        std::vector<std::vector<double>> signal (c.channels, std::vector<double> (c.frames, 1.0));
        std::vector<double*> pointers;
        for (auto& ch : signal)
            pointers.push_back (ch.data());
        try
        {
            gain.Process (pointers.data(), c.channels, c.frames);
            ADD_FAILURE() << "no exception for: " << c.message;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), c.message);
        }
    }
}

TEST (NoiseGate, EmptyBlockHasNoOutputBuffers)
{
    Trigger trigger;
    trigger.SetSettings (pluginSettings (-70.0));
    trigger.SetSampleRate (sampleRate);
    double sample = 0.0;
    double* pointers[] = { &sample };
    try
    {
        trigger.Process (pointers, 1, 0);
        FAIL() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (std::string (e.what()), "Output buffer not allocated!");
    }
}
