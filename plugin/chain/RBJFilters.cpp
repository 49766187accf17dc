/*
 * Implements the double-precision high-pass as a scalar loop and as a two-lane vector loop, stores
 * a0-normalised coefficients for the float biquad, and passes JUCE's cookbook designs straight
 * through. setParams and setCoefficients only replace coefficients, so a design change mid-stream
 * keeps the filter's history. Both process paths copy the state into locals and write it back
 * after the block.
 */
#include "chain/RBJFilters.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace quenmar_sound
{

void RBJHighPass::setParams (double sampleRate, double cutoffHz, double q) noexcept
{
    if (sampleRate <= 0.0)
        return;

    // Cutoffs under 1 Hz become 1 Hz and high ones are capped: at 48 kHz a 30 kHz request becomes
    // 21.6 kHz, which keeps w0 below 0.9π.
    const double f = cutoffHz < 1.0 ? 1.0 : std::min (cutoffHz, 0.45 * sampleRate);
    const double w0 = 2.0 * M_PI * f / sampleRate;
    // With the q of 0.7071 that TightFilter passes, alpha is sin(w0)/1.4142, the flat
    // (Butterworth) response.
    const double alpha = std::sin (w0) / (2.0 * q);
    const double c = std::cos (w0);
    const double a0 = 1.0 + alpha;

    // Everything is divided by a0 so the recursion needs no a0 term. b0 = b2 and b1 = −2·b0, so b0
    // + b1 + b2 = 0: a constant input settles to 0.
    b0 = (1.0 + c) / 2.0 / a0;
    b1 = -(1.0 + c) / a0;
    b2 = (1.0 + c) / 2.0 / a0;
    a1 = -2.0 * c / a0;
    a2 = (1.0 - alpha) / a0;
}

void RBJHighPass::process (double* data, int n) noexcept
{
    if (n <= 0)
        return;

    // State in locals for the loop, written back once.
    double sx1 = x1, sx2 = x2, sy1 = y1, sy2 = y2;
    for (int i = 0; i < n; ++i)
    {
        const double x = data[i];
        // The newest output enters last: the recursion through y1 is one multiply and one
        // subtraction long.
        const double y = ((b0 * x + b1 * sx1 + b2 * sx2) - a2 * sy2) - a1 * sy1;
        sx2 = sx1;
        sx1 = x;
        sy2 = sy1;
        sy1 = y;
        data[i] = y;
    }
    // The state is written back so the next block continues the recursion. n ≤ 0 returns before
    // this, leaving the state untouched.
    x1 = sx1;
    x2 = sx2;
    y1 = sy1;
    y2 = sy2;
}

void RBJHighPass::processPair (RBJHighPass& left, RBJHighPass& right, double* l, double* r, int n) noexcept
{
    // The in-place form passes the same buffers as input and output. Each iteration reads inL[i]
    // and inR[i] before it writes l[i] and r[i].
    processPair (left, right, l, r, l, r, n);
}

void RBJHighPass::processPair (RBJHighPass& left, RBJHighPass& right, const double* inL, const double* inR, double* l,
                               double* r, int n) noexcept
{
    // Left and right in the two lanes of one vector: the same arithmetic per lane as
    // process(), one instruction per step for both channels.
    typedef double Pair __attribute__ ((vector_size (16)));
    // Lane 0 holds the left filter and lane 1 the right, so the two channels may carry different
    // designs.
    const Pair b0 = { left.b0, right.b0 }, b1 = { left.b1, right.b1 }, b2 = { left.b2, right.b2 };
    const Pair a1 = { left.a1, right.a1 }, a2 = { left.a2, right.a2 };
    Pair x1 = { left.x1, right.x1 }, x2 = { left.x2, right.x2 }, y1 = { left.y1, right.y1 }, y2 = { left.y2, right.y2 };
    for (int i = 0; i < n; ++i)
    {
        const Pair x = { inL[i], inR[i] };
        const Pair y = ((b0 * x + b1 * x1 + b2 * x2) - a2 * y2) - a1 * y1; // as in process()
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        l[i] = y[0];
        r[i] = y[1];
    }
    // Lane 0 of each state vector goes back to the left filter and lane 1 to the right.
    left.x1 = x1[0];
    left.x2 = x2[0];
    left.y1 = y1[0];
    left.y2 = y2[0];
    right.x1 = x1[1];
    right.x2 = x2[1];
    right.y1 = y1[1];
    right.y2 = y2[1];
}

void RBJBiquad::setCoefficients (const std::array<float, 6>& c) noexcept
{
    // c[3] is a0. For a0 = 2, the stored b0 is c[0]/2. When a0 is 0 the scale is 1, and the values
    // are kept as given.
    const float s = c[3] != 0.0f ? 1.0f / c[3] : 1.0f;
    b0 = c[0] * s;
    b1 = c[1] * s;
    b2 = c[2] * s;
    a1 = c[4] * s;
    a2 = c[5] * s;
}

namespace rbj
{
using Designs = juce::dsp::IIR::ArrayCoefficients<float>;

// Each wrapper returns JUCE's six-value array unchanged, for RBJBiquad::setCoefficients to
// normalise.
std::array<float, 6> lowPass (double sampleRate, float cutoffHz, float q)
{
    return Designs::makeLowPass (sampleRate, cutoffHz, q);
}

std::array<float, 6> highPass (double sampleRate, float cutoffHz)
{
    return Designs::makeHighPass (sampleRate, cutoffHz);
}

std::array<float, 6> lowShelf (double sampleRate, float cornerHz, float q, float gain)
{
    return Designs::makeLowShelf (sampleRate, cornerHz, q, gain);
}

std::array<float, 6> highShelf (double sampleRate, float cornerHz, float q, float gain)
{
    return Designs::makeHighShelf (sampleRate, cornerHz, q, gain);
}

std::array<float, 6> peak (double sampleRate, float centreHz, float q, float gain)
{
    return Designs::makePeakFilter (sampleRate, centreHz, q, gain);
}
} // namespace rbj
} // namespace quenmar_sound
