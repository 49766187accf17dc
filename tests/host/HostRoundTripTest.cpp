// Audio and state through the VST3 interface, as a DAW drives them.
#include "VST3TestHost.h"

#include <gtest/gtest.h>

#include <cmath>

using halvorn::testhost::builtBundle;

namespace
{
// The fourteen plug-in parameters as the plug-in itself formats them. The text is exact to
// each parameter's step, whereas the host's cached normalised values keep whatever the host
// last sent before the plug-in snapped it to the step.
std::vector<juce::String> parameterTexts (juce::AudioPluginInstance& plugin)
{
    std::vector<juce::String> texts;
    const auto& params = plugin.getParameters();
    for (int i = 0; i < 14; ++i)
        texts.push_back (params[i]->getName (100) + "=" + params[i]->getCurrentValueAsText());
    return texts;
}

// Runs one silent block so queued parameter changes reach the plug-in's processor.
void flushParameters (juce::AudioPluginInstance& plugin, int blockSize)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
}
} // namespace

TEST (HostRoundTrip, BypassedPedalsPassAToneAndTheIslandLatencyIsReported)
{
    struct Case
    {
        double rate;
        int latency;
    };
    for (const auto& c : { Case { 48000.0, 0 }, Case { 44100.0, 38 } })
    {
        SCOPED_TRACE (c.rate);
        constexpr int blockSize = 256;
        halvorn::testhost::VST3TestHost host;
        auto plugin = host.load (builtBundle(), c.rate, blockSize);
        plugin->prepareToPlay (c.rate, blockSize);
        halvorn::testhost::pumpMessages (100);
        EXPECT_EQ (plugin->getLatencySamples(), c.latency);

        // Both pedals bypassed through the host; the gate opens for a -12 dBFS tone and
        // the tone controls are neutral, so the level passes unchanged.
        plugin->getParameters()[3]->setValueNotifyingHost (1.0f); // "A Bypass"
        plugin->getParameters()[6]->setValueNotifyingHost (1.0f); // "B Bypass"
        double inputEnergy = 0.0, outputEnergy = 0.0;
        juce::MidiBuffer midi;
        int sample = 0;
        for (int block = 0; block < 64; ++block)
        {
            juce::AudioBuffer<float> buffer (2, blockSize);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, 0.25f * (float) std::sin (2.0 * M_PI * 1000.0 * (sample + i) / c.rate));
            if (block >= 32)
                inputEnergy += buffer.getRMSLevel (0, 0, blockSize);
            plugin->processBlock (buffer, midi);
            if (block >= 32)
                outputEnergy += buffer.getRMSLevel (0, 0, blockSize);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
            sample += blockSize;
        }
        EXPECT_NEAR (20.0 * std::log10 (outputEnergy / inputEnergy), 0.0, 0.05);
        plugin->releaseResources();
    }
}

TEST (HostRoundTrip, StateSavedThroughVst3RestoresEveryParameterInASecondInstance)
{
    constexpr int blockSize = 128;
    halvorn::testhost::VST3TestHost host;
    auto first = host.load (builtBundle(), 44100.0, blockSize);
    first->prepareToPlay (44100.0, blockSize);

    auto& params = first->getParameters();
    const auto defaults = parameterTexts (*first);
    // Distinct values for the fourteen plug-in parameters; choices land on whole indices.
    const float targets[] = { 0.73f, 7.0f / 19.0f, 0.21f, 1.0f, 3.0f / 19.0f, 0.88f, 0.0f,
                              0.42f, 0.0f, 0.65f, 0.12f, 0.93f, 0.27f, 0.61f };
    for (int i = 0; i < 14; ++i)
        params[i]->setValueNotifyingHost (targets[i]);
    flushParameters (*first, blockSize);
    const auto saved = parameterTexts (*first);
    for (size_t i = 0; i < 14; ++i)
        ASSERT_NE (saved[i], defaults[i]);

    juce::MemoryBlock state;
    first->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    auto second = host.load (builtBundle(), 44100.0, blockSize);
    second->prepareToPlay (44100.0, blockSize);
    ASSERT_EQ (parameterTexts (*second), defaults);
    second->setStateInformation (state.getData(), (int) state.getSize());
    flushParameters (*second, blockSize);

    EXPECT_EQ (parameterTexts (*second), saved);
}
