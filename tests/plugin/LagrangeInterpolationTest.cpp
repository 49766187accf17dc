#include "LagrangeInterpolation.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
// The island's streaming resampler over a fresh stream (five zeros of history before the
// first sample), fed all at once.
std::vector<float> resample (const std::vector<float>& input, double step, int outputs)
{
    std::vector<float> source (5, 0.0f);
    source.insert (source.end(), input.begin(), input.end());
    double position = 1.0;
    std::vector<float> out ((size_t) outputs);
    quenmar_sound::lagrangeResample (source.data() + 5, position, step, out.data(), outputs);
    return out;
}
} // namespace

TEST (LagrangeInterpolation, BitIdenticalToJuceLagrangeInterpolator)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> input (20000);
    for (auto& x : input)
        x = dist (rng);

    // Host/model rate ratios the island meets, in both directions.
    for (double step : { 44100.0 / 48000.0, 48000.0 / 44100.0, 96000.0 / 48000.0, 0.5, 22050.0 / 48000.0,
                         48000.0 / 192000.0, 1.0, 1.37 })
    {
        SCOPED_TRACE (step);
        const int outputs = (int) std::floor ((double) (input.size() - 8) / step);
        juce::LagrangeInterpolator reference;
        std::vector<float> expected ((size_t) outputs);
        reference.process (step, input.data(), expected.data(), outputs);

        const auto ours = resample (input, step, outputs);
        for (int i = 0; i < outputs; ++i)
            ASSERT_EQ (ours[(size_t) i], expected[(size_t) i]) << i;
    }
}

TEST (LagrangeInterpolation, ReproducesCubicsExactlyAndHitsSamplesAtZeroOffset)
{
    // Five-point Lagrange is exact for polynomials up to degree four.
    const float window[5] = { 1.0f, 8.0f, 27.0f, 64.0f, 125.0f }; // (i+1)^3
    for (float offset : { 0.0f, 0.25f, 0.5f, 0.9f })
    {
        const float x = 3.0f + offset; // window position 2 holds 3^3
        EXPECT_NEAR (quenmar_sound::lagrangeAt (window, offset), x * x * x, 1.0e-3f) << offset;
    }
}
