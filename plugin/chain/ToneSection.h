#pragma once

#include "chain/RBJFilters.h"

#include <array>

namespace quenmar_sound
{
/** The end of the chain on both channels: the tone EQ (a low shelf at 500 Hz and a high
    shelf at 2 kHz tilting by ±6 dB, and a mid peak at 850 Hz), the output gain and a 20 Hz
    DC blocker, from the chain's doubles into the host's floats. The EQ is redesigned only
    when a control moves. Audio thread once prepared. */
class ToneSection
{
public:
    /** Clears the states, designs the DC blocker for the rate (Hz) and the EQ for the
        controls as they are: tone in percent (±100), mid in dB (±8), shape the mid's Q. */
    void prepare (double sampleRate, float tone, float mid, float shape) noexcept;

    /** Redesigns the EQ, keeping its state, when a control or the rate changed. */
    void update (float tone, float mid, float shape) noexcept;

    /** Runs 1 or 2 channels of n samples through the EQ, `outputGain` (linear) and the DC
        blocker, into outLeft and (unless null) outRight. False when a result was not
        finite; the caller cleans up. */
    bool process (const double* left, const double* right, float* outLeft, float* outRight, int n,
                  float outputGain) noexcept;

    void reset() noexcept;

    // Low shelf L, low shelf R, high shelf L, high shelf R, peak L, peak R.
    std::array<RBJBiquad, 6> eqFilters;
    std::array<RBJBiquad, 2> dcBlockers; // 20 Hz high-pass, JUCE's design

private:
    double sampleRate = 44100.0;
    float lastTone = -1000.0f, lastMid = -1000.0f, lastShape = -1.0f;
    double lastEqSampleRate = -1.0;
};
} // namespace quenmar_sound
