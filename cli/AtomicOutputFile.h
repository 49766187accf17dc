#pragma once

#include <juce_core/juce_core.h>

// An output file that appears whole or not at all: data goes to a hidden temporary file in
// the destination's directory, which replaces the destination by rename() on commit. The
// temporary file is removed when the object dies uncommitted, and also when the process is
// stopped by SIGINT or SIGTERM while it exists (the program then exits with 128 + signal).
// One at a time per process; main thread only.
namespace halvorn::cli
{
class AtomicOutputFile
{
public:
    /** Creates the temporary file next to `destination`. Throws a CliError when the
        directory is not writable. */
    explicit AtomicOutputFile (const juce::File& destination);
    ~AtomicOutputFile();

    AtomicOutputFile (const AtomicOutputFile&) = delete;
    AtomicOutputFile& operator= (const AtomicOutputFile&) = delete;

    const juce::File& temporaryFile() const noexcept { return temporary; }

    /** Renames the temporary file over the destination; CliError on failure. */
    void commit();

private:
    juce::File destination, temporary;
    bool committed = false;
};
} // namespace halvorn::cli
