#pragma once

#include <algorithm>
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

    /** Adds n samples. The block's squares are summed apart and the running sum updated
        once, so the sum is not carried through memory sample by sample. */
    template <typename Sample>
    void pushBlock (const Sample* x, int n) noexcept
    {
        if (window.empty())
            return;
        float* w = window.data();
        const size_t size = window.size();
        size_t index = writeIndex;
        double total = sum;
        for (int done = 0; done < n;)
        {
            const int k = (int) std::min ((size_t) (n - done), size - index);
            double added = 0.0, removed = 0.0;
            for (int i = 0; i < k; ++i)
            {
                const float v = (float) x[done + i];
                const float squared = v * v;
                added += (double) squared;
                removed += (double) w[index + (size_t) i];
                w[index + (size_t) i] = squared;
            }
            total += added - removed;
            index += (size_t) k;
            if (index == size)
                index = 0;
            done += k;
        }
        sum = total;
        writeIndex = index;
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
