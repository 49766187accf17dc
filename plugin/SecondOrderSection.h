#pragma once

#include <juce_dsp/juce_dsp.h>

// One second-order IIR section in transposed direct form II, computed operation for
// operation as juce::dsp::IIR::Filter<float> computes an order-2 filter, so it gives the
// same samples, but inline and with its state kept where the caller's loop wants it (a
// local copy in registers for a block, written back after). Coefficients come from JUCE's
// designs, already divided by a0. Audio thread once designed.
struct SecondOrderSection
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s0 = 0.0f, s1 = 0.0f;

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
        const float y = b0 * x + s0;
        s0 = (b1 * x + s1) - a1 * y; // b1·x + s1 does not wait for y
        s1 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { s0 = s1 = 0.0f; }
};
