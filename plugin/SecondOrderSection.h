#pragma once

#include <juce_dsp/juce_dsp.h>

// One second-order IIR section in direct form I with the feedback term last, as RBJBiquad
// computes it, designed from JUCE's coefficients (already divided by a0); its state can be
// kept where the caller's loop wants it (a local copy in registers for a block, written
// back after). Audio thread once designed.
struct SecondOrderSection
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;

    /** Takes a JUCE order-2 design (b0, b1, b2, a1, a2) and clears the state. */
    void design (const juce::dsp::IIR::Coefficients<float>& c) noexcept
    {
        const float* raw = c.getRawCoefficients();
        b0 = raw[0];
        b1 = raw[1];
        b2 = raw[2];
        a1 = raw[3];
        a2 = raw[4];
        reset();
    }

    float process (float x) noexcept
    {
        const float y = (((b0 * x + b1 * x1) + b2 * x2) - a2 * y2) - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void reset() noexcept { x1 = x2 = y1 = y2 = 0.0f; }
};
