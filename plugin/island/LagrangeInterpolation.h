#pragma once

#include <cstddef>

namespace quenmar_sound
{
// Five-point Lagrange resampling, computed operation for operation as JUCE's
// juce::LagrangeInterpolator does (positions in double here, the kernel in float in
// kernels/interpolation_kernels.h), so the island resamples bit-identically to it.
//
// The window is five consecutive samples, oldest first; `offset` in [0, 1) is the
// fractional position between its third and fourth samples (the kernel is centred so that
// offset 0 returns the sample at window position 2).

namespace lagrange_detail
{
// Positions for steps in [0.5, 2]. The position is below 1 + step ≤ 3 before whole samples
// are taken off, so k ≤ 2 of them go; at − k is exact, and so is step − k for these steps
// (both lie within a factor of two of what they subtract), so fl (at + (step − k)) is the
// same double as fl ((at − k) + step). The recursion through `at` is then one addition per
// output instead of up to three dependent operations.
struct Walk
{
    double at;
    double step, minusOne, minusTwo;
    size_t consumed = 0;

    Walk (double position, double s) noexcept : at (position), step (s), minusOne (s - 1.0), minusTwo (s - 2.0) {}

    static bool handles (double s) noexcept { return s >= 0.5 && s <= 2.0; }

    void next (int& start, float& offset) noexcept
    {
        if (at >= 2.0)
        {
            consumed += 2;
            offset = (float) (at - 2.0);
            at += minusTwo;
        }
        else if (at >= 1.0)
        {
            consumed += 1;
            offset = (float) (at - 1.0);
            at += minusOne;
        }
        else
        {
            offset = (float) at;
            at += step;
        }
        start = (int) consumed - 5;
    }
};

// Any step: whole samples taken off one at a time, as JUCE's loop does.
inline size_t generalPositions (double& position, double step, int* start, float* offset, int count) noexcept
{
    double at = position;
    size_t consumed = 0;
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
    position = at;
    return consumed;
}
} // namespace lagrange_detail

/** The read positions of `count` outputs at `step` source samples per output: output i's
    window starts at start[i] (relative to the next unconsumed sample) and its offset is
    offset[i]. The fractional `position` carries over between calls (a fresh stream starts
    at 1); returns the source samples consumed. Bit for bit the positions JUCE's
    interpolator steps through: whole samples are taken off while the position is at least
    1, then the step is added. */
inline size_t lagrangePositions (double& position, double step, int* start, float* offset, int count) noexcept
{
    using lagrange_detail::Walk;
    if (! Walk::handles (step))
        return lagrange_detail::generalPositions (position, step, start, offset, count);
    Walk walk (position, step);
    for (int i = 0; i < count; ++i)
        walk.next (start[i], offset[i]);
    position = walk.at;
    return walk.consumed;
}

/** One run of positions for lagrangePositionsTogether. */
struct LagrangeRun
{
    double* position;
    double step;
    int* start;
    float* offset;
    int count;
    size_t consumed = 0; // set by the call
};

/** Two independent runs of lagrangePositions (the island's input and output sides) in one
    loop, so that their latency-bound recursions overlap; the same results as two calls. */
inline void lagrangePositionsTogether (LagrangeRun& a, LagrangeRun& b) noexcept
{
    using lagrange_detail::Walk;
    if (! Walk::handles (a.step) || ! Walk::handles (b.step))
    {
        a.consumed = lagrangePositions (*a.position, a.step, a.start, a.offset, a.count);
        b.consumed = lagrangePositions (*b.position, b.step, b.start, b.offset, b.count);
        return;
    }
    Walk first (*a.position, a.step), second (*b.position, b.step);
    const int both = a.count < b.count ? a.count : b.count;
    int i = 0;
    for (; i < both; ++i)
    {
        first.next (a.start[i], a.offset[i]);
        second.next (b.start[i], b.offset[i]);
    }
    for (int j = i; j < a.count; ++j)
        first.next (a.start[j], a.offset[j]);
    for (int j = i; j < b.count; ++j)
        second.next (b.start[j], b.offset[j]);
    *a.position = first.at;
    *b.position = second.at;
    a.consumed = first.consumed;
    b.consumed = second.consumed;
}

} // namespace quenmar_sound
