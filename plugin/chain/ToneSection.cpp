/*
 * Designs the tone EQ and the DC blocker as RBJBiquad coefficients. Each block, it packs both
 * channels' coefficients and states into one StereoCascade, runs the filter kernel once, and
 * copies the updated states back. The RBJBiquad members hold the state between blocks, and the
 * cascade is rebuilt for every call. update caches the last controls and rate, so an unchanged
 * control costs only comparisons.
 */
#include "chain/ToneSection.h"

#include <kernels/filter_kernels.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>

namespace quenmar_sound
{
namespace
{
// Anything at or below -100 dB gives a gain of 0.
float gainFromDb (float db) noexcept { return juce::Decibels::decibelsToGain (db, -100.0f); }
} // namespace

void ToneSection::prepare (double rate, float tone, float mid, float shape) noexcept
{
    sampleRate = rate;
    reset();
    // -1 never equals a prepared rate, so update redesigns even when the controls match the cached
    // ones.
    lastEqSampleRate = -1.0;
    update (tone, mid, shape);
    // The DC blocker depends only on the rate, so it is designed here and never in update.
    for (auto& f : dcBlockers)
        f.setCoefficients (rbj::highPass (rate, 20.0f));
}

void ToneSection::update (float tone, float mid, float shape) noexcept
{
    if (tone == lastTone && mid == lastMid && shape == lastShape && sampleRate == lastEqSampleRate)
        return;

    lastTone = tone;
    lastMid = mid;
    lastShape = shape;
    lastEqSampleRate = sampleRate;

    // ±100 % tilt is ±6 dB: highs above 2 kHz up, lows below 500 Hz down by the same.
    const float tiltDb = std::clamp (tone * 0.06f, -6.0f, 6.0f);
    const auto lowShelf = rbj::lowShelf (sampleRate, 500.0f, 0.7071f, gainFromDb (-tiltDb));
    const auto highShelf = rbj::highShelf (sampleRate, 2000.0f, 0.7071f, gainFromDb (tiltDb));
    // shape becomes the peak's Q, clamped to 0.35 ... 4. A mid of 0 dB gives a gain of 1, a flat
    // peak.
    const auto peak = rbj::peak (sampleRate, 850.0f, std::clamp (shape, 0.35f, 4.0f), gainFromDb (mid));

    eqFilters[0].setCoefficients (lowShelf);
    eqFilters[1].setCoefficients (lowShelf);
    eqFilters[2].setCoefficients (highShelf);
    eqFilters[3].setCoefficients (highShelf);
    eqFilters[4].setCoefficients (peak);
    eqFilters[5].setCoefficients (peak);
}

bool ToneSection::process (const double* left, const double* right, float* outLeft, float* outRight, int n,
                           float outputGain) noexcept
{
    // Low shelf, high shelf, peak, output gain and DC blocker in one pass over the block,
    // both channels and all four sections in the lanes of one vector (see the filter
    // kernels).
    if (n <= 0)
        return true;
    kernels::StereoCascade cascade;
    const auto put = [&cascade] (int section, const RBJBiquad& leftFilter, const RBJBiquad& rightFilter) noexcept
    {
        for (int c = 0; c < 2; ++c)
        {
            const auto& f = c == 0 ? leftFilter : rightFilter;
            // lane = 2·section + channel. The low shelf sits in lanes 0–1, the high shelf in 2–3,
            // the peak in 4–5 and the DC blocker in 6–7.
            const int lane = 2 * section + c;
            cascade.b0[lane] = f.b0;
            cascade.b1[lane] = f.b1;
            cascade.b2[lane] = f.b2;
            cascade.a1[lane] = f.a1;
            cascade.a2[lane] = f.a2;
        }
    };
    put (0, eqFilters[0], eqFilters[1]);
    put (1, eqFilters[2], eqFilters[3]);
    put (2, eqFilters[4], eqFilters[5]);
    put (3, dcBlockers[0], dcBlockers[1]);
    // Because of that ordering, eqFilters[f] sits in lane f and the DC blockers in lanes 6 and 7;
    // the copy back below uses the same mapping.
    for (int f = 0; f < 6; ++f)
    {
        cascade.s0[f] = eqFilters[(size_t) f].z1;
        cascade.s1[f] = eqFilters[(size_t) f].z2;
    }
    for (int c = 0; c < 2; ++c)
    {
        cascade.s0[6 + c] = dcBlockers[(size_t) c].z1;
        cascade.s1[6 + c] = dcBlockers[(size_t) c].z2;
    }

    // The kernel updates s0 and s1 in place. The states are copied back whatever the result, and
    // `finite` is returned unchanged.
    const bool finite = kernels::filter_kernels().stereo_cascade (cascade, left, right, outLeft, outRight, n, outputGain);

    for (int f = 0; f < 6; ++f)
    {
        eqFilters[(size_t) f].z1 = cascade.s0[f];
        eqFilters[(size_t) f].z2 = cascade.s1[f];
    }
    for (int c = 0; c < 2; ++c)
    {
        dcBlockers[(size_t) c].z1 = cascade.s0[6 + c];
        dcBlockers[(size_t) c].z2 = cascade.s1[6 + c];
    }
    return finite;
}

void ToneSection::reset() noexcept
{
    for (auto& f : eqFilters)
        f.reset();
    for (auto& f : dcBlockers)
        f.reset();
}
} // namespace quenmar_sound
