#pragma once

#include <cstddef>

namespace quenmar_sound
{
// Five-point Lagrange interpolation, computed operation for operation as JUCE's
// juce::LagrangeInterpolator does, so the island resamples bit-identically to it.
//
// The window is five consecutive samples, oldest first; `offset` in [0, 1) is the
// fractional position between its third and fourth samples (the kernel is centred so that
// offset 0 returns the sample at window position 2).
namespace lagrange_detail
{
// Coefficient of window sample k: the product over j != k of (j − 2 − offset) / (j − k),
// applied to the sample in JUCE's order (each factor as b·(1/(j−k))).
template <int k, typename T>
inline T weighted (T input, T offset) noexcept
{
    if constexpr (k != 0) input *= (-2.0f - offset) * (1.0f / (0 - k));
    if constexpr (k != 1) input *= (-1.0f - offset) * (1.0f / (1 - k));
    if constexpr (k != 2) input *= (0.0f - offset) * (1.0f / (2 - k));
    if constexpr (k != 3) input *= (1.0f - offset) * (1.0f / (3 - k));
    if constexpr (k != 4) input *= (2.0f - offset) * (1.0f / (4 - k));
    return input;
}

// Four outputs in the lanes of one vector: every lane computes exactly the scalar
// operations above, in the same order (no fused multiply-add at the plug-in's portable
// instruction level), so the results are the same bits.
typedef float Lanes __attribute__ ((vector_size (16)));
constexpr int lanes = 4;

inline Lanes window (const float* source, const int* start, int tap) noexcept
{
    return Lanes { source[start[0] + tap], source[start[1] + tap], source[start[2] + tap], source[start[3] + tap] };
}
} // namespace lagrange_detail

/** The interpolated value at `offset` in [0, 1) past the middle of five consecutive
    samples, oldest first. */
inline float lagrangeAt (const float* window, float offset) noexcept
{
    float result = 0.0f;
    result += lagrange_detail::weighted<0> (window[0], offset);
    result += lagrange_detail::weighted<1> (window[1], offset);
    result += lagrange_detail::weighted<2> (window[2], offset);
    result += lagrange_detail::weighted<3> (window[3], offset);
    result += lagrange_detail::weighted<4> (window[4], offset);
    return result;
}

/** Streaming resampler that reads its history from the source run itself: `source` points
    at the next unconsumed sample, and the five samples before it are the newest consumed
    ones (zeros at the start of a stream). Produces `count` samples at `step` source samples
    per output sample, pulling source samples while the fractional `position` is at least 1
    (it starts at 1 for a fresh stream); the position carries over between calls, so
    consecutive calls form one continuous stream. Returns the source samples consumed. */
inline size_t lagrangeResample (const float* source, double& position, double step, float* out, int count) noexcept
{
    using namespace lagrange_detail;
    // The positions form a serial chain (add the step, carry whole samples) that is bound
    // by latency; the kernels are bound by throughput. So the chain for the next run of up
    // to 64 outputs advances inside the kernel loop of the current run, and the two
    // overlap. Each output's window start and offset go through small double buffers.
    constexpr int run = 64;
    int start[2][run];
    float offset[2][run];
    double at = position;
    size_t consumed = 0;
    auto advance = [&] (int* s, float* o) noexcept {
        while (at >= 1.0)
        {
            ++consumed;
            at -= 1.0;
        }
        *s = (int) consumed - 5;
        *o = (float) at;
        at += step;
    };

    int m = count < run ? count : run;
    for (int i = 0; i < m; ++i)
        advance (start[0] + i, offset[0] + i);

    int current = 0;
    for (int done = 0; done < count; done += m, current ^= 1)
    {
        m = count - done < run ? count - done : run;
        const int following = count - done - m < run ? count - done - m : run;
        const int* s = start[current];
        const float* o = offset[current];
        int* nextStart = start[current ^ 1];
        float* nextOffset = offset[current ^ 1];
        int filled = 0;
        int i = 0;
        for (; i + lanes <= m; i += lanes)
        {
            const Lanes x { o[i], o[i + 1], o[i + 2], o[i + 3] };
            Lanes result {};
            result += weighted<0> (window (source, s + i, 0), x);
            result += weighted<1> (window (source, s + i, 1), x);
            result += weighted<2> (window (source, s + i, 2), x);
            result += weighted<3> (window (source, s + i, 3), x);
            result += weighted<4> (window (source, s + i, 4), x);
            __builtin_memcpy (out + done + i, &result, sizeof result);
            for (int q = 0; q < lanes && filled < following; ++q, ++filled)
                advance (nextStart + filled, nextOffset + filled);
        }
        for (; i < m; ++i)
            out[done + i] = lagrangeAt (source + s[i], o[i]);
        for (; filled < following; ++filled)
            advance (nextStart + filled, nextOffset + filled);
    }
    position = at;
    return consumed;
}
} // namespace quenmar_sound
