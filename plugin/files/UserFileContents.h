#pragma once

#include "files/UserModelFile.h"

// Getting a user's file's bytes, wherever they are: in the copy a saved state embedded, or
// at its path. Shared by the pedals' model files and the cabinet's IR files.
namespace quenmar_sound
{
/** Reads a file of one kind (readUserModelFile, readImpulseResponseFile). */
using FileReader = FileRead (*) (const juce::String& path, juce::MemoryBlock& bytes);

enum class ContentsOutcome
{
    ready,   ///< file.bytes holds the contents
    missing, ///< nothing at the path: the path is kept, the stage plays dry
    kept,    ///< a path from a saved state that names something unreadable (a folder, a
             ///< device, a file without permission; the reason in `error`):
             ///< kept as a missing one, since a project must keep its paths even where
             ///< the disk has changed
    refused  ///< the file cannot be used; the reason is in `error`
};

/** Fills file.bytes from the embedded copy (dropped when damaged), else by reading the path
    with `read`. Loader thread. */
ContentsOutcome fillContents (UserModelFile& file, size_t maxEmbeddedBytes, FileReader read, juce::String& error);
} // namespace quenmar_sound
