#include "PluginProcessor.h"

#include <cmath>

namespace
{
juce::ParameterID pid (const char* id)
{
    return juce::ParameterID { id, 1 };
}

std::unique_ptr<juce::AudioParameterFloat> floatParameter (const char* id, const char* name,
                                                           juce::NormalisableRange<float> range,
                                                           float defaultValue,
                                                           const char* label = nullptr)
{
    auto attributes = juce::AudioParameterFloatAttributes();
    if (label != nullptr)
        attributes = attributes.withLabel (label);

    return std::make_unique<juce::AudioParameterFloat> (pid (id), name, range, defaultValue, attributes);
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout VexholmAudioProcessor::createParameterLayout()
{
    const auto profiles = getProfileNames();

    // Puts Q = 1.0 at the middle of the control's travel; computed in single precision
    // (0.40170565f) so the stored normalised values match earlier releases bit for bit.
    const float shapeSkew = std::log (0.5f) / std::log ((1.0f - 0.35f) / (4.0f - 0.35f));

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (floatParameter ("input", "Input", { -24.0f, 24.0f, 0.01f, 1.0f }, 0.0f));
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid ("pedalAProfile"), "Pedal A", profiles, defaultPedalAProfile));
    layout.add (floatParameter ("pedalAMix", "A Mix", { 0.0f, 1.0f, 0.0001f, 1.0f }, 0.5f));
    layout.add (std::make_unique<juce::AudioParameterBool> (pid ("pedalABypass"), "A Bypass", false));
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid ("pedalBProfile"), "Pedal B", profiles, defaultPedalBProfile));
    layout.add (floatParameter ("pedalBMix", "B Mix", { 0.0f, 1.0f, 0.0001f, 1.0f }, 0.5f));
    layout.add (std::make_unique<juce::AudioParameterBool> (pid ("pedalBBypass"), "B Bypass", true));
    layout.add (floatParameter ("gateThreshold", "Gate Thresh", { -100.0f, 0.0f, 0.01f, 1.0f }, -70.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (pid ("gateActive"), "Gate On", true));
    // Tight cutoff in kHz: 0.6 = 600 Hz.
    layout.add (floatParameter ("tight", "Tight", { 0.0f, 0.6f, 0.0001f, 1.0f }, 0.0f));
    layout.add (floatParameter ("tone", "Tone", { -100.0f, 100.0f, 0.1f, 1.0f }, 0.0f, "%"));
    layout.add (floatParameter ("mid", "Mid", { -8.0f, 8.0f, 0.01f, 1.0f }, 0.0f, "dB"));
    layout.add (floatParameter ("shape", "Shape", { 0.35f, 4.0f, 0.001f, shapeSkew }, 1.0f, "Q"));
    layout.add (floatParameter ("output", "Output", { -12.0f, 12.0f, 0.01f, 1.0f }, 0.0f));
    // The cabinet stage, off by default so that a chain without it sounds as it always has.
    // The mix is in percent of the convolved signal, the rest being the stage's input.
    layout.add (std::make_unique<juce::AudioParameterBool> (pid ("cabActive"), "Cab On", false));
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid ("cabChoice"), "Cabinet",
                                                              quenmar_sound::cabinet::builtInNames(), 0));
    layout.add (floatParameter ("cabMix", "Cab Mix", { 0.0f, 100.0f, 0.1f, 1.0f }, 100.0f, "%"));

    return layout;
}
