#include "processor/StateCodec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

namespace quenmar_sound::stateCodec
{
namespace
{
/** The value of text that reads completely as a finite number ("0.25", "-1e9"), read
    without the host's locale; nothing otherwise. The framework's own reader overflows an
    int on exponents of ten digits or more, so such text never reaches it. */
std::optional<double> readFiniteNumber (const juce::String& text)
{
    auto utf8 = text.trim().toStdString();
    if (! utf8.empty() && utf8.front() == '+')
        utf8.erase (0, 1);
    double value = 0.0;
    const auto [end, error] = std::from_chars (utf8.data(), utf8.data() + utf8.size(), value);
    if (utf8.empty() || error != std::errc() || end != utf8.data() + utf8.size() || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

/** True when JUCE's XML writer puts `c` into an attribute value as a numeric character
    reference ("&#12;"), which the state reader refuses: control characters (newlines
    included, since attribute values change them) and everything outside ASCII but for a
    few punctuation marks. */
bool writtenAsReference (juce::juce_wchar c) noexcept
{
    if (c >= 0x7f || c < 0x20)
        return true;
    return c == '`' || c == '^';
}

bool hasUnwritableValue (const juce::XmlElement& element)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
        for (auto t = element.getAttributeValue (i).getCharPointer(); ! t.isEmpty();)
            if (writtenAsReference (t.getAndAdvance()))
                return true;
    return false;
}

/** Drops the elements, and the root's attributes, whose values a save would write with
    numeric character references: a state the reader accepted then always saves as one it
    accepts again. Saved states hold only ids and numbers, so nothing valid goes. */
void dropUnwritableValues (juce::XmlElement& root)
{
    for (int i = root.getNumAttributes(); --i >= 0;)
        for (auto t = root.getAttributeValue (i).getCharPointer(); ! t.isEmpty();)
            if (writtenAsReference (t.getAndAdvance()))
            {
                root.removeAttribute (root.getAttributeName (i));
                break;
            }
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (hasUnwritableValue (*child))
            root.removeChildElement (child, true);
        else
            dropUnwritableValues (*child);
        child = next;
    }
}

/** Drops the parameter entries whose value is missing, not a number or not finite. The
    parameter tree finds an entry by its "id" alone, whatever the element's tag. */
void dropUnreadableValues (juce::XmlElement& root)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (child->hasAttribute ("id"))
        {
            const auto value = child->getStringAttribute ("value");
            if (const auto number = readFiniteNumber (value))
            {
                if (value.containsAnyOf ("eE")) // rewritten with a short exponent
                    child->setAttribute ("value", *number);
            }
            else
            {
                root.removeChildElement (child, true);
            }
        }
        child = next;
    }
}
} // namespace

std::unique_ptr<juce::XmlElement> readXml (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 binaryXmlMagic = 0x21324356;
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryXmlMagic)
        return nullptr;
    const auto declaredLength = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (declaredLength <= 0)
        return nullptr;
    // The reader stops at the first zero byte, so only the text before it is checked and
    // kept (a string built past it would carry bytes nobody validated).
    const auto* bytes = static_cast<const char*> (data) + 8;
    const std::string_view text (bytes, ::strnlen (bytes, (size_t) std::min (sizeInBytes - 8, declaredLength)));
    if (text.empty() || ! juce::CharPointer_UTF8::isValidString (text.data(), (int) text.size()))
        return nullptr;

    auto body = text.substr (std::min (text.find_first_not_of (" \t\r\n"), text.size()));
    if (body.substr (0, 2) == "<?")
    {
        const auto declarationEnd = body.find ("?>");
        if (declarationEnd == std::string_view::npos)
            return nullptr;
        body.remove_prefix (declarationEnd + 2);
    }
    if (body.find ("<?") != std::string_view::npos)
        return nullptr;
    // Numeric character references expand to markup the reader parses again in place and
    // can run it past the end of the expansion. Saved states hold only ids and numbers.
    if (body.find ("&#") != std::string_view::npos)
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
}

void sanitise (juce::XmlElement& root)
{
    dropUnreadableValues (root);
    dropUnwritableValues (root);
}
} // namespace quenmar_sound::stateCodec
