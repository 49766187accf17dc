#include "chain/NoiseGateStage.h"

#include <algorithm>

namespace quenmar_sound
{
void NoiseGateStage::prepare (double rate, int numChannels, int maxFrames)
{
    sampleRate = rate;
    trigger.SetSampleRate (rate);
    trigger.Prepare ((size_t) std::max (numChannels, 1), (size_t) std::max (maxFrames, 1));
    gain.Prepare ((size_t) std::max (numChannels, 1), (size_t) std::max (maxFrames, 1));
}

double** NoiseGateStage::process (double thresholdDb, double** channels, int numChannels, int numFrames)
{
    dsp::noise_gate::TriggerSettings settings;
    settings.timeConstant = 0.01;
    settings.thresholdDb = thresholdDb;
    settings.ratio = 0.1;
    settings.openTime = 0.005;
    settings.holdTime = 0.01;
    settings.closeTime = 0.05;
    trigger.SetSettings (settings);
    trigger.SetSampleRate (sampleRate);

    // The gain reads the trigger's reduction in place: no copy of the input, none of the
    // matrix. Open throughout the block (a guitar being played), the gain is 1 everywhere:
    // the input is the output.
    trigger.Analyse (channels, (size_t) numChannels, (size_t) numFrames);
    if (trigger.WasFullyOpen())
        return channels;
    return gain.Process (trigger.GetReductionDb(), channels, (size_t) numChannels, (size_t) numFrames);
}
} // namespace quenmar_sound
