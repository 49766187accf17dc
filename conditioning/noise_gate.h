#pragma once

#include "conditioning/dsp.h"

#include <unordered_set>
#include <vector>

// Noise gate in two blocks: a Trigger that follows the level of its input and computes a
// per-sample, per-channel gain reduction in dB (0 = open, negative = reduced), and a Gain
// that applies such a reduction matrix. The trigger hands its matrix to every registered
// gain on each Process call. Levels are powers: dB = 10·log10(level).
//
// Both blocks belong to the audio thread.
namespace dsp::noise_gate
{
class Gain;

/** Trigger settings; times in seconds, levels in dB. */
struct TriggerSettings
{
    double timeConstant = 0.05; // level-detector half-life
    double thresholdDb = -60.0;
    double ratio = 1.5;         // curvature of the reduction below the threshold
    double openTime = 0.002;    // full range to open, at the fastest (from deep closure, below
                                // -30 dB of reduction, the gain rises linearly within 0.8 ms)
    double holdTime = 0.05;     // below the threshold this long before closing starts
    double closeTime = 0.05;    // open to full reduction, at the fastest
};

class Trigger : public DSP
{
public:
    enum class State
    {
        Adjusting = 0, // the reduction moves toward its target
        OpenHold = 1   // fully open
    };

    /** Copies the input to the output unchanged, updates the reduction matrix and hands it
        to every listener. */
    double** Process (double** inputs, size_t numChannels, size_t numFrames) override;

    /** Updates the reduction matrix only: what Process does without the copy of the input
        and without the listeners, for a caller that reads the matrix itself. */
    void Analyse (double** inputs, size_t numChannels, size_t numFrames);

    /** Also reserves the detector's state and the reduction matrix. The first block after
        it still starts every channel closed. */
    void Prepare (size_t numChannels, size_t maxFrames) override;

    void SetSettings (const TriggerSettings& newSettings) noexcept { settings = newSettings; }
    void SetSampleRate (double newSampleRate) noexcept { sampleRate = newSampleRate; }
    void AddListener (Gain* gain) { listeners.insert (gain); }

    const TriggerSettings& GetSettings() const noexcept { return settings; }
    /** The reduction of the last block, [channel][frame], in dB. */
    const std::vector<std::vector<double>>& GetReductionDb() const noexcept { return reductionDb; }
    State GetState (size_t channel) const { return state.at (channel); }
    /** Whether every reduction of the last block, on every channel, was exactly 0 dB: the
        gain then passes its input unchanged. */
    bool WasFullyOpen() const noexcept { return fullyOpen; }

    /** Full closure in dB: −ratio·(−120 − threshold)² for thresholds above −120 dB, else 0. */
    double GetMaxReductionDb() const noexcept;

protected:
    void _PrepareBuffers (size_t numChannels, size_t numFrames) override;

private:
    TriggerSettings settings;
    std::vector<State> state;
    std::vector<double> levelPower;
    std::vector<std::vector<double>> reductionDb;
    std::vector<double> lastReductionDb;
    double sampleRate = 48000.0;
    std::vector<double> heldTime;
    std::vector<unsigned char> fastOpening; // per channel: opening from deep closure
    bool fullyOpen = false;
    std::unordered_set<Gain*> listeners; // not owned
};

class Gain : public DSP
{
public:
    /** Multiplies each sample by 10^(reduction/10). Throws std::runtime_error when the
        matrix the trigger delivered does not match the block's channel or frame count. */
    double** Process (double** inputs, size_t numChannels, size_t numFrames) override;

    /** The same with a reduction matrix the caller holds (a trigger's), read in place. */
    double** Process (const std::vector<std::vector<double>>& matrix, double** inputs, size_t numChannels,
                      size_t numFrames);

    void SetGainReductionDB (const std::vector<std::vector<double>>& newReductionDb);

private:
    std::vector<std::vector<double>> reductionDb;
};
} // namespace dsp::noise_gate
