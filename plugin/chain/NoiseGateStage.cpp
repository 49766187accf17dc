#include "chain/NoiseGateStage.h"

namespace quenmar_sound
{
void NoiseGateStage::prepare (double rate)
{
    sampleRate = rate;
    trigger.SetSampleRate (rate);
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
