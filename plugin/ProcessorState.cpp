#include "PluginProcessor.h"
#include "UserModelState.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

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

/** getXmlFromBinary for the text a state can hold, refusing what the framework's XML reader
    mishandles: text that is not valid UTF-8 (a stray lead byte near the end makes it read
    past the end) and processing instructions after the leading declaration (one followed
    by text inside an element sends it into an endless loop). Saved states contain neither.
    A blob of the binary-XML form is: magic, text length, text, a zero byte. */
std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes)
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

/** Drops the parameter entries whose value is missing, not a number or not finite, so those
    parameters take their defaults like absent ones instead of a NaN or a silent zero. The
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
} // namespace

void VexholmAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;

    // A pedal's user file, also one still loading or one whose file has gone.
    for (size_t p = 0; p < 2; ++p)
    {
        const int serial = requestedUserSerial[p].load();
        if (serial == 0)
            continue;
        const juce::ScopedLock lock (userSlotLock);
        const auto& slot = userSlots[p];
        const auto* request = slot.current.serial == serial ? &slot.current
                            : slot.candidate.serial == serial ? &slot.candidate
                                                              : nullptr;
        if (request != nullptr)
            quenmar_sound::userModelState::write (*xml, (int) p, request->file.path, request->file.bytes,
                                                  quenmar_sound::userModels::maxEmbeddedBytes);
    }
    // The cabinet's user IR file, also one still loading or one whose file has gone.
    {
        const juce::ScopedLock lock (userSlotLock);
        const auto& file = cabinetUserWanted.load() && cabinetSlot.candidate.has_value() ? cabinetSlot.candidate
                                                                                          : cabinetSlot.current;
        if (cabinetUserWanted.load() && file.has_value())
            quenmar_sound::userModelState::writeFile (*xml, quenmar_sound::userModelState::cabinetTag, file->path,
                                                      file->bytes, quenmar_sound::cabinet::maxEmbeddedBytes);
    }
    copyXmlToBinary (*xml, destData);
}

void VexholmAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto xml = readStateXml (data, sizeInBytes);
    if (xml == nullptr)
        return;

    // The root tag is not checked: a tree saved under another name still restores the
    // parameters it carries, and the rest take their defaults.
    // The user files come out of the tree first: the parameter tree keeps no foreign
    // children, and restoring the profile choices must not set the restored files aside.
    auto userFiles = quenmar_sound::userModelState::take (*xml, quenmar_sound::userModels::maxEmbeddedBytes);
    auto cabinetFile = quenmar_sound::userModelState::takeFile (*xml, quenmar_sound::userModelState::cabinetTag,
                                                                quenmar_sound::cabinet::maxEmbeddedBytes);
    dropUnreadableValues (*xml);
    dropUnwritableValues (*xml);
    parameters.replaceState (juce::ValueTree::fromXml (*xml));

    requestedProfileA.store (choiceIndex (parameters.getRawParameterValue ("pedalAProfile")->load()));
    requestedProfileB.store (choiceIndex (parameters.getRawParameterValue ("pedalBProfile")->load()));
    for (size_t p = 0; p < 2; ++p)
    {
        if (userFiles[p].has_value())
            requestUserFile ((int) p, { userFiles[p]->path, std::move (userFiles[p]->bytes) });
        else
            useBuiltInProfile ((int) p);
    }
    if (cabinetFile.has_value())
        requestCabinet (quenmar_sound::UserModelFile { cabinetFile->path, std::move (cabinetFile->bytes) });
    else
        requestCabinet (std::nullopt);

    if (loaderEnabled.load())
    {
        loadsIdleEvent.reset();
        pendingLoads.fetch_or (7u);
        notify();
        // Restored into a prepared instance (LV2 hosts instantiate prepared, then restore;
        // a VST3 host may restore between prepareToPlay and playback): the restore returns
        // once the restored profiles are installed, so the next block plays them rather than
        // the previous ones for as long as the loader takes. Bounded; the loader goes on
        // past it. Message thread, never the audio thread.
        waitForPendingModelLoads (10000 /* ms */);
    }
}
