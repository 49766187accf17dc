#pragma once

#include <cstddef>

namespace quenmar_sound
{
// Five-point Lagrange interpolation, computed operation for operation as JUCE's
// juce::LagrangeInterpolator does, so the island resamples bit-identically to it.
//
// `history` is a ring of five samples whose oldest sample sits at `oldestIndex`; `offset`
// in [0, 1) is the fractional position between the ring's second and third samples
// (the kernel is centred so that offset 0 returns the sample at ring position 2).
namespace lagrange_detail
{
// Coefficient of ring sample k: the product over j != k of (j − 2 − offset) / (j − k),
// applied to the sample in JUCE's order (each factor as b·(1/(j−k))).
template <int k>
inline float weighted (float input, float offset) noexcept
{
    if constexpr (k != 0) input *= (-2.0f - offset) * (1.0f / (0 - k));
    if constexpr (k != 1) input *= (-1.0f - offset) * (1.0f / (1 - k));
    if constexpr (k != 2) input *= (0.0f - offset) * (1.0f / (2 - k));
    if constexpr (k != 3) input *= (1.0f - offset) * (1.0f / (3 - k));
    if constexpr (k != 4) input *= (2.0f - offset) * (1.0f / (4 - k));
    return input;
}
} // namespace lagrange_detail

inline float lagrangeValueAtOffset (const float* history, float offset, int oldestIndex) noexcept
{
    int index = oldestIndex;
    float result = 0.0f;
    result += lagrange_detail::weighted<0> (history[index], offset);
    if (++index == 5) index = 0;
    result += lagrange_detail::weighted<1> (history[index], offset);
    if (++index == 5) index = 0;
    result += lagrange_detail::weighted<2> (history[index], offset);
    if (++index == 5) index = 0;
    result += lagrange_detail::weighted<3> (history[index], offset);
    if (++index == 5) index = 0;
    result += lagrange_detail::weighted<4> (history[index], offset);
    return result;
}

/** Streaming resampler over a five-sample ring: produces `count` samples at `step` source
    samples per output sample, pulling source samples while the fractional `position` is at
    least 1 (it starts at 1 for a fresh stream). Ring, index and position carry over between
    calls, so consecutive calls form one continuous stream. Returns the source samples
    consumed. */
inline size_t lagrangeResample (float* history, int& historyIndex, double& position, const float* source,
                                double step, float* out, int count) noexcept
{
    size_t consumed = 0;
    for (int i = 0; i < count; ++i)
    {
        while (position >= 1.0)
        {
            history[historyIndex] = source[consumed++];
            if (++historyIndex == 5)
                historyIndex = 0;
            position -= 1.0;
        }
        out[i] = lagrangeValueAtOffset (history, (float) position, historyIndex);
        position += step;
    }
    return consumed;
}
} // namespace quenmar_sound
