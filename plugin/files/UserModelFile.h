#pragma once

#include "files/RegularFile.h"

#include <juce_core/juce_core.h>

#include <cstddef>

// A user's model file as a pedal holds it, and the limits every such file is held to. The
// pedal's profile parameter chooses a built-in profile; a user file, once loaded, plays
// instead until a built-in profile is chosen again. Shared by the plug-in and the command
// line.
namespace quenmar_sound
{
namespace userModels
{
/** Files above this size are refused before they are read (bytes). The largest model the
    runtime's limits admit, written as JSON text, stays well below it. */
inline constexpr juce::int64 maxFileBytes = juce::int64 { 128 } << 20;

/** A saved state embeds a file's bytes up to this size (bytes, uncompressed); a larger
    file is saved by its path alone. */
inline constexpr size_t maxEmbeddedBytes = size_t { 16 } << 20;

/** Lowest model rate a pedal runs (Hz). The dry paths are sized at prepareToPlay for the
    island delay of a model at this rate, so any model swaps in without allocating. */
inline constexpr double minModelRateHz = 8000.0;
} // namespace userModels

/** A file's bytes as a saved state embeds them: gzip-compressed, then base64-encoded. Made
    once, on the loader thread, when the file is read (or taken as it is from a restored
    state), so that saving a state, which hosts do often, compresses nothing. */
struct EmbeddedCopy
{
    juce::String gzipBase64; ///< reference-counted: copies share the text
    juce::int64 size = 0;    ///< the file's length in bytes; 0 when there is no copy
    bool checked = false;    ///< the text is known to be base64 only (made here, or decoded)

    bool isEmpty() const noexcept { return size <= 0 || gzipBase64.isEmpty(); }
};

/** A user's file as a pedal or the cabinet holds it: where it came from and its contents. */
struct UserModelFile
{
    juce::String path;       ///< full path as chosen; kept when the file has gone
    juce::MemoryBlock bytes; ///< the file's contents; empty when not read or unpacked yet
    EmbeddedCopy copy;       ///< what a saved state embeds; empty above the embedding limit
    bool fromProject = false; ///< restored from a saved state rather than chosen now

    UserModelFile() = default;
    UserModelFile (juce::String filePath, juce::MemoryBlock fileBytes = {}, EmbeddedCopy embedded = {},
                   bool restored = false)
        : path (std::move (filePath)), bytes (std::move (fileBytes)), copy (std::move (embedded)), fromProject (restored)
    {
    }
    UserModelFile (const UserModelFile&) = default;
    UserModelFile (UserModelFile&&) = default;
    UserModelFile& operator= (UserModelFile&&) = default;
    UserModelFile& operator= (const UserModelFile& other)
    {
        // juce::MemoryBlock's copy assignment calls memcpy even for an empty source, with
        // a null pointer (undefined behaviour): an empty source empties instead.
        if (this != &other)
        {
            path = other.path;
            copy = other.copy;
            fromProject = other.fromProject;
            if (other.bytes.isEmpty())
                bytes.reset();
            else
                bytes = other.bytes;
        }
        return *this;
    }
};

/** The file name without its extension, what the editor shows for a user file. */
juce::String userModelDisplayName (const juce::String& path);

/** Reads a model file whole: regular files only, up to userModels::maxFileBytes. On failure
    the reason is a whole sentence naming the path. Loader thread. */
FileRead readUserModelFile (const juce::String& path, juce::MemoryBlock& bytes);
} // namespace quenmar_sound
