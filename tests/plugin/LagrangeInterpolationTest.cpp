/*
 * Checks the island's streaming five-point Lagrange resampler against JUCE's LagrangeInterpolator,
 * bit for bit, at every instruction-set level the build supports. It also checks that computing
 * two position runs in one loop matches computing them apart, and that the kernel is exact on a
 * cubic.
 */
#include "island/LagrangeInterpolation.h"

#include <kernels/interpolation_kernels.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace
{
// The island's streaming resampler over a fresh stream (five zeros of history before the
// first sample), fed in calls of varying length, with the interpolation kernels of `isa`.
std::vector<float> resample (const std::vector<float>& input, double step, int outputs, kernels::Isa isa)
{
    // Five zeros of history come before the input; the kernels read from source+5+consumed, so
    // taps before the first input sample land on this history.
    std::vector<float> source (5, 0.0f);
    source.insert (source.end(), input.begin(), input.end());
    // Position starts at 1.0, like the position runs in the second half of the test.
    double position = 1.0;
    std::vector<float> out ((size_t) outputs);
    std::vector<int> start (600);
    std::vector<float> offset (600);
    const auto& kernels = kernels::interpolation_kernels (isa);
    size_t consumed = 0;
    for (int done = 0, call = 0; done < outputs; ++call)
    {
        // Call lengths follow 1 + (37·call mod 599): 1, 38, 75, and so on, never more than 599.
        // This stays within the 600-slot start and offset buffers.
        const int m = std::min (outputs - done, 1 + (call * 37) % 599);
        // The call fills m start indices and fractional offsets and advances position. Its return
        // value, the number of input samples consumed, moves the source base for the next call.
        const size_t taken = quenmar_sound::lagrangePositions (position, step, start.data(), offset.data(), m);
        kernels.lagrange5 (source.data() + 5 + consumed, (int) (input.size() - consumed), start.data(), offset.data(),
                           out.data() + done, m);
        consumed += taken;
        done += m;
    }
    return out;
}
} // namespace

TEST (LagrangeInterpolation, BitIdenticalToJuceLagrangeInterpolatorAtEveryLevel)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> input (20000);
    for (auto& x : input)
        x = dist (rng);

    // Host/model rate ratios the island meets, in both directions, and steps on either side
    // of where the vector kernels stop permuting and gather sample by sample.
    for (double step : { 44100.0 / 48000.0, 48000.0 / 44100.0, 96000.0 / 48000.0, 0.5, 22050.0 / 48000.0,
                         48000.0 / 192000.0, 1.0, 1.37, 1.7, 1.75, 4.0 })
    {
        SCOPED_TRACE (step);
        // Leaving 8 samples of margin keeps the reference from reading past the input; a step of 4
        // gives (20000-8)/4 = 4998 outputs.
        const int outputs = (int) std::floor ((double) (input.size() - 8) / step);
        juce::LagrangeInterpolator reference;
        std::vector<float> expected ((size_t) outputs);
        reference.process (step, input.data(), expected.data(), outputs);

        // Walks every level from 0 up to the best supported one, casting each int to the Isa enum.
        for (int level = 0; level <= (int) kernels::best_supported_isa(); ++level)
        {
            const auto isa = (kernels::Isa) level;
            SCOPED_TRACE (kernels::isa_name (isa));
            const auto ours = resample (input, step, outputs, isa);
            for (int i = 0; i < outputs; ++i)
                ASSERT_EQ (ours[(size_t) i], expected[(size_t) i]) << i;
        }
    }

    // The island works out its input and output positions in one loop: the same as apart.
    for (const auto& [upStep, downStep] : { std::pair { 44100.0 / 48000.0, 48000.0 / 44100.0 },
                                            std::pair { 96000.0 / 48000.0, 48000.0 / 96000.0 },
                                            std::pair { 22050.0 / 48000.0, 48000.0 / 22050.0 } })
    {
        SCOPED_TRACE (upStep);
        // Separate position state for the two methods, each starting at 1.0 and carried across all
        // 50 calls, so any drift would build up.
        double together[2] = { 1.0, 1.0 }, apart[2] = { 1.0, 1.0 };
        for (int call = 0; call < 50; ++call)
        {
            // The two runs get unrelated counts per call, so the joint loop must handle runs of
            // different lengths.
            const int counts[2] = { 1 + (call * 53) % 700, 1 + (call * 29) % 640 };
            const double steps[2] = { upStep, downStep };
            std::vector<int> startsTogether[2], startsApart[2];
            std::vector<float> offsetsTogether[2], offsetsApart[2];
            for (int r = 0; r < 2; ++r)
            {
                startsTogether[r].resize ((size_t) counts[r]);
                startsApart[r].resize ((size_t) counts[r]);
                offsetsTogether[r].resize ((size_t) counts[r]);
                offsetsApart[r].resize ((size_t) counts[r]);
            }
            quenmar_sound::LagrangeRun runs[2] = {
                { &together[0], steps[0], startsTogether[0].data(), offsetsTogether[0].data(), counts[0] },
                { &together[1], steps[1], startsTogether[1].data(), offsetsTogether[1].data(), counts[1] }
            };
            // Afterwards each run must match its separate computation in consumed count, final
            // position, starts and offsets.
            quenmar_sound::lagrangePositionsTogether (runs[0], runs[1]);
            for (int r = 0; r < 2; ++r)
            {
                const size_t consumed = quenmar_sound::lagrangePositions (apart[r], steps[r], startsApart[r].data(),
                                                                          offsetsApart[r].data(), counts[r]);
                ASSERT_EQ (runs[r].consumed, consumed);
                ASSERT_EQ (together[r], apart[r]);
                ASSERT_EQ (startsTogether[r], startsApart[r]);
                ASSERT_EQ (offsetsTogether[r], offsetsApart[r]);
            }
        }
    }
}

TEST (LagrangeInterpolation, ReproducesCubicsExactlyAndHitsSamplesAtZeroOffset)
{
    // Five-point Lagrange is exact for polynomials up to degree four.
    const float window[5] = { 1.0f, 8.0f, 27.0f, 64.0f, 125.0f }; // (i+1)^3
    for (float offset : { 0.0f, 0.25f, 0.5f, 0.9f })
    {
        // With start 0 and this offset, the kernel should interpolate the cube curve at x = 3 +
        // offset. Offset 0 must give window[2] = 27 exactly, and offset 0.5 gives 3.5³ = 42.875.
        const float x = 3.0f + offset; // window position 2 holds 3^3
        const int start = 0;
        float out = 0.0f;
        kernels::interpolation_kernels().lagrange5 (window, 5, &start, &offset, &out, 1);
        EXPECT_NEAR (out, x * x * x, 1.0e-3f) << offset;
    }
}
