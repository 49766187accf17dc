#pragma once

#include "files/ImpulseResponseFile.h"

#include <optional>

// What the cabinet stage plays: one of the built-in responses, or a user's file, levelled
// alike. Any thread but the audio thread.
namespace quenmar_sound
{
namespace cabinet
{
/** The built-in cabinets in the order of the "cabChoice" parameter. Each is the resource
    file of the same name + ".wav", 48 kHz mono. */
juce::StringArray builtInNames();
} // namespace cabinet

/** The built-in cabinet `index` (0 ... builtInNames().size() − 1) from the resources. */
bool builtInImpulseResponse (int index, ImpulseResponse& response);

/** Scales a user's response so that its mean power gain over 200 Hz to 5 kHz is 0 dB, as
    the built-in set is levelled, whatever its scale. Returns the gain applied (dB); refuses
    (nothing, with the reason in `error`, the response unchanged) a response that passes
    nothing in that band, or whose samples would reach beyond +24 dB once levelled. */
std::optional<double> levelImpulseResponse (ImpulseResponse& response, juce::String& error);
} // namespace quenmar_sound
