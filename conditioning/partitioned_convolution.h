#pragma once

#include <memory>
#include <vector>

namespace dsp
{
// Convolution of a float signal with a fixed response, without latency, for long responses
// (speaker cabinets: tens of milliseconds to seconds).
//
// The response is cut into levels of partitions, each level transformed (real
// transforms of the runtime's per-instruction-set kernels) at its own hop:
//   - level 0 covers the first taps with partitions of the block size. It runs on every
//     call with the samples received so far (the missing ones are zeros), so each output
//     sample is ready in the call that brings its input: no latency.
//   - level L ≥ 1, with hop N, covers taps from N on. Its spectra are multiplied once every
//     N samples, when a hop of input is complete, and give the contribution to the next N
//     outputs (overlap-save, a frequency-domain delay line per level).
// Longer hops cost fewer products per sample but the same transforms; the plan picks the
// levels with the smallest estimated cost for the response's length.
//
// Prepare() allocates and plans; Process() and Reset() never allocate, lock or free.
class PartitionedConvolution
{
public:
    PartitionedConvolution();
    ~PartitionedConvolution();
    PartitionedConvolution (const PartitionedConvolution&) = delete;
    PartitionedConvolution& operator= (const PartitionedConvolution&) = delete;

    /** Builds for `response` (length ≥ 1 taps; anything shorter counts as one zero tap) and
        calls of typically up to maxBlock samples. Not for the audio thread. */
    void Prepare (const float* response, int length, int maxBlock);

    /** Silence in the history; the response stays. */
    void Reset() noexcept;

    /** out[i] = Σ_k h[k] · in[i - k] over everything received since Prepare() or Reset().
        Any n ≥ 0 (calls longer than maxBlock run in pieces); `out` may be `in`. */
    void Process (const float* in, float* out, int n) noexcept;

    /** Hop of each level, level 0 first (for tests and benchmarks). */
    std::vector<int> LevelHops() const;

private:
    struct Level;
    struct Storage;

    void runLevelZero (const float* in, float* out, int n) noexcept;
    void completeHop (Level& level) noexcept;
    static void nextHop (Level& level) noexcept;

    std::vector<Level> levels;
    std::unique_ptr<Storage> storage;
};
} // namespace dsp
