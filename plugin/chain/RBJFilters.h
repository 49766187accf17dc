#pragma once

#include <array>

// Second-order filters of the signal chain and the resampling island, and their designs:
// the audio-EQ-cookbook formulas. Both filters default to a pass-through (b0 = 1, the rest
// 0). Audio thread once designed.

namespace quenmar_sound
{
// Resonance-free high-pass in double precision, direct form I:
//   y[n] = b0·x[n] + b1·x[n-1] + b2·x[n-2] − a1·y[n-1] − a2·y[n-2]
// The "tight" control puts its cutoff between 1 Hz and 600 Hz.
struct RBJHighPass
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0; // divided by a0
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    /** Designs the filter; cutoffs under 1 Hz become 1 Hz, and cutoffs are clamped to
        0.45·sampleRate. Keeps the state. Does nothing when sampleRate ≤ 0. */
    void setParams (double sampleRate, double cutoffHz, double q) noexcept;

    /** Filters the first n samples in place; nothing when n ≤ 0. */
    void process (double* samples, int n) noexcept;
    /** Two channels' filters over their own buffers in one loop: the same samples as two
        process() calls, with the two recursions overlapping. */
    static void processPair (RBJHighPass& left, RBJHighPass& right, double* l, double* r, int n) noexcept;
    /** The same, reading from one pair of buffers and writing to another (which may be the
        same), so that a stage before it needs no copy back. */
    static void processPair (RBJHighPass& left, RBJHighPass& right, const double* inL, const double* inR, double* l,
                             double* r, int n) noexcept;

    void reset() noexcept { x1 = x2 = y1 = y2 = 0.0; }
};

// Single-precision biquad, transposed direct form II:
//   y = b0·x + z1;  z1 = b1·x − a1·y + z2;  z2 = b2·x − a2·y
// computed operation for operation as juce::dsp::IIR::Filter<float> computes an order-2
// filter, so it gives the same samples, but inline and with its state where the caller's
// loop wants it (the tone section's kernel, the island's pair form).
struct RBJBiquad
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    /** Takes (b0, b1, b2, a0, a1, a2) as JUCE's array coefficients give them and stores
        them divided by a0 (by 1 when a0 is 0). Keeps the state. */
    void setCoefficients (const std::array<float, 6>& c) noexcept;

    float process (float x) noexcept
    {
        const float y = b0 * x + z1;
        z1 = (b1 * x + z2) - a1 * y; // b1·x + z2 does not wait for y
        z2 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0f; }
};

/** Designs as JUCE computes them (juce::dsp::IIR::ArrayCoefficients<float>): (b0, b1, b2,
    a0, a1, a2), for RBJBiquad::setCoefficients. Rates in Hz, gains linear. */
namespace rbj
{
std::array<float, 6> lowPass (double sampleRate, float cutoffHz, float q);
/** Q = 1/√2. */
std::array<float, 6> highPass (double sampleRate, float cutoffHz);
std::array<float, 6> lowShelf (double sampleRate, float cornerHz, float q, float gain);
std::array<float, 6> highShelf (double sampleRate, float cornerHz, float q, float gain);
std::array<float, 6> peak (double sampleRate, float centreHz, float q, float gain);
} // namespace rbj
} // namespace quenmar_sound
