#include "conditioning/fourier_tables.h"
#include "conditioning/partitioned_convolution.h"

#include "../nam/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

namespace
{
// Decaying noise; with a sparsity above 1, only every sparsity-th tap is non-zero (so that a
// direct reference for very long responses stays cheap).
std::vector<float> decayingNoise (int length, unsigned seed, int sparsity = 1)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> normal (0.0f, 0.3f);
    std::vector<float> h ((size_t) length);
    for (int i = 0; i < length; ++i)
        h[(size_t) i] = i % sparsity == 0 ? normal (rng) * std::exp (-3.0f * (float) i / (float) length) : 0.0f;
    return h;
}

std::vector<float> noise (size_t n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (rng);
    return x;
}

double directAt (const std::vector<float>& h, int sparsity, const std::vector<float>& x, size_t i)
{
    double sum = 0.0;
    for (size_t k = 0; k < h.size() && k <= i; k += (size_t) sparsity)
        sum += (double) h[k] * (double) x[i - k];
    return sum;
}

// Feeds x in calls whose sizes cycle through `calls` (0 included), in place or not.
std::vector<float> convolve (dsp::PartitionedConvolution& c, const std::vector<float>& x, const std::vector<int>& calls,
                             bool inPlace)
{
    std::vector<float> y (x.size(), 0.0f), copy = x;
    size_t at = 0;
    for (size_t call = 0; at < x.size(); ++call)
    {
        const int n = (int) std::min ((size_t) calls[call % calls.size()], x.size() - at);
        if (inPlace)
        {
            c.Process (copy.data() + at, copy.data() + at, n);
            std::copy (copy.begin() + (long) at, copy.begin() + (long) at + n, y.begin() + (long) at);
        }
        else
            c.Process (x.data() + at, y.data() + at, n);
        at += (size_t) n;
    }
    return y;
}
} // namespace

TEST (PartitionedConvolution, EqualsADirectConvolutionAtEveryLevelAndCallPattern)
{
    // With typical calls of 128 samples and more, pieces of half a hop or more go through
    // the transformed head and shorter ones through the direct one; the calls below switch
    // between them at every point of a hop.
    struct Case
    {
        int length, typicalCall;
        std::vector<int> calls;
        bool inPlace;
        size_t minLevels;
        int sparsity;
    };
    const Case cases[] = {
        { 1, 128, { 128 }, false, 0, 1 },                         // a single tap: a gain, the head alone
        { 100, 64, { 1, 64, 3 }, false, 0, 1 },                   // the head alone, not whole vectors of taps
        { 300, 128, { 128 }, false, 1, 1 },                       // one level, its last partition partial
        { 2000, 64, { 64, 3 }, false, 1, 1 },                     // the shortest transforms
        { 9600, 128, { 128 }, true, 2, 1 },                       // 200 ms at 48 kHz, the host's block
        { 9600, 128, { 1, 0, 37, 128, 300, 5 }, false, 2, 1 },    // odd calls, some longer than a hop
        { 9600, 128, { 128, 127, 1, 64, 63, 200 }, true, 2, 1 },  // both heads at every offset
        { 9600, 4096, { 1 }, false, 2, 1 },                       // a large block announced, single samples fed
        { 9600, 64, { 4096 }, true, 2, 1 },                       // calls across many hops of every level
        { 480001, 128, { 128, 17, 200, 128 }, true, 3, 13 },      // 10 s: many levels, the last one partial
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "length " << c.length << ", typical call " << c.typicalCall
                                         << ", first call " << c.calls[0]);
        const auto h = decayingNoise (c.length, 7, c.sparsity);
        const auto x = noise ((size_t) c.length + 3000, 11);
        dsp::PartitionedConvolution conv;
        conv.Prepare (h.data(), c.length, c.typicalCall);
        const auto hops = conv.LevelHops();
        EXPECT_GE (hops.size(), c.minLevels);
        const auto y = convolve (conv, x, c.calls, c.inPlace);

        // Every output for short responses; for the long one every 97th plus the first
        // outputs and a stretch around each level's first tap (twice its hop), where its
        // contribution starts.
        const auto nearALevelStart = [&] (size_t i) {
            for (int hop : hops)
                if (i + 100 >= (size_t) (2 * hop) && i < (size_t) (2 * hop + 100))
                    return true;
            return false;
        };
        double sumSquares = 0.0, worst = 0.0;
        size_t checked = 0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            if (c.sparsity > 1 && i % 97 != 0 && i > 600 && ! nearALevelStart (i))
                continue;
            const double expected = directAt (h, c.sparsity, x, i);
            sumSquares += expected * expected;
            worst = std::max (worst, std::abs ((double) y[i] - expected));
            ++checked;
        }
        const double rms = std::sqrt (sumSquares / (double) checked);
        EXPECT_GT (rms, 0.01);
        EXPECT_LT (worst, 1.0e-5 * rms);
    }
}

TEST (PartitionedConvolution, ResetRestartsFromSilence)
{
    const auto h = decayingNoise (5000, 3);
    const auto x = noise (12000, 4);
    dsp::PartitionedConvolution conv, fresh;
    conv.Prepare (h.data(), 5000, 128);
    fresh.Prepare (h.data(), 5000, 128);
    convolve (conv, noise (7000, 5), { 100 }, false); // leaves history and a part-filled hop
    conv.Reset();
    EXPECT_EQ (convolve (conv, x, { 128 }, false), convolve (fresh, x, { 128 }, false));
}

TEST (PartitionedConvolution, GivesTheSameSamplesHoweverTheInputIsCut)
{
    // Every level's steps compute the same numbers whichever call runs them, and so does the
    // direct head (typical calls of 64 samples: the head is never transformed).
    const auto h = decayingNoise (200000, 21, 7);
    const auto x = noise (100000, 22);
    dsp::PartitionedConvolution conv;
    conv.Prepare (h.data(), (int) h.size(), 64);
    ASSERT_GE (conv.LevelHops().size(), 3u);
    const auto whole = convolve (conv, x, { 4096 }, false);
    for (const auto& calls : std::vector<std::vector<int>> { { 1 }, { 128 }, { 37, 0, 5, 300 } })
    {
        conv.Reset();
        EXPECT_EQ (convolve (conv, x, calls, true), whole) << "first call " << calls[0];
    }

    // A staggered instance runs its steps at other calls, the same samples come out; with
    // the transformed head too, whose first level leaves out or makes its inverse by the calls.
    for (int typicalCall : { 64, 128 })
        for (const auto& calls : std::vector<std::vector<int>> { { 128 }, { 37, 0, 5, 300, 128 } })
        {
            dsp::PartitionedConvolution plain, staggered;
            plain.Prepare (h.data(), (int) h.size(), typicalCall);
            staggered.Prepare (h.data(), (int) h.size(), typicalCall, 1);
            EXPECT_EQ (convolve (staggered, x, calls, false), convolve (plain, x, calls, false))
                << "typical call " << typicalCall << ", first call " << calls[0];
        }
}

TEST (PartitionedConvolution, SpreadsEachHopsWorkOverTheCallsOfTheNextHop)
{
    // 10 s at 48 kHz: the last level's hop is thousands of samples, and its transforms and
    // products are far more work than a block's share. Counted work, not time.
    const auto h = decayingNoise (480000, 31, 13);
    dsp::PartitionedConvolution conv;
    conv.Prepare (h.data(), (int) h.size(), 128);
    const int longest = conv.LevelHops().back();
    ASSERT_GE (longest, 4096);
    const auto x = noise (8 * (size_t) longest, 32);

    for (int block : { 128, 1 })
    {
        SCOPED_TRACE (testing::Message() << "calls of " << block);
        conv.Reset();
        std::vector<double> cost;
        std::vector<long long> products;
        std::vector<float> y ((size_t) block);
        // Two longest hops bring every level into its steady state; six more are measured.
        for (size_t at = 0; at + (size_t) block <= x.size(); at += (size_t) block)
        {
            const auto before = conv.WorkDone();
            conv.Process (x.data() + at, y.data(), block);
            const auto after = conv.WorkDone();
            if (at >= 2 * (size_t) longest)
            {
                cost.push_back (after.levelsCost - before.levelsCost);
                products.push_back (after.products - before.products);
            }
        }
        const double mean = std::accumulate (cost.begin(), cost.end(), 0.0) / (double) cost.size();
        ASSERT_GT (mean, 0.0);
        // Every 128 samples cost about the same; no call multiplies more than a small part of
        // the longest level's frame: `longest` bins by the partitions from tap 2·longest on.
        const size_t window = (size_t) (128 / block);
        double worstWindow = 0.0;
        for (size_t i = 0; i + window <= cost.size(); i += window)
            worstWindow = std::max (worstWindow, std::accumulate (cost.begin() + (long) i,
                                                                  cost.begin() + (long) (i + window), 0.0));
        EXPECT_LT (worstWindow, 1.25 * mean * (double) window);
        const long long lastFrame = (long long) longest * ((480000 - 2 * longest + longest - 1) / longest);
        EXPECT_LT (*std::max_element (products.begin(), products.end()), lastFrame / 8);
    }
}

TEST (PartitionedConvolution, ProcessesAndResetsWithoutAllocatingFreeingOrLocking)
{
    // Both heads, the switches between them, every level's hop ends, and a reset.
    if (! halvorn_test::ScopedNoAllocation::available())
        GTEST_SKIP() << "allocation counting unavailable in this build";
    const auto h = decayingNoise (200000, 41, 7);
    const auto x = noise (70000, 42);
    dsp::PartitionedConvolution conv;
    conv.Prepare (h.data(), (int) h.size(), 128);
    ASSERT_GE (x.size(), 4 * (size_t) conv.LevelHops().back()); // several hops of every level
    std::vector<float> y (x.size());
    const int calls[] = { 128, 1, 300, 37, 128, 64 };
    halvorn_test::ScopedNoAllocation guard;
    size_t at = 0;
    for (size_t call = 0; at < x.size(); ++call)
    {
        const int n = (int) std::min ((size_t) calls[call % 6], x.size() - at);
        conv.Process (x.data() + at, y.data() + at, n);
        at += (size_t) n;
    }
    conv.Reset();
    conv.Process (x.data(), y.data(), 4096);
    EXPECT_EQ (guard.allocations(), 0u);
    EXPECT_EQ (guard.frees(), 0u);
    EXPECT_EQ (guard.locks(), 0u);
}

TEST (RealTransform, MatchesTheDiscreteFourierTransformAndInvertsAtEveryLevel)
{
    for (long size : { 64L, 128L, 1024L, 4096L })
    {
        const auto& tables = dsp::fourierTables (size);
        const auto x = noise ((size_t) (2 * size), (unsigned) size);
        // The spectrum in double, bins 0 … size.
        std::vector<std::complex<double>> expected ((size_t) size + 1);
        double energy = 0.0;
        for (long k = 0; k <= size; ++k)
        {
            std::complex<double> sum = 0.0;
            for (long j = 0; j < 2 * size; ++j)
                sum += (double) x[(size_t) j] * std::polar (1.0, -M_PI * (double) (j * k % (2 * size)) / (double) size);
            expected[(size_t) k] = sum;
            energy += std::norm (sum);
        }
        const double binRms = std::sqrt (energy / (double) (size + 1));

        for (int level = 0; level <= (int) kernels::best_supported_isa(); ++level)
        {
            const auto isa = (kernels::Isa) level;
            SCOPED_TRACE (testing::Message() << "size " << size << ", " << kernels::isa_name (isa));
            const auto& kernels = kernels::spectrum_kernels (isa);
            std::vector<float> packed ((size_t) (2 * size)), back ((size_t) (2 * size));
            std::vector<float> work ((size_t) kernels::fourier_work_floats (size));
            kernels.real_forward (tables, x.data(), packed.data(), work.data());

            // Packed: real parts, then imaginary parts, the Nyquist bin in bin 0's imaginary slot.
            double worst = std::max (std::abs (packed[0] - expected[0].real()),
                                     std::abs (packed[(size_t) size] - expected[(size_t) size].real()));
            for (long k = 1; k < size; ++k)
                worst = std::max (worst, std::abs (std::complex<double> (packed[(size_t) k], packed[(size_t) (size + k)])
                                                   - expected[(size_t) k]));
            EXPECT_LT (worst, 1.0e-5 * binRms);

            const auto spectrum = packed;
            kernels.real_inverse (tables, packed.data(), back.data(), work.data());
            EXPECT_EQ (packed, spectrum);
            double worstBack = 0.0;
            for (long j = 0; j < 2 * size; ++j)
                worstBack = std::max (worstBack, std::abs (back[(size_t) j] / (2.0 * (double) size) - x[(size_t) j]));
            EXPECT_LT (worstBack, 1.0e-6);
        }
    }
}
