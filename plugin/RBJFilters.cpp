/*
 * Biquad filters on double samples. setParams designs a second-order high-pass from rate, cutoff
 * and Q. process and processPair run it over a block, carrying two past inputs and two past
 * outputs from one block to the next. RBJBiquad takes a six-value coefficient set in the order b0,
 * b1, b2, a0, a1, a2.
 */
#include "RBJFilters.h"

#include <algorithm>
#include <cmath>

void RBJHighPass::setParams (double sampleRate, double cutoffHz, double q) noexcept
{
    if (sampleRate <= 0.0)
        return;

    // The cutoff is clamped to between 1 Hz and 0.45 of the rate; at 48 kHz a 30 kHz request
    // becomes 21600 Hz.
    const double f = cutoffHz < 1.0 ? 1.0 : std::min (cutoffHz, 0.45 * sampleRate);
    const double w0 = 2.0 * M_PI * f / sampleRate;
    const double alpha = std::sin (w0) / (2.0 * q);
    const double c = std::cos (w0);
    const double a0 = 1.0 + alpha;

    // Every coefficient is divided by a0, so the per-sample loop needs no division.
    b0 = (1.0 + c) / 2.0 / a0;
    b1 = -(1.0 + c) / a0;
    b2 = (1.0 + c) / 2.0 / a0;
    a1 = -2.0 * c / a0;
    a2 = (1.0 - alpha) / a0;
}

void RBJHighPass::process (std::vector<double>& buffer, int n) noexcept
{
    if (n <= 0)
        return;

    // State in locals for the loop, written back once.
    double sx1 = x1, sx2 = x2, sy1 = y1, sy2 = y2;
    double* data = buffer.data();
    for (int i = 0; i < n; ++i)
    {
        const double x = data[i];
        const double y = b0 * x + b1 * sx1 + b2 * sx2 - a1 * sy1 - a2 * sy2;
        sx2 = sx1;
        sx1 = x;
        sy2 = sy1;
        sy1 = y;
        data[i] = y;
    }
    x1 = sx1;
    x2 = sx2;
    y1 = sy1;
    y2 = sy2;
}

void RBJHighPass::processPair (RBJHighPass& left, RBJHighPass& right, double* l, double* r, int n) noexcept
{
    // Both filters work on local copies and are written back after the loop, which keeps the state
    // out of memory inside it.
    RBJHighPass a = left, b = right;
    for (int i = 0; i < n; ++i)
    {
        const double xl = l[i], xr = r[i];
        const double yl = a.b0 * xl + a.b1 * a.x1 + a.b2 * a.x2 - a.a1 * a.y1 - a.a2 * a.y2;
        const double yr = b.b0 * xr + b.b1 * b.x1 + b.b2 * b.x2 - b.a1 * b.y1 - b.a2 * b.y2;
        a.x2 = a.x1;
        a.x1 = xl;
        a.y2 = a.y1;
        a.y1 = yl;
        b.x2 = b.x1;
        b.x1 = xr;
        b.y2 = b.y1;
        b.y1 = yr;
        l[i] = yl;
        r[i] = yr;
    }
    left = a;
    right = b;
}

void RBJBiquad::setCoefficients (const std::array<float, 6>& c) noexcept
{
    // A zero a0 leaves the coefficients unscaled rather than dividing by zero.
    const float s = c[3] != 0.0f ? 1.0f / c[3] : 1.0f;
    b0 = c[0] * s;
    b1 = c[1] * s;
    b2 = c[2] * s;
    a1 = c[4] * s;
    a2 = c[5] * s;
}
