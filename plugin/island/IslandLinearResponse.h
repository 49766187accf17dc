#pragma once

#include <memory>
#include <vector>

// The linear part of a fixed-rate island's response at one pair of host and model rates,
// measured with an identity model. A pedal's dry path filters by it so that partial mixes
// do not comb-filter against the wet path (see DryPath.h), and its whole-sample delay is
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
    static IslandLinearResponse measure (double hostRate, double modelRate);

    /** measure()'s result, measured once per pair of rates in the process and shared (a
        pedal's two channels, every instance at the same rate): a profile load then costs
        no measurement. Takes a lock: never the audio thread. */
    static std::shared_ptr<const IslandLinearResponse> shared (double hostRate, double modelRate);

    /** The nearest whole sample of delaySamples, what a host is told. */
    int latencySamples() const noexcept;

    /** Past samples a DryPath reads for this response (0 for the identity). */
    int lookBackSamples() const noexcept;

    /** An upper bound of lookBackSamples() for any model rate at or above minModelRate in
        a host at hostRate: what a DryPath is sized for so that any such response can be
        swapped in without allocating. */
    static int maxLookBackSamples (double hostRate, double minModelRate);
};
} // namespace quenmar_sound
