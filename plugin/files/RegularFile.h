#pragma once

#include <juce_core/juce_core.h>

// Reading a file a user or a saved state names. A path may name anything: a pipe that
// blocks every reader until a writer comes, a device that never ends (/dev/zero), a
// directory, a loop of symbolic links, a file that grows while it is read. Only regular
// files are read, never more than a limit, and the open itself never blocks.
namespace quenmar_sound
{
struct FileRead
{
    enum class Outcome
    {
        read,       ///< the bytes are the whole file
        missing,    ///< nothing is there (or a folder on the way is missing)
        unreadable, ///< something is there but it cannot be read as a file
        tooLarge    ///< a regular file above the limit: refused before reading
    };

    Outcome outcome = Outcome::missing;
    /** Why it was not read, as the end of a sentence about the path ("is a pipe, not a
        file"); empty when read. */
    juce::String reason;

    bool ok() const noexcept { return outcome == Outcome::read; }
};

/** Reads the regular file at `path` (absolute) whole into `bytes`, refusing anything else
    and any file above maxBytes. Never blocks on the path's kind, never reads more than
    maxBytes + 1 bytes. `bytes` is empty unless read. Not for the audio thread. */
FileRead readRegularFile (const juce::String& path, juce::int64 maxBytes, juce::MemoryBlock& bytes);
} // namespace quenmar_sound
