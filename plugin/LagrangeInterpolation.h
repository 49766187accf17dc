#pragma once

#include <nam/kernels/interpolation_kernels.h>

#include <cstddef>

namespace quenmar_sound
{
// Five-point Lagrange resampling, computed operation for operation as JUCE's
// juce::LagrangeInterpolator does (positions in double, the kernel in float), so the island
// resamples bit-identically to it.
//
// The window is five consecutive samples, oldest first; `offset` in [0, 1) is the
// fractional position between its third and fourth samples (the kernel is centred so that
// offset 0 returns the sample at window position 2).

/** The interpolated value at `offset` in [0, 1) past the middle of five consecutive
    samples, oldest first: the runtime's kernel for one output. */
inline float lagrangeAt (const float* window, float offset) noexcept
{
    const int start = 0;
    float out = 0.0f;
    nam::kernels::interpolation_kernels().lagrange5 (window, 5, &start, &offset, &out, 1);
    return out;
}

/** The read positions of `count` outputs at `step` source samples per output: output i's
    window starts at start[i] (relative to the next unconsumed sample) and its offset is
    offset[i]. The fractional `position` carries over between calls (a fresh stream starts
    at 1); returns the source samples consumed. Bit for bit the positions JUCE's
    interpolator steps through: whole samples are taken off while the position is at least
    1, then the step is added. */
inline size_t lagrangePositions (double& position, double step, int* start, float* offset, int count) noexcept
{
    double at = position;
    size_t consumed = 0;
    if (step >= 0.5 && step <= 2.0)
    {
        // The position is below 1 + step ≤ 3 before whole samples are taken off, so k ≤ 2
        // of them go; at − k is exact, and so is step − k for these steps (both lie within
        // a factor of two of what they subtract), so fl (at + (step − k)) is the same double
        // as fl ((at − k) + step). The recursion through `at` is then one addition per
        // output instead of up to three dependent operations.
        const double minusOne = step - 1.0, minusTwo = step - 2.0;
        for (int i = 0; i < count; ++i)
        {
            if (at >= 2.0)
            {
                consumed += 2;
                offset[i] = (float) (at - 2.0);
                at += minusTwo;
            }
            else if (at >= 1.0)
            {
                consumed += 1;
                offset[i] = (float) (at - 1.0);
                at += minusOne;
            }
            else
            {
                offset[i] = (float) at;
                at += step;
            }
            start[i] = (int) consumed - 5;
        }
    }
    else
    {
        for (int i = 0; i < count; ++i)
        {
            while (at >= 1.0)
            {
                ++consumed;
                at -= 1.0;
            }
            start[i] = (int) consumed - 5;
            offset[i] = (float) at;
            at += step;
        }
    }
    position = at;
    return consumed;
}

/** Streaming resampler that reads its history from the source run itself: `source` points
    at the next unconsumed sample, and the five samples before it are the newest consumed
    ones (zeros at the start of a stream); `readable` samples from source[0] on may be read.
    Produces `count` samples at `step` source samples per output sample; the position
    carries over between calls (see lagrangePositions), so consecutive calls form one
    continuous stream. Returns the source samples consumed. */
inline size_t lagrangeResample (const float* source, int readable, double& position, double step, float* out,
                                int count) noexcept
{
    constexpr int run = 256;
    int start[run];
    float offset[run];
    size_t consumed = 0;
    const auto& kernels = nam::kernels::interpolation_kernels();
    for (int done = 0; done < count; done += run)
    {
        const int m = count - done < run ? count - done : run;
        const size_t taken = lagrangePositions (position, step, start, offset, m);
        kernels.lagrange5 (source + consumed, readable - (int) consumed, start, offset, out + done, m);
        consumed += taken;
    }
    return consumed;
}
} // namespace quenmar_sound
