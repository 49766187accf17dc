#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// Reading a saved state blob defensively. A host hands back whatever a project file holds:
// damaged, truncated or hostile bytes must never crash, hang or poison a parameter.
namespace quenmar_sound::stateCodec
{
/** getXmlFromBinary for the text a state can hold, refusing what the framework's XML reader
    mishandles: text that is not valid UTF-8 (a stray lead byte near the end makes it read
    past the end) and processing instructions after the leading declaration (one followed
    by text inside an element sends it into an endless loop). Saved states contain neither.
    A blob of the binary-XML form is: magic, text length, text, a zero byte. */
std::unique_ptr<juce::XmlElement> readXml (const void* data, int sizeInBytes);

/** Drops the parameter entries whose value is missing, not a number or not finite (those
    parameters then take their defaults, like absent ones, instead of a NaN or a silent
    zero), and the elements and root attributes whose values a save would write with
    numeric character references, which readXml refuses: a state accepted once then always
    saves as one it accepts again. Saved states hold only ids and numbers, so nothing valid
    goes. */
void sanitise (juce::XmlElement& root);
} // namespace quenmar_sound::stateCodec
