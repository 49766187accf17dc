#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quenmar_sound
{
// A level meter's detector: RMS over a sliding window with a running sum. The window holds the sums of squares of
// whole groups of `groupSize` samples (a third of a millisecond at 48 kHz), so a sample costs
// a square and an addition, not a write and a read of a window as long as the meter's
// 300 ms; the reading covers the last whole groups.
struct RollingRmsDetector
{
    static constexpr int groupSize = 16;

    std::vector<double> window; // sums of squares of whole groups, a ring
    size_t writeIndex = 0;
    double sum = 0.0;     // of the window
    double partial = 0.0; // squares of the group being filled
    int partialCount = 0;

    /** Sizes a silent window of `length` samples (rounded to whole groups, at least one).
        Allocates: prepareToPlay only. */
    void prepare (size_t length)
    {
        window.assign (std::max<size_t> (1, length / groupSize), 0.0);
        reset();
    }

    /** Back to a silent window; no allocation. */
    void reset() noexcept
    {
        std::fill (window.begin(), window.end(), 0.0);
        writeIndex = 0;
        sum = 0.0;
        partial = 0.0;
        partialCount = 0;
    }

    /** Adds n samples and returns their largest magnitude. Each time the ring wraps, the
        running sum is recomputed from the window, so its rounding never accumulates. Before
        prepare() (no window) it only measures the peak. */
    template <typename Sample>
    float pushBlock (const Sample* x, int n) noexcept
    {
        typedef float Lanes __attribute__ ((vector_size (16)));
        Lanes peak4 {};
        float peak = 0.0f;
        const auto scalar = [&] (int i) noexcept
        {
            const float v = (float) x[i];
            peak = std::max (peak, std::abs (v));
            return (double) (v * v);
        };
        if (window.empty())
        {
            for (int i = 0; i < n; ++i)
                scalar (i);
            return peak;
        }
        int i = 0;
        // The group left open by the last block first, then whole groups in vector lanes,
        // then the start of the next group.
        for (; i < n && partialCount > 0; ++i)
        {
            partial += scalar (i);
            if (++partialCount == groupSize)
                commit (partial);
        }
        for (; i + groupSize <= n; i += groupSize)
        {
            Lanes squares {};
            for (int j = 0; j < groupSize; j += 4)
            {
                const Lanes v = { (float) x[i + j], (float) x[i + j + 1], (float) x[i + j + 2], (float) x[i + j + 3] };
                squares += v * v;
                const Lanes magnitude = v < 0.0f ? -v : v;
                peak4 = magnitude > peak4 ? magnitude : peak4;
            }
            commit ((double) squares[0] + (double) squares[1] + (double) squares[2] + (double) squares[3]);
        }
        for (; i < n; ++i)
        {
            partial += scalar (i);
            ++partialCount;
        }
        return std::max ({ peak, peak4[0], peak4[1], peak4[2], peak4[3] });
    }

    /** Linear RMS of the window; 0 for an empty window. */
    double rms() const noexcept
    {
        if (window.empty())
            return 0.0;
        const double mean = sum / ((double) window.size() * groupSize);
        return std::sqrt (mean > 0.0 ? mean : 0.0);
    }

private:
    // A whole group enters the window; the oldest leaves it.
    void commit (double groupSum) noexcept
    {
        sum += groupSum - window[writeIndex];
        window[writeIndex] = groupSum;
        partial = 0.0;
        partialCount = 0;
        if (++writeIndex == window.size())
        {
            writeIndex = 0;
            double exact = 0.0;
            for (double g : window)
                exact += g;
            sum = exact;
        }
    }
};
} // namespace quenmar_sound
