#pragma once

#include <VST3TestHost.h>

#include <memory>
#include <string>
#include <vector>

// The HALVORN plug-in as the command line drives it: found on disk, loaded through JUCE's
// VST3 hosting like a DAW loads it, and its parameters addressed by their published IDs.
// Message thread only (the program's main thread).
namespace halvorn::cli
{
/** The published parameter IDs in their published order. */
const std::vector<std::string>& parameterIds();

/** `explicitPath` when given, else ~/.vst3/HALVORN.vst3 when installed, else the bundle of
    this build tree. Throws a CliError when the chosen bundle does not exist. */
juce::File resolveBundle (const std::string& explicitPath);

/** Loads the bundle's plug-in for the given rate and block size; CliError on failure. */
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (testhost::VST3TestHost& host, const juce::File& bundle,
                                                       double sampleRate, int blockSize);

/** The hosted parameter published under `id`, or null when the plug-in has none. */
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const std::string& id);

/** The value names of a discrete parameter in order (empty for a continuous one). */
juce::StringArray valueNames (juce::AudioProcessorParameter& parameter);

/** Normalised value for `text`: float parameters take a number in their range, choices a
    value name (case-insensitive), booleans on/off (also true/false, 1/0). Throws a usage
    error naming the valid values or range. */
float normalisedValueFor (juce::AudioProcessorParameter& parameter, const std::string& id, const std::string& text);

/** Applies "ID=VALUE" assignments; every one is checked before any is applied. */
void applyAssignments (juce::AudioPluginInstance& plugin, const std::vector<std::string>& assignments);
} // namespace halvorn::cli
