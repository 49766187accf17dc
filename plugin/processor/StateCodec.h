#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/** Attribute values too large to go through the framework's XML writer and reader, which
    handle text one character at a time (about 8 ms per megabyte): the base64 copies of
    embedded files, tens of megabytes in a state a host saves often. Saving puts a short
    stand-in in the tree and the value into the text in its place; reading cuts every long
    attribute value the reader would take verbatim (ASCII, no entity) out of the text before
    the reader runs and puts it back into the tree. The bytes are those the framework would
    write, the values those it would read. */
class LargeValues
{
public:
    /** Values at least this long (bytes) are cut out of a text being read. */
    static constexpr size_t minimumSize = 4096;

    LargeValues();

    /** Keeps `value` (reference-counted, not copied) and returns its stand-in, to set as
        the attribute in its place. The value must be one the writer leaves as it is, such
        as base64 text: it goes into the text unescaped. */
    juce::String add (juce::String value);

    /** copyXmlToBinary of `xml` with every stand-in replaced by its value. */
    void writeBinary (const juce::XmlElement& xml, juce::MemoryBlock& dest) const;

    /** `text` with each double-quoted attribute value of minimumSize or more ASCII
        characters and no entity replaced by a stand-in, the value kept. */
    std::string cutFrom (std::string_view text);

    /** Replaces every stand-in among the attribute values of `element` and its children by
        its value. */
    void putBack (juce::XmlElement& element) const;

private:
    juce::String standInFor (size_t index) const;
    std::optional<size_t> indexOfStandIn (const juce::String& value) const;

    juce::String prefix;
    std::vector<juce::String> values;
};

/** Drops the parameter entries whose value is missing, not a number or not finite (those
    parameters then take their defaults, like absent ones, instead of a NaN or a silent
    zero), and the elements and root attributes whose values a save would write with
    numeric character references, which readXml refuses: a state accepted once then always
    saves as one it accepts again. Saved states hold only ids and numbers, so nothing valid
    goes. */
void sanitise (juce::XmlElement& root);
} // namespace quenmar_sound::stateCodec
