#pragma once

#include "FixedRateNamIsland.h"

#include <vector>

// A pedal's dry path, matched to its wet path. The wet signal goes through a fixed-rate
// island (resampling to the model rate and back), whose delay is fractional and whose
// Lagrange interpolators and anti-alias filters roll the top octave off. A dry path that
// only delayed by whole samples would comb-filter against the wet one at partial mix
// (−3.7 dB at 20 kHz at 88.2 kHz, 50 % mix), and even an ideal fractional delay leaves
// about 1 dB of ripple at 16 kHz at 44.1 kHz, because the wet side droops there.
//
// So while a pedal runs a model, its dry path is a short FIR: the island's own linear
// response with an identity model, measured once per rate. At every frequency up to 16 kHz
// it gives the wet path's delay within a few hundredths of a sample and its level within a
// few hundredths of a dB. A bypassed pedal, or one without a model, has nothing to blend
// with and stays transparent: its dry path is the nearest whole-sample delay, which is also
// the latency the pedal reports.

namespace quenmar_sound
{
/** The linear part of an island's response at one host rate: taps[k] applies to the input
    firstTap + k samples back. No taps means the island is inactive (host at the model
    rate) and the response is the identity. */
struct IslandLinearResponse
{
    double delaySamples = 0.0; ///< phase delay at 1 kHz, host samples (the island's true delay)
    int firstTap = 0;
    std::vector<double> taps;

    /** Runs a private island with an identity model on impulses at many phases of its
        resampling grid and averages the responses, which cancels the grid's periodic time
        variance and leaves the time-invariant part. Allocates and takes about a millisecond:
        prepareToPlay or a loader thread, never the audio thread. */
    static IslandLinearResponse measure (double hostRate, double modelRate = FixedRateNamIsland::defaultModelRate);

    /** The nearest whole sample of delaySamples, what a host is told. */
    int latencySamples() const noexcept;
};

/** One channel of a pedal's dry path: filters its input by an IslandLinearResponse. Audio
    thread once prepared: process() never allocates. */
class DryPath
{
public:
    /** Takes the response and sizes for blocks of up to maxBlock samples; empties the
        history. Allocates. */
    void prepare (const IslandLinearResponse& response, int maxBlock);

    /** Clears the history; no allocation. */
    void reset() noexcept;

    /** n samples of `in` into `out` (distinct buffers): through the matched filter when
        matchWet, else delayed by the response's nearest whole sample. Either way the
        history runs on, so switching between blocks is seamless. Before prepare() it
        copies. */
    void process (const double* in, double* out, int n, bool matchWet) noexcept;

private:
    std::vector<double> taps;
    int firstTap = 0;
    int wholeDelay = 0;           // the response's latencySamples()
    int lookBack = 0;             // past samples either form reads
    std::vector<double> history;  // [lookBack past samples | current block]
};
} // namespace quenmar_sound
