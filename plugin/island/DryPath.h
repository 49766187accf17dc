#pragma once

#include "island/IslandLinearResponse.h"

#include <vector>

// A pedal's dry path, matched to its wet path. The wet signal goes through a fixed-rate
// island (resampling to the model rate and back), whose delay is fractional and whose
// Lagrange interpolators and anti-alias filters roll the top octave off. A dry path that
// only delayed by whole samples would comb-filter against the wet one at partial mix
// (−3.7 dB at 20 kHz at 88.2 kHz, 50 % mix), and even an ideal fractional delay leaves
// about 1 dB of ripple at 16 kHz at 44.1 kHz, because the wet side droops there.
//
// So while a pedal runs a model, its dry path is a short FIR: the island's own linear
// response with an identity model, measured once per pair of host and model rates. The
// response travels with the model it was measured for (ResamplingNAM carries it), so a
// pedal that swaps to a model of another rate swaps its dry path in the same hand-over. At
// every frequency up to 16 kHz it gives the wet path's delay within a few hundredths of a
// sample and its level within a few hundredths of a dB. A bypassed pedal, or one without a model, has nothing to blend
// with and stays transparent: its dry path is the nearest whole-sample delay, which is also
// the latency the pedal reports.

namespace quenmar_sound
{
/** One channel of a pedal's dry path: filters its input by an IslandLinearResponse that
    may change from block to block. Audio thread once prepared: process() never allocates. */
class DryPath
{
public:
    /** Sizes for responses that read up to maxLookBack past samples and for blocks of up to
        maxBlock samples; empties the history. Allocates. */
    void prepare (int maxLookBack, int maxBlock);

    /** Clears the history; no allocation. */
    void reset() noexcept;

    /** The n-sample dry signal of `in`: through the response's matched filter when
        matchWet, else delayed by its nearest whole sample. Returns where it is: `in` itself
        when that delay is 0 (a model at the host's rate), else `out` (a buffer distinct
        from `in`). The history holds past input whatever the response, so switching form
        or response between blocks is seamless. Before prepare(), or for a response that
        reads further back than prepare() allowed, the dry signal is `in`. */
    const double* process (const IslandLinearResponse& response, const double* in, double* out, int n,
                           bool matchWet) noexcept;

private:
    int capacity = 0;             // past samples kept
    int maxBlock = 0;
    int position = 0;             // where the next block is written; capacity past samples precede it
    // Input samples; the window [position - capacity, position + block) slides along and
    // is moved back to the start only when it reaches the end, so a block costs no copy of
    // the whole history (which is long for models at low rates).
    std::vector<double> history;
};
} // namespace quenmar_sound
