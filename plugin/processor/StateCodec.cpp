#include "processor/StateCodec.h"

#include <charconv>
#include <cstdint>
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
    const std::string_view whole (bytes, ::strnlen (bytes, (size_t) std::min (sizeInBytes - 8, declaredLength)));

    // The large values (embedded files) skip the character-by-character checks and reader:
    // they are cut out, the rest is read, and they are put back.
    LargeValues large;
    const auto cut = large.cutFrom (whole);
    const std::string_view text (cut);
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
    auto xml = juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
    if (xml != nullptr)
        large.putBack (*xml);
    return xml;
}

namespace
{
// True when the reader takes the attribute value as it stands: ASCII (so valid UTF-8) and no
// entity. Branch-free over the bytes, so that the compiler runs it on whole vectors.
bool readVerbatim (std::string_view value) noexcept
{
    uint8_t bad = 0;
    for (const char ch : value)
    {
        const auto c = (uint8_t) ch;
        bad |= (uint8_t) (c >> 7) | (uint8_t) (c == '&');
    }
    return bad == 0;
}

} // namespace

LargeValues::LargeValues()
    // A prefix no text can hold by chance or by design: the writer leaves every character of
    // it as it is, and its random part differs on every use.
    : prefix ("@halvorn-large-value-" + juce::String::toHexString ((juce::int64) juce::Random().nextInt64()) + "-")
{
}

juce::String LargeValues::standInFor (size_t index) const
{
    return prefix + juce::String ((juce::int64) index) + "@";
}

std::optional<size_t> LargeValues::indexOfStandIn (const juce::String& value) const
{
    if (! value.startsWith (prefix) || ! value.endsWith ("@"))
        return std::nullopt;
    const auto digits = value.substring (prefix.length(), value.length() - 1);
    if (digits.isEmpty() || digits.length() > 9 || ! digits.containsOnly ("0123456789"))
        return std::nullopt;
    return (size_t) digits.getIntValue();
}

juce::String LargeValues::add (juce::String value)
{
    values.push_back (std::move (value));
    return standInFor (values.size() - 1);
}

std::string LargeValues::cutFrom (std::string_view text)
{
    std::string rest;
    size_t from = 0;
    for (size_t at = text.find ("=\"", 0); at != std::string_view::npos; at = text.find ("=\"", from))
    {
        const size_t start = at + 2;
        const size_t end = text.find ('"', start);
        if (end == std::string_view::npos)
            break;
        const auto value = text.substr (start, end - start);
        if (value.size() >= minimumSize && readVerbatim (value))
        {
            rest.append (text.substr (from, start - from));
            rest.append (add (juce::String (juce::CharPointer_UTF8 (value.data()),
                                            juce::CharPointer_UTF8 (value.data() + value.size())))
                             .toStdString());
        }
        else
        {
            rest.append (text.substr (from, end - from));
        }
        from = end;
    }
    rest.append (text.substr (from));
    return rest;
}

void LargeValues::putBack (juce::XmlElement& element) const
{
    if (values.empty())
        return;
    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (const auto index = indexOfStandIn (element.getAttributeValue (i)); index && *index < values.size())
            element.setAttribute (element.getAttributeName (i), values[*index]);
    for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        putBack (*child);
}

void LargeValues::writeBinary (const juce::XmlElement& xml, juce::MemoryBlock& dest) const
{
    juce::MemoryOutputStream small;
    xml.writeTo (small, juce::XmlElement::TextFormat().singleLine());
    const std::string_view text (static_cast<const char*> (small.getData()), small.getDataSize());

    // The text in pieces, each followed by the value whose stand-in it replaces (if any;
    // its length in bytes: ASCII, a byte a character).
    struct Piece
    {
        std::string_view text;
        const char* value;
        size_t valueBytes;
    };
    std::vector<Piece> pieces;
    size_t total = 0, from = 0;
    for (size_t at = text.find ("\"@", from); at != std::string_view::npos; at = text.find ("\"@", from))
    {
        const size_t close = text.find ('"', at + 1);
        if (close == std::string_view::npos)
            break;
        const auto standIn = text.substr (at + 1, close - at - 1);
        const auto index = indexOfStandIn (juce::String::fromUTF8 (standIn.data(), (int) standIn.size()));
        const char* value = index && *index < values.size() ? values[*index].toRawUTF8() : nullptr;
        const size_t valueBytes = value != nullptr ? std::strlen (value) : 0;
        pieces.push_back ({ text.substr (from, (value != nullptr ? at + 1 : close) - from), value, valueBytes });
        total += pieces.back().text.size() + valueBytes;
        from = close;
    }
    pieces.push_back ({ text.substr (from), nullptr, 0 });
    total += pieces.back().text.size();

    // copyXmlToBinary's layout: magic, text length, text, a zero byte.
    dest.setSize (8 + total + 1);
    auto* out = static_cast<char*> (dest.getData());
    const auto header = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356);
    const auto length = juce::ByteOrder::swapIfBigEndian ((juce::uint32) total);
    std::memcpy (out, &header, 4);
    std::memcpy (out + 4, &length, 4);
    out += 8;
    for (const auto& piece : pieces)
    {
        std::memcpy (out, piece.text.data(), piece.text.size());
        out += piece.text.size();
        if (piece.value != nullptr)
        {
            std::memcpy (out, piece.value, piece.valueBytes);
            out += piece.valueBytes;
        }
    }
    *out = 0;
}

void sanitise (juce::XmlElement& root)
{
    dropUnreadableValues (root);
    dropUnwritableValues (root);
}
} // namespace quenmar_sound::stateCodec
