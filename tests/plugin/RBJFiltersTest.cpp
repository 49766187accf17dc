/*
 * Tests the chain's biquad filters and the vectorised stereo cascade kernel. RBJHighPass is
 * checked by measuring the gain of sines on double buffers, by its clamping of cutoff and rate,
 * and by whether split blocks give the same result. RBJBiquad is compared with JUCE's IIR filter
 * on JUCE-designed coefficients. The cascade kernel must match four RBJBiquad sections applied in
 * turn, bit for bit, at every instruction-set level up to the best the host supports, whatever the
 * call sizes.
 */
#include "chain/RBJFilters.h"

#include <kernels/filter_kernels.h>

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using quenmar_sound::RBJBiquad;
using quenmar_sound::RBJHighPass;

namespace
{
// Steady-state gain in dB of a sine at `hz` through the high-pass, measured on the output.
double measuredGainDb (RBJHighPass filter, double sampleRate, double hz)
{
    // Two seconds of signal, so the second half is past the filter's start-up transient.
    const int n = (int) (sampleRate * 2.0);
    std::vector<double> x ((size_t) n);
    for (int i = 0; i < n; ++i)
        x[(size_t) i] = std::sin (2.0 * M_PI * hz * i / sampleRate);
    // The filter is taken by value, so reset and processing never touch the caller's designed
    // copy.
    filter.reset();
    filter.process (x.data(), n);

    double sumSquares = 0.0;
    // Only the second half is measured, which keeps the transient out of the RMS.
    for (int i = n / 2; i < n; ++i)
        sumSquares += x[(size_t) i] * x[(size_t) i];
    const double rms = std::sqrt (sumSquares / (n - n / 2));
    // For a sine, RMS times sqrt 2 is its peak. The input has unit amplitude, so this is the gain:
    // an output peak of 0.7071 gives -3.01 dB.
    return 20.0 * std::log10 (rms * std::sqrt (2.0));
}
} // namespace

TEST (RBJHighPass, DefaultPassesSignalThrough)
{
    RBJHighPass filter;
    std::vector<double> x { 1.0, -0.5, 0.25, 0.0, 3.0 };
    const auto original = x;
    filter.process (x.data(), (int) x.size());
    EXPECT_EQ (x, original);
}

TEST (RBJHighPass, MagnitudeResponseOfTheTightSettings)
{
    struct Case
    {
        double sampleRate, cutoffHz, probeHz, expectedDb, toleranceDb;
    };
    const Case cases[] = {
        { 44100.0, 600.0, 600.0, -3.01, 0.05 },   // Butterworth: -3 dB at the cutoff
        { 44100.0, 600.0, 60.0, -40.0, 0.3 },     // 12 dB per octave below it
        { 44100.0, 600.0, 6000.0, 0.0, 0.05 },
        { 44100.0, 0.0, 40.0, 0.0, 0.01 },        // "tight" at 0: a 1 Hz high-pass
        { 48000.0, 0.3, 20.0, 0.0, 0.01 },        // below the 1 Hz floor
        { 96000.0, 300.0, 300.0, -3.01, 0.05 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sampleRate << " Hz, cutoff " << c.cutoffHz << ", probe " << c.probeHz);
        RBJHighPass filter;
        // A Q of 0.7071 makes this the Butterworth design the cases expect. At 60 Hz, a decade
        // below 600 Hz, 12 dB per octave comes to about 40 dB.
        filter.setParams (c.sampleRate, c.cutoffHz, 0.7071);
        EXPECT_NEAR (measuredGainDb (filter, c.sampleRate, c.probeHz), c.expectedDb, c.toleranceDb);
    }
}

TEST (RBJHighPass, DesignClampsCutoffAndIgnoresInvalidRates)
{
    RBJHighPass clamped, atLimit, floorDesign, oneHz;
    // 30000 Hz is above the limit of 0.45 times 44100, or 19845 Hz, so its coefficients must equal
    // the design at exactly that limit.
    clamped.setParams (44100.0, 30000.0, 0.7071);
    atLimit.setParams (44100.0, 0.45 * 44100.0, 0.7071);
    EXPECT_EQ (clamped.b0, atLimit.b0);
    EXPECT_EQ (clamped.a1, atLimit.a1);
    EXPECT_EQ (clamped.a2, atLimit.a2);

    // A cutoff of 0 is raised to the 1 Hz floor.
    floorDesign.setParams (48000.0, 0.0, 0.7071);
    oneHz.setParams (48000.0, 1.0, 0.7071);
    EXPECT_EQ (floorDesign.b1, oneHz.b1);
    EXPECT_EQ (floorDesign.a2, oneHz.a2);

    RBJHighPass untouched;
    // A zero or negative rate leaves the pass-through coefficients (b0 1, a1 0) in place instead
    // of designing from them.
    untouched.setParams (0.0, 600.0, 0.7071);
    untouched.setParams (-44100.0, 600.0, 0.7071);
    EXPECT_EQ (untouched.b0, 1.0);
    EXPECT_EQ (untouched.a1, 0.0);
}

TEST (RBJHighPass, SplitBlocksEqualOneBlockAndRedesignKeepsState)
{
    std::vector<double> signal (1000);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = std::sin (0.01 * (double) i) + 0.3 * std::sin (0.31 * (double) i);

    RBJHighPass whole;
    whole.setParams (48000.0, 250.0, 0.7071);
    auto reference = signal;
    whole.process (reference.data(), (int) reference.size());

    // Sizes 1, 7, 64 and 513 cover single samples, odd sizes and a final partial block; 1000
    // samples in 513-sample blocks end with a 487-sample one. Exact equality requires the state to
    // carry over between calls.
    for (int blockSize : { 1, 7, 64, 513 })
    {
        RBJHighPass split;
        split.setParams (48000.0, 250.0, 0.7071);
        std::vector<double> out;
        for (size_t start = 0; start < signal.size(); start += (size_t) blockSize)
        {
            const size_t n = std::min ((size_t) blockSize, signal.size() - start);
            std::vector<double> block (signal.begin() + (long) start, signal.begin() + (long) (start + n));
            split.process (block.data(), (int) n);
            split.process (block.data(), 0); // an empty block changes nothing
            out.insert (out.end(), block.begin(), block.end());
        }
        EXPECT_EQ (out, reference) << blockSize;
    }

    // Redesigning the coefficients must keep the running output state, so a parameter change
    // mid-stream doesn't restart the filter.
    const double y1Before = whole.y1;
    whole.setParams (48000.0, 500.0, 0.7071);
    EXPECT_EQ (whole.y1, y1Before);
}

TEST (RBJBiquad, NormalisesByA0AndMatchesJuceFilter)
{
    using Coeffs = juce::dsp::IIR::ArrayCoefficients<float>;
    // ArrayCoefficients hold b0, b1, b2, a0, a1, a2 in that order, with a0 not yet divided out,
    // which exercises the normalisation.
    const std::array<std::array<float, 6>, 3> designs = {
        Coeffs::makeLowShelf (48000.0, 500.0f, 0.7071f, 0.5f),
        Coeffs::makeHighShelf (44100.0, 2000.0f, 0.7071f, 2.0f),
        Coeffs::makePeakFilter (96000.0, 850.0f, 0.35f, 0.4f),
    };

    for (const auto& design : designs)
    {
        RBJBiquad ours;
        ours.setCoefficients (design);
        // Index 3 is a0: the stored coefficients must be the design divided by it.
        EXPECT_FLOAT_EQ (ours.b0, design[0] / design[3]);
        EXPECT_FLOAT_EQ (ours.a2, design[5] / design[3]);

        juce::dsp::IIR::Filter<float> reference (new juce::dsp::IIR::Coefficients<float> (design));
        for (int i = 0; i < 2000; ++i)
        {
            // An impulse at sample 100 on top of the sine excites the transient response as well
            // as the steady state.
            const float x = std::sin (0.013f * (float) i) + (i == 100 ? 1.0f : 0.0f);
            const float expected = reference.processSample (x);
            // The tolerance is relative to the expected magnitude, with a floor of 1e-5 near zero.
            ASSERT_NEAR (ours.process (x), expected, 1.0e-5f * (1.0f + std::abs (expected))) << i;
        }
    }
}

TEST (RBJBiquad, ZeroA0KeepsCoefficientsUnscaledAndDefaultPassesThrough)
{
    RBJBiquad pass;
    EXPECT_EQ (pass.process (0.75f), 0.75f);
    EXPECT_EQ (pass.process (-2.0f), -2.0f);

    RBJBiquad raw;
    raw.z1 = 0.5f;
    // With a0 at 0 no division happens, so b0, b2, a1 and a2 keep their raw values 2, 4, 5 and 6.
    raw.setCoefficients ({ 2.0f, 3.0f, 4.0f, 0.0f, 5.0f, 6.0f });
    EXPECT_EQ (raw.b0, 2.0f);
    EXPECT_EQ (raw.b2, 4.0f);
    EXPECT_EQ (raw.a1, 5.0f);
    EXPECT_EQ (raw.a2, 6.0f);
    // The pre-set z1 of 0.5 shows that setCoefficients leaves the filter state alone.
    EXPECT_EQ (raw.z1, 0.5f); // state untouched
}

TEST (StereoCascade, EqualsItsSectionsOneAfterAnotherAtEveryLevelHoweverTheStreamIsCut)
{
    // The tone section's shapes at extreme settings and a 20 Hz DC blocker, as the chain
    // designs them, with an output gain between the third and the fourth section.
    using Coefficients = juce::dsp::IIR::ArrayCoefficients<float>;
    const double rate = 44100.0;
    std::array<RBJBiquad, 4> designs;
    designs[0].setCoefficients (Coefficients::makeLowShelf (rate, 500.0f, 0.7071f, 0.5f));
    designs[1].setCoefficients (Coefficients::makeHighShelf (rate, 2000.0f, 0.7071f, 2.0f));
    designs[2].setCoefficients (Coefficients::makePeakFilter (rate, 850.0f, 4.0f, 3.9f));
    designs[3].setCoefficients (Coefficients::makeHighPass (rate, 20.0f));
    const float gain = 0.63f;

    std::mt19937 rng (3);
    std::uniform_real_distribution<double> dist (-1.0, 1.0);
    const int n = 6000;
    std::vector<double> left ((size_t) n), right ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        left[(size_t) i] = dist (rng);
        right[(size_t) i] = 0.5 * dist (rng);
    }

    for (bool stereo : { true, false })
    {
        // The reference: each channel through its four sections, sample by sample.
        std::vector<float> expected[2];
        for (int c = 0; c < 2; ++c)
        {
            // Each channel gets fresh copies of the sections, so the two channels' states don't
            // mix.
            auto sections = designs;
            // In mono the kernel is handed the left input for both channels, so both references
            // run the left signal.
            const auto& x = c == 0 || ! stereo ? left : right;
            for (int i = 0; i < n; ++i)
            {
                float y = (float) x[(size_t) i];
                for (size_t k = 0; k < 4; ++k)
                    y = sections[k].process (k == 3 ? y * gain : y);
                expected[c].push_back (y);
            }
        }

        // Each instruction-set level from 0 to the best supported is run, so every kernel variant
        // the host can execute is compared with the same reference.
        for (int level = 0; level <= (int) kernels::best_supported_isa(); ++level)
        {
            const auto isa = (kernels::Isa) level;
            SCOPED_TRACE (testing::Message() << (stereo ? "stereo, " : "mono, ") << kernels::isa_name (isa));
            kernels::StereoCascade cascade {};
            for (int k = 0; k < 4; ++k)
                for (int c = 0; c < 2; ++c)
                {
                    const auto& f = designs[(size_t) k];
                    // Lanes interleave channel within section: section k uses lanes 2k (left) and
                    // 2k+1 (right), so four sections fill lanes 0 to 7.
                    const int lane = 2 * k + c;
                    cascade.b0[lane] = f.b0;
                    cascade.b1[lane] = f.b1;
                    cascade.b2[lane] = f.b2;
                    cascade.a1[lane] = f.a1;
                    cascade.a2[lane] = f.a2;
                }
            std::vector<float> out[2] = { std::vector<float> ((size_t) n), std::vector<float> ((size_t) n) };
            const auto& kernels = kernels::filter_kernels (isa);
            // Calls of 1 to 700 samples, some shorter than the pipeline's depth.
            for (int done = 0, call = 0; done < n; ++call)
            {
                // Call 0 takes 1 sample, call 1 takes 42, call 2 takes 83. Call 3 takes 1 plus 123
                // mod 5, which is 4, so every third call is only 1 to 5 samples long.
                const int m = std::min (n - done, 1 + (call * 41) % 700 % (call % 3 == 0 ? 5 : 700));
                // In mono the right output pointer is null and the left input is passed twice. The
                // kernel's return value is expected to be true on each call.
                EXPECT_TRUE (kernels.stereo_cascade (cascade, left.data() + done, (stereo ? right : left).data() + done,
                                                     out[0].data() + done, stereo ? out[1].data() + done : nullptr, m,
                                                     gain));
                done += m;
            }
            // Exact float equality: every ISA path must round exactly like the scalar sections.
            EXPECT_EQ (out[0], expected[0]);
            if (stereo)
            {
                EXPECT_EQ (out[1], expected[1]);
            }
        }
    }
}
