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

    /** Adds n samples and returns their largest magnitude. Four samples at a time: the
        squares and the outgoing window values are summed in single-precision lanes per
        block and the running sum is updated once, not carried through memory sample by
        sample; each time the window wraps, the sum is recomputed from the window, so the
        rounding of those partial sums never accumulates. Before reset() (no window) it
        only measures the peak. */
    template <typename Sample>
    float pushBlock (const Sample* x, int n) noexcept
    {
        typedef float Lanes __attribute__ ((vector_size (16)));
        Lanes peak4 {};
        float peak = 0.0f;
        if (window.empty())
        {
            for (int i = 0; i < n; ++i)
                peak = std::max (peak, std::abs ((float) x[i]));
            return peak;
        }
        float* w = window.data();
        const size_t size = window.size();
        size_t index = writeIndex;
        double total = sum;
        for (int done = 0; done < n;)
        {
            const int k = (int) std::min ((size_t) (n - done), size - index);
            const Sample* in = x + done;
            float* slot = w + index;
            Lanes added4 {}, removed4 {};
            int i = 0;
            for (; i + 4 <= k; i += 4)
            {
                const Lanes v = { (float) in[i], (float) in[i + 1], (float) in[i + 2], (float) in[i + 3] };
                const Lanes squared = v * v;
                Lanes old;
                __builtin_memcpy (&old, slot + i, sizeof old);
                __builtin_memcpy (slot + i, &squared, sizeof squared);
                added4 += squared;
                removed4 += old;
                const Lanes magnitude = v < 0.0f ? -v : v;
                peak4 = magnitude > peak4 ? magnitude : peak4;
            }
            double added = (double) added4[0] + (double) added4[1] + (double) added4[2] + (double) added4[3];
            double removed = (double) removed4[0] + (double) removed4[1] + (double) removed4[2] + (double) removed4[3];
            for (; i < k; ++i)
            {
                const float v = (float) in[i];
                const float squared = v * v;
                added += (double) squared;
                removed += (double) slot[i];
                slot[i] = squared;
                peak = std::max (peak, std::abs (v));
            }
            total += added - removed;
            index += (size_t) k;
            if (index == size)
            {
                index = 0;
                // Eight partial sums: independent additions, in vector lanes, instead of
                // one serial chain through the whole window.
                double part[8] = {};
                size_t j = 0;
                for (; j + 8 <= size; j += 8)
                    for (size_t q = 0; q < 8; ++q)
                        part[q] += (double) w[j + q];
                double exact = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
                for (; j < size; ++j)
                    exact += (double) w[j];
                total = exact;
            }
            done += k;
        }
        sum = total;
        writeIndex = index;
        return std::max ({ peak, peak4[0], peak4[1], peak4[2], peak4[3] });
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
