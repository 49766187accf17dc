/*
 * Builds the plug-in's parameters in their published order, then binds each parameter's raw value
 * for lock-free reads. createParameterLayout turns the shared IDs into float, choice and switch
 * parameters. The two profile choices list the catalogue's names, and the cabinet choice lists the
 * built-in cabinet names. ParameterAtomics must be built from a tree made with this layout,
 * because it looks each ID up once and keeps the returned pointers.
 */
#include "processor/ParameterLayout.h"

#include "processor/ParameterIDs.h"
#include "sources/CabinetResponses.h"
#include "sources/ProfileCatalogue.h"

#include <cmath>

namespace quenmar_sound
{

namespace
{
juce::ParameterID pid (const char* id)
{
    // Every parameter carries version hint 1, as ParameterLayout.h states.
    return juce::ParameterID { id, 1 };
}

std::unique_ptr<juce::AudioParameterFloat> floatParameter (const char* id, const char* name,
                                                           juce::NormalisableRange<float> range,
                                                           float defaultValue,
                                                           const char* label = nullptr)
{
    auto attributes = juce::AudioParameterFloatAttributes();
    // The label is set only when one is given; every other attribute keeps JUCE's defaults.
    if (label != nullptr)
        attributes = attributes.withLabel (label);

    return std::make_unique<juce::AudioParameterFloat> (pid (id), name, range, defaultValue, attributes);
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    // Both pedals share one name list, so a choice index names the same catalogue entry in Pedal A
    // and Pedal B.
    const auto profiles = profileCatalogue::names();

    // Puts Q = 1.0 at the middle of the control's travel; computed in single precision
    // (0.40170565f) so the stored normalised values match earlier releases bit for bit.
    const float shapeSkew = std::log (0.5f) / std::log ((1.0f - 0.35f) / (4.0f - 0.35f));

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // Each range is written as {start, end, interval, skew}; a skew of 1 gives linear travel.
    layout.add (floatParameter (parameterIDs::input, "Input", { -24.0f, 24.0f, 0.01f, 1.0f }, 0.0f));
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid (parameterIDs::pedalAProfile), "Pedal A", profiles, profileCatalogue::defaultPedalAProfile));
    layout.add (floatParameter (parameterIDs::pedalAMix, "A Mix", { 0.0f, 1.0f, 0.0001f, 1.0f }, 0.5f));
    layout.add (std::make_unique<juce::AudioParameterBool> (pid (parameterIDs::pedalABypass), "A Bypass", false));
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid (parameterIDs::pedalBProfile), "Pedal B", profiles, profileCatalogue::defaultPedalBProfile));
    layout.add (floatParameter (parameterIDs::pedalBMix, "B Mix", { 0.0f, 1.0f, 0.0001f, 1.0f }, 0.5f));
    // Pedal B starts bypassed while Pedal A starts active, so a fresh instance plays one pedal.
    layout.add (std::make_unique<juce::AudioParameterBool> (pid (parameterIDs::pedalBBypass), "B Bypass", true));
    layout.add (floatParameter (parameterIDs::gateThreshold, "Gate Thresh", { -100.0f, 0.0f, 0.01f, 1.0f }, -70.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (pid (parameterIDs::gateActive), "Gate On", true));
    // Tight cutoff in kHz: 0.6 = 600 Hz.
    layout.add (floatParameter (parameterIDs::tight, "Tight", { 0.0f, 0.6f, 0.0001f, 1.0f }, 0.0f));
    layout.add (floatParameter (parameterIDs::tone, "Tone", { -100.0f, 100.0f, 0.1f, 1.0f }, 0.0f, "%"));
    layout.add (floatParameter (parameterIDs::mid, "Mid", { -8.0f, 8.0f, 0.01f, 1.0f }, 0.0f, "dB"));
    // Worked example: with skew 0.40170565, JUCE maps 1.0 to the proportion (0.65 / 3.65)^0.4017,
    // which is about 0.178^0.4017, or 0.5, so the default sits at mid-travel.
    layout.add (floatParameter (parameterIDs::shape, "Shape", { 0.35f, 4.0f, 0.001f, shapeSkew }, 1.0f, "Q"));
    layout.add (floatParameter (parameterIDs::output, "Output", { -12.0f, 12.0f, 0.01f, 1.0f }, 0.0f));
    // The cabinet stage, off by default so that a chain without it sounds as it always has.
    // The mix is in percent of the convolved signal, the rest being the stage's input.
    layout.add (std::make_unique<juce::AudioParameterBool> (pid (parameterIDs::cabActive), "Cab On", false));
    // The cabinet choice starts on index 0, the first built-in name.
    layout.add (std::make_unique<juce::AudioParameterChoice> (pid (parameterIDs::cabChoice), "Cabinet",
                                                              cabinet::builtInNames(), 0));
    layout.add (floatParameter (parameterIDs::cabMix, "Cab Mix", { 0.0f, 100.0f, 0.1f, 1.0f }, 100.0f, "%"));

    return layout;
}

ParameterAtomics::ParameterAtomics (juce::AudioProcessorValueTreeState& parameters)
{
    // JUCE returns null for an ID that is not in the tree, so every ID bound here must appear in
    // createParameterLayout. The pointers stay valid as long as the tree they came from.
    const auto bind = [&parameters] (const char* id) { return parameters.getRawParameterValue (id); };
    input = bind (parameterIDs::input);
    pedalAProfile = bind (parameterIDs::pedalAProfile);
    pedalAMix = bind (parameterIDs::pedalAMix);
    pedalABypass = bind (parameterIDs::pedalABypass);
    pedalBProfile = bind (parameterIDs::pedalBProfile);
    pedalBMix = bind (parameterIDs::pedalBMix);
    pedalBBypass = bind (parameterIDs::pedalBBypass);
    gateThreshold = bind (parameterIDs::gateThreshold);
    gateActive = bind (parameterIDs::gateActive);
    tight = bind (parameterIDs::tight);
    tone = bind (parameterIDs::tone);
    mid = bind (parameterIDs::mid);
    shape = bind (parameterIDs::shape);
    output = bind (parameterIDs::output);
    cabActive = bind (parameterIDs::cabActive);
    cabChoice = bind (parameterIDs::cabChoice);
    cabMix = bind (parameterIDs::cabMix);
}
} // namespace quenmar_sound
