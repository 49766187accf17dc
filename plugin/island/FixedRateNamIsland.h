#pragma once

#include <kernels/filter_kernels.h>
#include <nam/dsp.h>

#include <vector>

namespace quenmar_sound
{
// Runs a model at its own sample rate (48 kHz for every built-in profile) inside a host
// running at any rate. Blocks are resampled to the model rate with five-point Lagrange
// interpolation, processed by the model in place, and resampled back; fourth-order
// Butterworth low-passes at 21.5 kHz (or 0.45 × the lower of the two rates when that is
// lower) keep images and aliases out. A fixed priming delay of 16 model samples keeps the
// FIFOs from running dry; it makes the island's latency, latencySamples host samples (for a
// 48 kHz model: 19 at 44.1 kHz, 39 at 88.2 kHz, 42 at 96 kHz, 0 at 48 kHz, where blocks go
// straight to the model).
//
// One island serves one channel of one pedal, on one thread at a time: the loader while
// building, then the audio thread. prepare() allocates; process() does not in normal use.
class FixedRateNamIsland
{
public:
    /** The rate of the built-in profiles, and of a model whose file declares none. */
    static constexpr double defaultModelRate = 48000.0;

    /** Restarts the island from silence for the host rate (Hz; ≤ 1 means the model rate),
        the largest piece handed to the model path and the model's rate (Hz; ≤ 1 means
        defaultModelRate). Allocates. */
    void prepare (double hostRate, int maxBlockSize, double modelRate = defaultModelRate);

    /** One host block of one channel; input and output may differ or be the same buffer.
        Nothing happens when n ≤ 0 or a pointer is null. Audio thread. A non-finite value
        from the model or a filter never leaves: that block is silent and the island
        restarts from its primed state, so the pedal plays again from the next block. */
    void process (nam::DSP& model, double* input, double* output, int n);

    int getLatencySamples() const noexcept { return latencySamples; }
    double getModelRate() const noexcept { return modelRate; }
    bool isActive() const noexcept { return active; }
    int getMaxBlock() const noexcept { return maxBlock; }

private:
    // The island's fourth-order filters: two sections designed once in the pair form the
    // filter kernels run (see runCascade), which also holds their state. They step two
    // samples at a time with pairs at even sample counts since the last restart, so any
    // split of the stream into blocks gives the same samples: a block that ends inside a
    // pair holds that pair's first input.
    struct Cascade
    {
        kernels::PairedCascade filter {};
        float heldInput = 0.0f;
        bool holding = false;

        void reset() noexcept
        {
            for (int k = 0; k < 2; ++k)
                filter.s0[k] = filter.s1[k] = 0.0f;
            heldInput = 0.0f;
            holding = false;
        }
    };

    /** The resampling path for one piece of at most maxBlock samples, in place. */
    void processActive (nam::DSP& model, float* samples, int n);
    /** Filters in place; false when a result was not finite (it is written as 0). */
    static bool runCascade (Cascade& cascade, float* samples, int n) noexcept;
    /** Back to the state prepare() leaves, without allocating: FIFOs primed, histories and
        positions fresh, filters cleared. */
    void restart() noexcept;
    static void compactAndAppend (std::vector<float>& fifo, size_t& readPos, const float* samples, int n);

    bool active = false;
    bool hostAboveModelRate = false;
    bool hostBelowModelRate = false;
    double modelRate = defaultModelRate;
    double hostRate = defaultModelRate;
    double inputStep = 1.0;
    double outputStep = 1.0;
    int maxBlock = 1;
    int latencySamples = 0;

    // Each direction's interpolator reads the five newest samples it has consumed straight
    // from its FIFO, just before the read position: the FIFOs keep them (zeros at the start).
    double inputPosition = 1.0;
    double outputPosition = 1.0;

    Cascade inputAntiAlias;
    Cascade outputSmoothing;
    Cascade modelRateAntiAlias;

    std::vector<float> work;
    std::vector<float> inputFifo;
    std::vector<float> outputFifo;
    std::vector<float> modelBufferF;
    std::vector<double> modelBufferD;
    // Read positions of the interpolators for the current block (window starts, offsets).
    std::vector<int> inputStarts, outputStarts;
    std::vector<float> inputOffsets, outputOffsets;
    size_t inputReadPos = 0;
    size_t outputReadPos = 0;
};
} // namespace quenmar_sound
