/*
 * Keeps a high-pass per channel at the tight control's cutoff. prepare clears the state and forces
 * a design; update skips near-identical values. process uses the vector pair loop for stereo, and
 * copy-then-in-place filtering for mono.
 */
#include "chain/TightFilter.h"

#include <algorithm>
#include <cmath>

namespace quenmar_sound
{
void TightFilter::prepare (double rate, float tightKHz) noexcept
{
    sampleRate = rate;
    reset();
    // -1 differs from any non-negative control by more than 1e-5, so the update below always
    // designs.
    lastTight = -1.0f;
    update (tightKHz);
}

void TightFilter::update (float tightKHz) noexcept
{
    if (std::abs (tightKHz - lastTight) <= 1.0e-5f)
        return;

    if (sampleRate > 0.0)
    {
        for (auto& f : filters)
            f.setParams (sampleRate, (double) tightKHz * 1000.0, 0.7071);
    }
    lastTight = tightKHz;
}

void TightFilter::process (const double* inLeft, const double* inRight, double* left, double* right, int channels,
                           int n) noexcept
{
    if (channels == 2)
    {
        RBJHighPass::processPair (filters[0], filters[1], inLeft, inRight, left, right, n);
        return;
    }
    // For mono, the input is copied only when the output is a different buffer.
    if (inLeft != left)
        std::copy (inLeft, inLeft + n, left);
    filters[0].process (left, n);
}

void TightFilter::reset() noexcept
{
    for (auto& f : filters)
        f.reset();
}
} // namespace quenmar_sound
