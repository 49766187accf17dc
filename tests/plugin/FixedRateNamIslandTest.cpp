/*
 * Tests the island that runs a NAM model at a fixed internal rate, and the ResamplingNAM wrapper
 * built on it. Most tests prepare an island for a host rate and block size, then drive it through
 * runIsland with a probe model that scales its input. They check the reported latency, pass-band
 * and stop-band gain, impulse delay, and that split blocks give the same output as one call. They
 * also check that empty or null calls change nothing and that a non-finite model sample is
 * contained. The wrapper tests check which model metadata it forwards, how it sizes the inner
 * model's buffer, and that a null inner model leaves the output alone.
 */
#include "island/FixedRateNamIsland.h"
#include "island/IslandLinearResponse.h"
#include "island/ResamplingNAM.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using quenmar_sound::FixedRateNamIsland;

namespace
{
// A memoryless model that scales its input and records the largest block it was handed.
class ProbeModel : public nam::DSP
{
public:
    // Declared with one input and one output at 48 kHz; the default gain of 1 makes it an
    // identity, so island tests measure only the resampling path.
    explicit ProbeModel (double gain = 1.0) : nam::DSP (1, 1, 48000.0), gain (gain) {}

    void process (double** input, double** output, int numFrames) override
    {
        // Tracks the largest block seen across all calls, so a test can check the island never
        // hands the model more than its prepared size.
        largestBlock = std::max (largestBlock, numFrames);
        for (int i = 0; i < numFrames; ++i)
            output[0][i] = gain * input[0][i];
    }

    double gain;
    int largestBlock = 0;
};

// Feeds the signal in consecutive slices of blockSize, with a shorter last slice (1000 frames at
// 333 gives 333, 333, 333, 1). The output starts at -99, so any frame the island fails to write
// shows up as a mismatch.
std::vector<double> runIsland (FixedRateNamIsland& island, nam::DSP& model, std::vector<double> signal, int blockSize)
{
    std::vector<double> out (signal.size(), -99.0);
    for (size_t start = 0; start < signal.size(); start += (size_t) blockSize)
    {
        const int n = (int) std::min ((size_t) blockSize, signal.size() - start);
        island.process (model, signal.data() + start, out.data() + start, n);
    }
    return out;
}

// Sample i is amplitude·sin(2π·hz·i/rate), so every sine starts at phase zero on frame 0.
std::vector<double> sine (double hz, double rate, size_t frames, double amplitude = 0.5)
{
    std::vector<double> x (frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = amplitude * std::sin (2.0 * M_PI * hz * (double) i / rate);
    return x;
}

// Skipping the first `from` samples keeps onset transients out of steady-state readings; `from`
// must be less than the size, or the division is by zero.
double rms (const std::vector<double>& x, size_t from)
{
    double sum = 0.0;
    for (size_t i = from; i < x.size(); ++i)
        sum += x[i] * x[i];
    return std::sqrt (sum / (double) (x.size() - from));
}

// A tie keeps the earlier index, because only a strictly larger magnitude replaces best.
size_t peakIndex (const std::vector<double>& x)
{
    size_t best = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (std::abs (x[i]) > std::abs (x[best]))
            best = i;
    return best;
}
} // namespace

TEST (FixedRateNamIsland, LatencyDependsOnlyOnTheHostRate)
{
    struct Case
    {
        double rate;
        int latency;
        bool active;
    };
    // 48000.4 Hz is treated like 48 kHz, and rate 0 is also inactive. Each latency is checked at
    // blocks 1, 512 and 4096 to show it does not depend on block size.
    const Case cases[] = { { 48000.0, 0, false }, { 48000.4, 0, false }, { 0.0, 0, false }, { 44100.0, 19, true },
                           { 88200.0, 39, true }, { 96000.0, 42, true } };
    for (const auto& c : cases)
    {
        for (int block : { 1, 512, 4096 })
        {
            FixedRateNamIsland island;
            island.prepare (c.rate, block);
            EXPECT_EQ (island.getLatencySamples(), c.latency) << c.rate << " Hz, block " << block;
            EXPECT_EQ (island.isActive(), c.active) << c.rate;
        }
    }
}

TEST (FixedRateNamIsland, At48kHzBlocksGoStraightToTheModel)
{
    FixedRateNamIsland island;
    island.prepare (48000.0, 100);
    ProbeModel model (0.5);
    const auto x = sine (440.0, 48000.0, 1000);
    // Host blocks of 333 exceed the prepared maximum of 100, so the island must split them;
    // largestBlock then shows the pieces are capped at 100.
    const auto out = runIsland (island, model, x, 333);
    // Exact equality: on the inactive path the output must be the model's gain alone, with no
    // filtering or rounding.
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ (out[i], 0.5 * x[i]) << i;
    EXPECT_EQ (model.largestBlock, 100); // pieces of at most maxBlock
}

TEST (FixedRateNamIsland, ImpulseArrivesAfterTheReportedLatency)
{
    for (double rate : { 44100.0, 96000.0, 88200.0, 32000.0 })
    {
        SCOPED_TRACE (rate);
        FixedRateNamIsland island;
        island.prepare (rate, 256);
        ProbeModel identity;
        std::vector<double> x (4096, 0.0);
        const size_t impulseAt = 1000;
        x[impulseAt] = 1.0;
        const auto out = runIsland (island, identity, x, 256);
        // Delay is the output peak's position minus the impulse's position. 32000 Hz is a rate the
        // latency test does not list, and the 2-sample tolerance accepts a peak near, not exactly
        // at, the reported latency.
        const double delay = (double) peakIndex (out) - (double) impulseAt;
        EXPECT_NEAR (delay, island.getLatencySamples(), 2.0);
    }
}

TEST (FixedRateNamIsland, PassesTheGuitarBandAndRejectsUltrasonicContentAt96kHz)
{
    struct Case
    {
        double hz, minDb, maxDb;
    };
    // Two fourth-order Butterworth low-passes at 21.5 kHz (on the way in and out) plus the
    // interpolator: the rejection grows steeply above the model band's edge.
    for (const auto& c : { Case { 1000.0, -0.2, 0.2 }, Case { 10000.0, -0.5, 0.2 }, Case { 30000.0, -200.0, -20.0 },
                           Case { 35000.0, -200.0, -30.0 }, Case { 40000.0, -200.0, -40.0 },
                           Case { 45000.0, -200.0, -60.0 } })
    {
        FixedRateNamIsland island;
        island.prepare (96000.0, 512);
        ProbeModel identity;
        const auto x = sine (c.hz, 96000.0, 96000);
        const auto out = runIsland (island, identity, x, 512);
        // Comparing RMS only from sample 48000 (half a second at 96 kHz) keeps the filters' onset
        // out of the gain.
        const double gainDb = 20.0 * std::log10 (rms (out, 48000) / rms (x, 48000));
        EXPECT_GT (gainDb, c.minDb) << c.hz;
        EXPECT_LT (gainDb, c.maxDb) << c.hz;
    }
}

TEST (FixedRateNamIsland, PassesTheGuitarBandAt44kHzWithOddBlocks)
{
    // Up to the 48 kHz model rate and back, through the anti-alias low-pass at the model
    // rate; odd block sizes leave its sample pairs open across blocks.
    struct Case
    {
        double hz, minDb, maxDb;
    };
    for (const auto& c : { Case { 100.0, -0.1, 0.1 }, Case { 1000.0, -0.2, 0.2 }, Case { 10000.0, -0.5, 0.2 } })
        for (int block : { 512, 77 })
        {
            FixedRateNamIsland island;
            island.prepare (44100.0, 512);
            ProbeModel identity;
            const auto x = sine (c.hz, 44100.0, 44100);
            const auto out = runIsland (island, identity, x, block);
            // Same steady-state window here: from sample 22050, half a second at 44.1 kHz. Block
            // 77 is odd and does not divide 512.
            const double gainDb = 20.0 * std::log10 (rms (out, 22050) / rms (x, 22050));
            EXPECT_GT (gainDb, c.minDb) << c.hz << " Hz, block " << block;
            EXPECT_LT (gainDb, c.maxDb) << c.hz << " Hz, block " << block;
        }
}

TEST (FixedRateNamIsland, SplitBlocksEqualOneBlockAndModelBlocksStayWithinItsSize)
{
    for (double rate : { 44100.0, 96000.0, 22050.0, 192000.0 })
    {
        const auto x = sine (523.0, rate, 20000, 0.7);
        FixedRateNamIsland reference;
        reference.prepare (rate, 512);
        ProbeModel referenceModel;
        // The reference takes all 20000 frames in one call, far above the prepared 512, so it
        // relies on the island's own splitting.
        const auto expected = runIsland (reference, referenceModel, x, (int) x.size());

        for (int block : { 1, 7, 64, 500, 512 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, block " << block);
            FixedRateNamIsland island;
            island.prepare (rate, 512);
            ProbeModel model;
            // ceil(512·48000/rate) gives 558 at 44.1 kHz, 256 at 96 kHz, 1115 at 22.05 kHz and 128
            // at 192 kHz.
            model.SetMaxBufferSize ((int) std::ceil (512 * 48000.0 / rate)); // as ResamplingNAM sizes it
            // Bit-exact equality: no block size from 1 to 512 may change a single output sample.
            EXPECT_EQ (runIsland (island, model, x, block), expected);

            // The model never gets more frames than it was prepared for.
            EXPECT_LE (model.largestBlock, model.GetMaxBufferSize());
        }
    }
}

TEST (FixedRateNamIsland, EmptyBlocksAndNullPointersChangeNothing)
{
    FixedRateNamIsland touched, fresh;
    touched.prepare (44100.0, 256);
    fresh.prepare (44100.0, 256);
    ProbeModel a, b;

    double sample = 0.25, out = -1.0;
    // A zero count, a null input and a null output are each a no-op: out keeps -1 and the model is
    // never called.
    touched.process (a, &sample, &out, 0);
    touched.process (a, nullptr, &out, 1);
    touched.process (a, &sample, nullptr, 1);
    EXPECT_EQ (out, -1.0);
    EXPECT_EQ (a.largestBlock, 0);

    const auto x = sine (300.0, 44100.0, 3000);
    // Comparing with a fresh island shows those no-op calls left no state behind.
    EXPECT_EQ (runIsland (touched, a, x, 256), runIsland (fresh, b, x, 256));
}

TEST (FixedRateNamIsland, ANonFiniteModelOutputCostsAtMostTwoBlocks)
{
    // The model answers its 3000th sample with NaN (or infinity) and is well behaved
    // otherwise; the island must not carry the value into its filters or FIFOs.
    class OneBadSample : public nam::DSP
    {
    public:
        explicit OneBadSample (double bad) : nam::DSP (1, 1, 48000.0), bad (bad) {}
        void process (double** input, double** output, int numFrames) override
        {
            // count carries across calls, so the bad value lands on the 3000th model frame
            // overall, whatever the block sizes.
            for (int i = 0; i < numFrames; ++i, ++count)
                output[0][i] = count == 3000 ? bad : input[0][i];
        }

    private:
        double bad;
        long count = 0;
    };

    constexpr int block = 256;
    for (double rate : { 22050.0, 44100.0, 48000.0, 96000.0 })
    {
        for (double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, " << bad);
            FixedRateNamIsland island;
            island.prepare (rate, block);
            OneBadSample model (bad);
            // With a period of rate/64, a 256-sample block holds exactly four periods, so each
            // block's RMS is 0.5/√2 ≈ 0.354.
            const auto x = sine (rate / 64.0, rate, (size_t) block * 60); // four periods per block
            const auto out = runIsland (island, model, x, block);

            // The bad sample reaches the model near host sample 3000 · rate / 48 kHz.
            const int badBlock = (int) (3000.0 * rate / 48000.0) / block;
            // Every output sample must be finite, including those in the blocks around the bad
            // one.
            for (double v : out)
                ASSERT_TRUE (std::isfinite (v));
            for (int b = badBlock + 3; b < 60; ++b)
            {
                const std::vector<double> piece (out.begin() + b * block, out.begin() + (b + 1) * block);
                ASSERT_NEAR (rms (piece, 0), 0.5 / std::sqrt (2.0), 0.02) << "block " << b;
            }
        }
    }
}

TEST (ResamplingNAM, WrapsTheInnerModelAtTheHostRate)
{
    auto inner = std::make_unique<ProbeModel> (2.0);
    inner->SetLoudness (-14.5);
    inner->SetOutputLevel (12.0);
    ResamplingNAM wrapped (std::move (inner), 44100.0);

    EXPECT_EQ (wrapped.getLatency(), 19);
    EXPECT_EQ (wrapped.getEncapsulatedSampleRate(), 48000.0);
    EXPECT_EQ (wrapped.GetExpectedSampleRate(), 44100.0);
    EXPECT_TRUE (wrapped.HasLoudness());
    EXPECT_EQ (wrapped.GetLoudness(), -14.5);
    EXPECT_FALSE (wrapped.HasInputLevel());
    EXPECT_EQ (wrapped.GetOutputLevel(), 12.0);
    // The inner buffer is sized for 2048 host frames after construction: ceil(2048·48000/44100) =
    // 2230.
    EXPECT_EQ (wrapped.getInnerModel()->GetMaxBufferSize(), (int) std::ceil (2048 * 48000.0 / 44100.0));
    EXPECT_FALSE (wrapped.getInnerModel()->GetPrewarmOnReset());

    wrapped.Reset (96000.0, 300);
    EXPECT_EQ (wrapped.getLatency(), 42);
    // 300 host frames at 96 kHz are 300·48000/96000 = 150 model frames.
    EXPECT_EQ (wrapped.getInnerModel()->GetMaxBufferSize(), 150);

    wrapped.Reset (0.0, 0); // nonsense from a host: 48 kHz, one-sample blocks
    EXPECT_EQ (wrapped.getLatency(), 0);
    EXPECT_EQ (wrapped.GetExpectedSampleRate(), 48000.0);
    double in = 0.25, out = 0.0;
    // At 48 kHz the wrapper passes straight through, so gain 2 turns 0.25 into exactly 0.5 with no
    // latency.
    wrapped.process (&in, &out, 1);
    EXPECT_EQ (out, 0.5);
}

TEST (ResamplingNAM, WithoutInnerModelLeavesTheOutputAlone)
{
    // With no inner model, both process and prewarm must leave the output buffer at its prior
    // 0.125.
    ResamplingNAM empty (nullptr, 44100.0);
    std::vector<double> in (64, 0.5), out (64, 0.125);
    double* inPtr[] = { in.data() };
    double* outPtr[] = { out.data() };
    empty.process (inPtr, outPtr, 64);
    empty.prewarm();
    EXPECT_EQ (out, std::vector<double> (64, 0.125));
}

TEST (FixedRateNamIsland, AModelRunsAtItsOwnRate)
{
    // A model declared at 44.1 kHz: in a 44.1 kHz host the island steps aside (no latency);
    // in 48 and 96 kHz hosts the model sees 44.1 kHz worth of frames per second of audio
    // and a tone comes through at its level.
    struct Case
    {
        double hostRate;
        bool active;
    };
    for (const auto& c : { Case { 44100.0, false }, Case { 48000.0, true }, Case { 96000.0, true } })
    {
        SCOPED_TRACE (c.hostRate);
        auto inner = std::make_unique<ProbeModel>();
        auto* probe = inner.get();
        // The third argument declares the model's own rate, which replaces the 48 kHz default as
        // the encapsulated rate.
        ResamplingNAM wrapped (std::move (inner), c.hostRate, 44100.0);
        EXPECT_EQ (wrapped.getEncapsulatedSampleRate(), 44100.0);
        EXPECT_EQ (wrapped.getIsland().isActive(), c.active);
        EXPECT_EQ (wrapped.getLatency() == 0, ! c.active);
        EXPECT_EQ (probe->GetExternalSampleRate(), 44100.0);

        long modelFrames = 0;
        // Counts the frames the island hands to the model, then defers to the base class's
        // process.
        struct Counting : nam::DSP
        {
            Counting (long& frames) : nam::DSP (1, 1, 44100.0), frames (frames) {}
            void process (double** in, double** out, int n) override
            {
                frames += n;
                nam::DSP::process (in, out, n);
            }
            long& frames;
        } counting (modelFrames);

        auto x = sine (1000.0, c.hostRate, (size_t) c.hostRate);
        std::vector<double> out (x.size());
        for (size_t start = 0; start < x.size(); start += 512)
        {
            const int n = (int) std::min<size_t> (512, x.size() - start);
            wrapped.getIsland().process (counting, x.data() + start, out.data() + start, n);
        }
        // About one second of model frames should arrive, within 600 frames of the 44100 expected.
        EXPECT_NEAR ((double) modelFrames, 44100.0, 600.0); // one second of audio, minus what is still in flight
        EXPECT_NEAR (rms (out, out.size() / 2) / rms (x, x.size() / 2), 1.0, 0.01);
    }
}
