#pragma once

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

/** A user's model file as a pedal holds it: where it came from and its contents. */
struct UserModelFile
{
    juce::String path;       ///< full path as chosen; kept when the file has gone
    juce::MemoryBlock bytes; ///< the file's contents; empty when only the path is known

    UserModelFile() = default;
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

/** Reads a model file whole. On failure returns false with a one-line reason: the file is
    missing (`missing` set), too large, or unreadable. Loader thread. */
bool readUserModelFile (const juce::String& path, juce::MemoryBlock& bytes, bool& missing, juce::String& error);
} // namespace quenmar_sound
