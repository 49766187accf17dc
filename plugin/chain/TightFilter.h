#pragma once

#include "chain/RBJFilters.h"

#include <array>

namespace quenmar_sound
{
/** The "tight" high-pass on both chain channels: a resonance-free RBJ high-pass whose cutoff
    the "tight" control sets in kHz (0.6 = 600 Hz; at 0 it floors at 1 Hz). Redesigned only
    when the control moves. Audio thread once prepared. */
class TightFilter
{
public:
    /** Clears the state and designs for `tightKHz` at the new rate (Hz). */
    void prepare (double sampleRate, float tightKHz) noexcept;

    /** Redesigns, keeping the state, when the control moved by more than 1e-5. */
    void update (float tightKHz) noexcept;

    /** Filters the first `channels` (1 or 2) of n samples from `in` into `out` (which may
        be `in`). */
    void process (const double* inLeft, const double* inRight, double* left, double* right, int channels,
                  int n) noexcept;

    void reset() noexcept;

    std::array<RBJHighPass, 2> filters; // left, right

private:
    double sampleRate = 44100.0;
    float lastTight = -1.0f;
};
} // namespace quenmar_sound
