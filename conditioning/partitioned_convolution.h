#pragma once

#include <memory>
#include <vector>

namespace dsp
{
// Convolution of a float signal with a fixed response, without latency, for long responses
// (speaker cabinets: tens of milliseconds to seconds), at a cost per call that follows the
// call's length and not where the call falls in the schedule.
//
// The response is cut into a head and levels of partitions:
//   - level L, with hop N (a power of two from 64 on), covers taps from 2N on in partitions
//     of N taps; each level starts where the one before ends. When a hop of input is
//     complete, the level transforms its frame (the last 2N samples), multiplies the last
//     hops' spectra with the partitions' (a frequency-domain delay line, overlap-save) and
//     transforms back: the contribution to the outputs from one hop after the frame's end
//     on, since the level's taps start 2N back. That work runs in small steps during the
//     next hop, while the level's result is not yet due.
//   - the head, the taps before the first level (twice its hop), makes each output in the
//     call that brings its input: directly, or, for pieces of at least half a first hop when
//     calls are typically that long (first hop 128), by transforming the first hop's frame
//     so far, into whose inverse the first level's products also go (that level then needs
//     no transforms of its own while the calls stay long).
// Each sample received earns each level credit, its estimated work per sample with a small
// margin, and the level spends it on its next steps: each step as many elements of its
// current pass (or bins of its current partition) as the credit pays for, at least a few
// vectors. The work per call is therefore the call's share of the whole, give or take a few
// vectors per level; a level whose hop ends with work left finishes it then (a safety net
// the margin keeps idle). Levels too large for the cache ask for the memory of their next
// steps ahead of them.
// The output does not depend on when the steps run; with the direct head it does not depend
// on how the input is cut into calls either (the transformed head rounds differently).
//
// Prepare() allocates and plans; Process() and Reset() never allocate, lock or free.
class PartitionedConvolution
{
public:
    PartitionedConvolution();
    ~PartitionedConvolution();
    PartitionedConvolution (const PartitionedConvolution&) = delete;
    PartitionedConvolution& operator= (const PartitionedConvolution&) = delete;

    /** Builds for `response` (length ≥ 1 taps; anything shorter, or no response, counts as
        one zero tap), for calls of typically `typicalCall` samples: any calls work, the cost
        is planned for these. Instances that run side by side on the same calls (the two
        channels of a stereo stage) pass different `stagger`s (0 or 1): their levels' work
        then runs slightly apart, so that their costliest steps fall on different calls; the
        output does not change. Not for the audio thread. */
    void Prepare (const float* response, int length, int typicalCall, int stagger = 0);

    /** Silence in the history; the response stays. */
    void Reset() noexcept;

    /** out[i] = Σ_k h[k] · in[i - k] over everything received since Prepare() or Reset().
        Any n ≥ 0; `out` may be `in`. */
    void Process (const float* in, float* out, int n) noexcept;

    /** Hop of each level, the first level first (for tests and benchmarks). */
    std::vector<int> LevelHops() const;

    /** Taps of the head (a multiple of 16; zeros past the response's end). */
    int HeadTaps() const noexcept;

    /** Work done since Prepare(), in the kernels' elements (for tests and benchmarks). */
    struct Work
    {
        long long headTaps = 0;        // multiply-adds of the direct head
        long long transformPoints = 0; // elements of the transforms' passes
        long long products = 0;        // complex multiply-adds of spectra, bins × partitions
        double levelsCost = 0.0;       // the levels' steps' estimated cost, in radix-2
                                       // butterflies (the measure the pace evens out)
    };
    Work WorkDone() const noexcept;

private:
    struct Phase;
    struct Level;
    struct Storage;

    void runPiece (const float* in, float* out, int k) noexcept;
    void runTransformedHead (float* out, int k) noexcept;
    void makePlaying (Level& level) noexcept;
    void finish (Level& level, size_t phase) noexcept;
    double runSteps (Level& level, size_t until, double allowance) noexcept;
    void runFrame (Level& level) noexcept;
    void prefetchProducts (Level& level) noexcept;
    void prefetchNextStep (const Level& level) noexcept;
    void startHop (Level& level, bool headTransformedFrame) noexcept;

    std::vector<Level> levels;
    std::unique_ptr<Storage> storage;
};
} // namespace dsp
