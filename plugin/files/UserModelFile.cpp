/*
 * Derives a user model file's display name from its path, and reads the file under the model size
 * limit, rewording any failure as a sentence that names the path.
 */
#include "files/UserModelFile.h"

namespace quenmar_sound
{
juce::String userModelDisplayName (const juce::String& path)
{
    return juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
}

FileRead readUserModelFile (const juce::String& path, juce::MemoryBlock& bytes)
{
    auto result = readRegularFile (path, userModels::maxFileBytes, bytes);
    if (! result.ok())
        result.reason = result.outcome == FileRead::Outcome::missing
                          ? "Model file not found: " + path
                          : "Model file " + result.reason + ": " + path;
    return result;
}
} // namespace quenmar_sound
