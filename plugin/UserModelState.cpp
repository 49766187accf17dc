/*
 * Keeps pedal user-model files inside a state's XML tree. write adds one element per pedal holding
 * the path and, when the file is small enough, its size and a gzip copy in base64. take walks the
 * root's children, turns each such element back into a path and optional bytes for its pedal, and
 * removes it from the tree. A later element for the same pedal replaces an earlier one.
 */
#include "UserModelState.h"

namespace quenmar_sound::userModelState
{
namespace
{
juce::String compressToBase64 (const juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream compressed;
    {
        // The compressor sits in its own scope so that its destructor writes the gzip trailer
        // before the compressed bytes are read.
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
    // One byte of room past the declared size shows a stream that is too long. With size 1000, up
    // to 1001 bytes are read, and 1001 is refused.
    bytes.setSize (expected + 1);
    size_t got = 0;
    while (got < expected + 1)
    {
        const int n = gzip.read (static_cast<char*> (bytes.getData()) + got, (int) std::min<size_t> (65536, expected + 1 - got));
        if (n <= 0)
            break;
        got += (size_t) n;
    }
    // A stream that is shorter or longer than the declared size leaves the bytes empty, so only
    // the path survives.
    if (got != expected)
    {
        bytes.reset();
        return false;
    }
    bytes.setSize (got);
    return true;
}
} // namespace

void write (juce::XmlElement& root, int pedal, const juce::String& path, const juce::MemoryBlock& bytes,
            size_t maxEmbeddedBytes)
{
    auto element = pathElement (pedal, path);
    // An empty file or one over the limit is saved by path alone.
    if (bytes.getSize() > 0 && bytes.getSize() <= maxEmbeddedBytes)
    {
        element->setAttribute ("size", juce::String ((juce::int64) bytes.getSize()));
        element->setAttribute ("gzip", compressToBase64 (bytes));
    }
    root.addChildElement (element.release());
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
                const int pedal = pedalOf (*child);
                SavedFile saved;
                saved.path = decodePath (child->getStringAttribute ("path"));
                const auto size = child->getStringAttribute ("size").getLargeIntValue();
                const auto gzip = child->getStringAttribute ("gzip");
                // The declared size is checked against the limit before anything is decompressed,
                // so the buffer never exceeds maxEmbeddedBytes + 1.
                if (size > 0 && (juce::uint64) size <= maxEmbeddedBytes && gzip.isNotEmpty())
                    decompressFromBase64 (gzip, (size_t) size, saved.bytes);
                // An element whose pedal reads as negative, or that has neither a path nor bytes,
                // is still removed but yields nothing.
                if (pedal >= 0 && (saved.path.isNotEmpty() || saved.bytes.getSize() > 0))
                    files[(size_t) pedal] = std::move (saved);
                // The next sibling was taken before this call, so removing the element does not
                // break the walk.
                root.removeChildElement (child, true);
            }
            child = next;
        }
    }
    catch (...)
    {
        // Out of memory for an embedded copy: what was read so far stands.
    }
    return files;
}
} // namespace quenmar_sound::userModelState
