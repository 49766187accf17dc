#pragma once

#include <juce_core/juce_core.h>

// The twenty built-in profiles: their display names in catalogue order (the items of the
// two profile choices) and their model files in the resource table, each named after its
// profile with ".nam".
namespace quenmar_sound::profileCatalogue
{
inline constexpr int numProfiles = 20;

/** The entries each pedal's profile choice starts on: Brinefall and Kestrelmoor. */
inline constexpr int defaultPedalAProfile = 0;
inline constexpr int defaultPedalBProfile = 10;

/** The display names, index 0 to 19. */
juce::StringArray names();

/** The embedded model file of entry `index`, or an empty block (null data) when the index
    is out of range or the resource is missing. The bytes live as long as the process. */
struct EmbeddedFile
{
    const char* data = nullptr;
    int size = 0;
};
EmbeddedFile modelFile (int index);
} // namespace quenmar_sound::profileCatalogue
