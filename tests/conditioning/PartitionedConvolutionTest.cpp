#include "conditioning/fourier_tables.h"
#include "conditioning/partitioned_convolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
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
    struct Case
    {
        int length, maxBlock;
        std::vector<int> calls;
        bool inPlace;
        size_t minLevels;
        int sparsity;
    };
    const Case cases[] = {
        { 1, 128, { 128 }, false, 1, 1 },                      // a single tap: a gain
        { 2000, 64, { 64, 3 }, false, 1, 1 },                  // the shortest transforms
        { 300, 128, { 128 }, false, 1, 1 },                    // shorter than one hop
        { 9600, 128, { 128 }, true, 2, 1 },                    // 200 ms at 48 kHz, the host's block
        { 9600, 128, { 1, 0, 37, 128, 300, 5 }, false, 2, 1 }, // odd calls, some longer than the block
        { 480001, 128, { 128, 17, 200, 128 }, true, 3, 13 },   // 10 s: three levels, the last one partial
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "length " << c.length << ", block " << c.maxBlock);
        const auto h = decayingNoise (c.length, 7, c.sparsity);
        const auto x = noise ((size_t) c.length + 3000, 11);
        dsp::PartitionedConvolution conv;
        conv.Prepare (h.data(), c.length, c.maxBlock);
        EXPECT_GE (conv.LevelHops().size(), c.minLevels);
        const auto y = convolve (conv, x, c.calls, c.inPlace);

        // Every output for short responses; for the long one every 97th plus the first
        // outputs and a stretch where the second and third levels first contribute.
        double sumSquares = 0.0, worst = 0.0;
        size_t checked = 0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            if (c.sparsity > 1 && i % 97 != 0 && i > 600 && (i < 1000 || i > 1100) && (i < 16300 || i > 16500))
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
