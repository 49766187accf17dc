#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

// Small per-channel blocks of the processor's signal chain. Audio thread, sized in
// prepareToPlay; nothing here allocates while processing.

// RMS over a sliding window of squared samples with a running sum.
struct RollingRmsDetector
{
    std::vector<float> window;
    size_t writeIndex = 0;
    double sum = 0.0;

    /** Zeroes a window of `length` samples. Allocates: prepareToPlay only. */
    void reset (size_t length)
    {
        window.assign (length, 0.0f);
        writeIndex = 0;
        sum = 0.0;
    }

    /** Adds one sample; an empty window (before prepareToPlay) ignores it. */
    void push (float x) noexcept
    {
        if (window.empty())
            return;
        const float squared = x * x;
        sum += (double) squared - (double) window[writeIndex];
        window[writeIndex] = squared;
        if (++writeIndex == window.size())
            writeIndex = 0;
    }

    /** Linear RMS of the window; 0 for an empty window. */
    double rms() const noexcept
    {
        if (window.empty())
            return 0.0;
        const double mean = sum / (double) window.size();
        return std::sqrt (mean > 0.0 ? mean : 0.0);
    }
};
