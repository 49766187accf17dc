#pragma once

#include <conditioning/noise_gate.h>

namespace quenmar_sound
{
/** The chain's noise gate: the gate blocks with the chain's fixed timing (10 ms detector,
    5 ms opening, 10 ms hold, 50 ms closing, ratio 0.1) and the threshold the player sets.
    Audio thread once prepared. */
class NoiseGateStage
{
public:
    /** Rate of the chain (Hz), and the blocks to come: numChannels channels of at most
        maxFrames samples, which then never allocate. */
    void prepare (double sampleRate, int numChannels, int maxFrames);

    /** Gates `numChannels` channels of numFrames samples read from `channels`. Returns the
        gated channels: the gate's own buffers, valid until the next call, or `channels`
        itself when the gate stayed fully open over the block. */
    double** process (double thresholdDb, double** channels, int numChannels, int numFrames);

private:
    dsp::noise_gate::Trigger trigger;
    dsp::noise_gate::Gain gain;
    double sampleRate = 44100.0;
};
} // namespace quenmar_sound
