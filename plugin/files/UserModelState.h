#pragma once

#include "files/UserModelFile.h"

#include <juce_core/juce_core.h>

#include <array>
#include <optional>

// How a saved state records the user model file of each pedal: one element per pedal that
// plays a user file, a child of the parameter tree's root, and none otherwise (a state
// without user files is exactly the parameter tree):
//
//   <USERMODEL pedal="A" path="%2Fhome%2Fme%2Fmy%20amp.nam" size="123456" gzip="H4sI..."/>
//
// path: the file's full path, percent-encoded (every byte but A-Z a-z 0-9 - . _ ~ as %XX of
// its UTF-8), so the XML writer never needs a character reference, which the state reader
// refuses. size and gzip: the file's length and its bytes, gzip-compressed and base64-
// encoded; both are absent when the file is larger than the embedding limit. The encoded
// text is made once per file (makeCopy, when the file is read) and decoded only on the
// loader thread (unpack): saving and restoring copy it as it is. Header-only
// parts are shared with the command line, which adds such elements to a plug-in's state.
namespace quenmar_sound::userModelState
{
inline const juce::Identifier elementTag { "USERMODEL" };
/** The cabinet stage's user IR file, in the same form without the pedal attribute:
    <CABINETIR path="..." size="..." gzip="..."/>. */
inline const juce::Identifier cabinetTag { "CABINETIR" };

inline juce::String encodePath (const juce::String& path)
{
    juce::String encoded;
    const auto utf8 = path.toRawUTF8();
    for (size_t i = 0; utf8[i] != 0; ++i)
    {
        const auto c = (unsigned char) utf8[i];
        if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 128)
            encoded << (char) c;
        else if (c == '-' || c == '.' || c == '_' || c == '~')
            encoded << (char) c;
        else
            encoded << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
    }
    return encoded;
}

inline juce::String decodePath (const juce::String& encoded)
{
    juce::MemoryOutputStream bytes;
    const auto utf8 = encoded.toRawUTF8();
    for (size_t i = 0; utf8[i] != 0; ++i)
    {
        if (utf8[i] == '%' && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) utf8[i + 1]) >= 0
            && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) utf8[i + 2]) >= 0)
        {
            bytes.writeByte ((char) (juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) utf8[i + 1]) * 16
                                     + juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) utf8[i + 2])));
            i += 2;
        }
        else
        {
            bytes.writeByte (utf8[i]);
        }
    }
    const auto& block = bytes.getMemoryBlock();
    const auto* data = static_cast<const char*> (block.getData());
    if (! juce::CharPointer_UTF8::isValidString (data, (int) block.getSize()))
        return {};
    return juce::String::fromUTF8 (data, (int) block.getSize());
}

/** Pedal letter of an element: "A" → 0, "B" → 1, anything else → -1. */
inline int pedalOf (const juce::XmlElement& element)
{
    const auto letter = element.getStringAttribute ("pedal");
    return letter == "A" ? 0 : letter == "B" ? 1 : -1;
}

/** An element naming a pedal's file by its path alone (the plug-in reads it when restoring). */
inline std::unique_ptr<juce::XmlElement> pathElement (int pedal, const juce::String& path)
{
    auto element = std::make_unique<juce::XmlElement> (elementTag);
    element->setAttribute ("pedal", pedal == 0 ? "A" : "B");
    element->setAttribute ("path", encodePath (path));
    return element;
}

/** An element naming the cabinet's IR file by its path alone. */
inline std::unique_ptr<juce::XmlElement> cabinetPathElement (const juce::String& path)
{
    auto element = std::make_unique<juce::XmlElement> (cabinetTag);
    element->setAttribute ("path", encodePath (path));
    return element;
}

/** What a state records of one file: its path, and its embedded copy (not decoded yet). */
struct SavedFile
{
    juce::String path;
    EmbeddedCopy copy;
};

/** The embedded copy of a file's bytes; empty when there are none or more than
    maxEmbeddedBytes. Compresses: not for the message or audio thread. */
EmbeddedCopy makeCopy (const juce::MemoryBlock& bytes, size_t maxEmbeddedBytes);

/** True when `text` holds base64 characters only (A-Z a-z 0-9 + / =): a copy the XML writer
    leaves as it is. */
bool isBase64Text (const juce::String& text);

/** Decodes an embedded copy into `bytes`. False (bytes empty) when it does not decode,
    does not inflate to exactly its recorded size, or that size is above maxEmbeddedBytes. */
bool unpack (const EmbeddedCopy& copy, size_t maxEmbeddedBytes, juce::MemoryBlock& bytes);

/** Appends the element for a pedal's file, with its embedded copy if it has one. */
void write (juce::XmlElement& root, int pedal, const juce::String& path, const EmbeddedCopy& copy);

/** Appends an element `tag` for a file (no pedal attribute), with its embedded copy if it
    has one. */
void writeFile (juce::XmlElement& root, const juce::Identifier& tag, const juce::String& path,
                const EmbeddedCopy& copy);

/** Removes every element `tag` from root and returns the last readable one, as take() does
    for the pedals. Never throws. */
std::optional<SavedFile> takeFile (juce::XmlElement& root, const juce::Identifier& tag, size_t maxEmbeddedBytes);

/** Removes every USERMODEL element from root and returns the last readable one of each
    pedal. A copy whose recorded size is missing or above maxEmbeddedBytes is dropped (the
    path remains); the copy is not decoded here. Never throws. */
std::array<std::optional<SavedFile>, 2> take (juce::XmlElement& root, size_t maxEmbeddedBytes);
} // namespace quenmar_sound::userModelState
