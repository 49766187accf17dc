// Audio and state through the VST3 interface, as a DAW drives them.
#include "../PrivateHome.h"
#include "../TemporaryFolder.h"
#include "VST3TestHost.h"

#include <gtest/gtest.h>

#include <cmath>

using halvorn::testhost::builtBundle;

namespace
{
// The plug-in parameters by name, in the plug-in's order.
const char* const parameterNames[] = { "Input",       "Pedal A", "A Mix",   "A Bypass", "Pedal B",
                                       "B Mix",       "B Bypass", "Gate Thresh", "Gate On", "Tight",
                                       "Tone",        "Mid",      "Shape",   "Output",   "Cab On",
                                       "Cabinet",     "Cab Mix" };

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName (100) == name)
            return parameter;
    return nullptr;
}

// The plug-in parameters as the host shows them (VST3: the plug-in's own text,
// exact to each parameter's step; LV2: the value in the parameter's range). Found by name:
// JUCE's LV2 hosting lists the parameters in the order of their URIs, not the plug-in's.
std::vector<juce::String> parameterTexts (juce::AudioPluginInstance& plugin)
{
    std::vector<juce::String> texts;
    for (const auto* name : parameterNames)
        if (auto* parameter = parameterNamed (plugin, name))
            texts.push_back (juce::String (name) + "=" + parameter->getCurrentValueAsText());
        else
            texts.push_back (juce::String (name) + " missing");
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

// Saved by one instance and restored into a second, through each format's own state: the
// VST3 component's, and the LV2 state (lilv's, the plug-in's state as a base64 string) with
// JUCE's LV2 host sending its cached parameter values around it. LV2 runs with a home of
// its own: JUCE's LV2 hosting reads ~/.lv2 first, where an installed bundle would win.
TEST (HostRoundTrip, StateSavedThroughEachFormatRestoresEveryParameterInASecondInstance)
{
    const TemporaryFolder folder;
    const PrivateHome home (folder.folder.getFile());

    for (const auto& bundle : { builtBundle(), halvorn::testhost::builtLv2Bundle() })
    {
        SCOPED_TRACE (bundle.getFileName());
        constexpr int blockSize = 128;
        halvorn::testhost::VST3TestHost host;
        auto first = host.load (bundle, 44100.0, blockSize);
        first->prepareToPlay (44100.0, blockSize);

        const auto defaults = parameterTexts (*first);
        // Distinct values for the plug-in's parameters; choices land on whole indices.
        const float targets[] = { 0.73f, 7.0f / 19.0f, 0.21f, 1.0f, 3.0f / 19.0f, 0.88f, 0.0f, 0.42f, 0.0f,
                                  0.65f, 0.12f,        0.93f, 0.27f, 0.61f,        1.0f,  3.0f / 8.0f, 0.37f };
        static_assert (std::size (targets) == std::size (parameterNames));
        for (size_t i = 0; i < std::size (targets); ++i)
            if (auto* parameter = parameterNamed (*first, parameterNames[i]))
                parameter->setValueNotifyingHost (targets[i]);
        flushParameters (*first, blockSize);
        halvorn::testhost::pumpMessages (50);
        const auto saved = parameterTexts (*first);
        for (size_t i = 0; i < std::size (targets); ++i)
            ASSERT_NE (saved[i], defaults[i]);

        juce::MemoryBlock state;
        first->getStateInformation (state);
        ASSERT_GT (state.getSize(), 0u);

        auto second = host.load (bundle, 44100.0, blockSize);
        second->prepareToPlay (44100.0, blockSize);
        ASSERT_EQ (parameterTexts (*second), defaults);
        second->setStateInformation (state.getData(), (int) state.getSize());
        flushParameters (*second, blockSize);
        halvorn::testhost::pumpMessages (50);
        flushParameters (*second, blockSize);

        // LV2 texts are numbers from the host's cache, which keeps what it last sent before
        // the plug-in snapped it to its step (the finest: Shape's 0.001).
        const auto restored = parameterTexts (*second);
        for (size_t i = 0; i < std::size (targets); ++i)
        {
            const auto a = restored[i].fromFirstOccurrenceOf ("=", false, false);
            const auto b = saved[i].fromFirstOccurrenceOf ("=", false, false);
            const bool numbers = a.containsOnly ("-0123456789.") && b.containsOnly ("-0123456789.");
            if (numbers && bundle != builtBundle())
                EXPECT_NEAR (a.getDoubleValue(), b.getDoubleValue(), 0.001) << parameterNames[i];
            else
                EXPECT_EQ (restored[i], saved[i]);
        }
    }
}
