/*
 * Builds and reads the XML elements that carry user files in a saved state. makeCopy gzips and
 * base64-encodes a file's bytes once, write and writeFile append an element with path, size and
 * text, and take and takeFile remove every matching element and return what it held. Decoding is
 * left to unpack. A recorded size is checked against the embedding limit both when it is read from
 * the state and when it is unpacked, and inflation never yields more than that size plus one byte.
 */
#include "files/UserModelState.h"

namespace quenmar_sound::userModelState
{
namespace
{
juce::String compressToBase64 (const juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream compressed;
    {
        // Uses level 9 with gzip framing. The inner scope destroys the compressor, which flushes
        // it before the compressed bytes are encoded.
        juce::GZIPCompressorOutputStream gzip (compressed, 9, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        gzip.write (bytes.getData(), bytes.getSize());
    }
    return juce::Base64::toBase64 (compressed.getData(), compressed.getDataSize());
}

// Inflates at most `expected` + 1 bytes, so a small hostile stream cannot grow past it.
bool decompressFromBase64 (const juce::String& text, size_t expected, juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream compressed;
    if (! juce::Base64::convertFromBase64 (compressed, text))
        return false;
    juce::MemoryInputStream source (compressed.getData(), compressed.getDataSize(), false);
    juce::GZIPDecompressorInputStream gzip (&source, false, juce::GZIPDecompressorInputStream::gzipFormat);
    bytes.setSize (expected + 1);
    size_t got = 0;
    while (got < expected + 1)
    {
        // Reads in chunks of at most 65536 bytes and never past expected + 1: for a recorded size
        // of 100, at most 101 bytes are inflated however far the stream would grow.
        const int n = gzip.read (static_cast<char*> (bytes.getData()) + got, (int) std::min<size_t> (65536, expected + 1 - got));
        if (n <= 0)
            break;
        got += (size_t) n;
    }
    // Only the exact length is accepted: a stream inflating to 99 or 101 bytes for a recorded 100
    // is refused.
    if (got != expected)
    {
        bytes.reset();
        return false;
    }
    bytes.setSize (got);
    return true;
}

void embed (juce::XmlElement& element, const EmbeddedCopy& copy)
{
    if (! copy.isEmpty())
    {
        // An empty copy writes neither attribute, so the element names the file by its path alone.
        element.setAttribute ("size", juce::String (copy.size));
        element.setAttribute ("gzip", copy.gzipBase64);
    }
}

SavedFile readSaved (const juce::XmlElement& element, size_t maxEmbeddedBytes)
{
    SavedFile saved;
    saved.path = decodePath (element.getStringAttribute ("path"));
    // A missing or non-numeric size reads as 0 and drops the copy. A size of 20 MiB against a 16
    // MiB limit drops it too, and the path remains.
    const auto size = element.getStringAttribute ("size").getLargeIntValue();
    if (size > 0 && (juce::uint64) size <= maxEmbeddedBytes)
    {
        saved.copy.gzipBase64 = element.getStringAttribute ("gzip");
        // A size with no gzip text is zeroed, so both fields agree that there is no copy.
        saved.copy.size = saved.copy.gzipBase64.isEmpty() ? 0 : size;
    }
    if (saved.copy.size == 0)
        saved.copy.gzipBase64 = {};
    return saved;
}
} // namespace

EmbeddedCopy makeCopy (const juce::MemoryBlock& bytes, size_t maxEmbeddedBytes)
{
    // An empty file, or one above the limit, gets no copy. The true flag records that the text was
    // made here and so holds base64 characters only.
    if (bytes.getSize() == 0 || bytes.getSize() > maxEmbeddedBytes)
        return {};
    return { compressToBase64 (bytes), (juce::int64) bytes.getSize(), true };
}

bool isBase64Text (const juce::String& text)
{
    // Scans the raw UTF-8 bytes, so every byte of a multi-byte character is 128 or above and
    // fails.
    for (auto* c = text.toRawUTF8(); *c != 0; ++c)
    {
        const auto b = (unsigned char) *c;
        const bool ok = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' || b == '/'
                     || b == '=';
        if (! ok)
            return false;
    }
    return true;
}

bool unpack (const EmbeddedCopy& copy, size_t maxEmbeddedBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    // The limit is checked again here, before any buffer of copy.size + 1 bytes is allocated.
    if (copy.isEmpty() || (juce::uint64) copy.size > maxEmbeddedBytes)
        return false;
    return decompressFromBase64 (copy.gzipBase64, (size_t) copy.size, bytes);
}

void write (juce::XmlElement& root, int pedal, const juce::String& path, const EmbeddedCopy& copy)
{
    auto element = pathElement (pedal, path);
    embed (*element, copy);
    root.addChildElement (element.release());
}

void writeFile (juce::XmlElement& root, const juce::Identifier& tag, const juce::String& path, const EmbeddedCopy& copy)
{
    auto element = std::make_unique<juce::XmlElement> (tag);
    element->setAttribute ("path", encodePath (path));
    embed (*element, copy);
    root.addChildElement (element.release());
}

std::optional<SavedFile> takeFile (juce::XmlElement& root, const juce::Identifier& tag, size_t maxEmbeddedBytes)
{
    std::optional<SavedFile> file;
    try
    {
        // next is taken before the child may be removed and deleted, so the walk never touches a
        // freed element.
        for (auto* child = root.getFirstChildElement(); child != nullptr;)
        {
            auto* next = child->getNextElement();
            if (child->hasTagName (tag))
            {
                auto saved = readSaved (*child, maxEmbeddedBytes);
                // Every matching element is removed, but only one with a path or a copy is kept,
                // and a later one replaces an earlier one.
                if (saved.path.isNotEmpty() || ! saved.copy.isEmpty())
                    file = std::move (saved);
                root.removeChildElement (child, true);
            }
            child = next;
        }
    }
    catch (...)
    {
        // Out of memory: what was read so far stands.
    }
    return file;
}

std::array<std::optional<SavedFile>, 2> take (juce::XmlElement& root, size_t maxEmbeddedBytes)
{
    std::array<std::optional<SavedFile>, 2> files;
    try
    {
        for (auto* child = root.getFirstChildElement(); child != nullptr;)
        {
            auto* next = child->getNextElement();
            if (child->hasTagName (elementTag))
            {
                // An element with an unknown pedal letter is removed from root but kept in neither
                // slot.
                const int pedal = pedalOf (*child);
                auto saved = readSaved (*child, maxEmbeddedBytes);
                if (pedal >= 0 && (saved.path.isNotEmpty() || ! saved.copy.isEmpty()))
                    files[(size_t) pedal] = std::move (saved);
                root.removeChildElement (child, true);
            }
            child = next;
        }
    }
    catch (...)
    {
        // Out of memory: what was read so far stands.
    }
    return files;
}
} // namespace quenmar_sound::userModelState
