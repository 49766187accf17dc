#include "files/UserModelFile.h"

#include <filesystem>

namespace quenmar_sound
{
juce::String userModelDisplayName (const juce::String& path)
{
    return juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
}

bool readUserModelFile (const juce::String& path, juce::MemoryBlock& bytes, bool& missing, juce::String& error)
{
    missing = false;
    bytes.reset();
    const auto file = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    if (file == juce::File() || ! file.exists())
    {
        missing = true;
        error = "Model file not found: " + path;
        return false;
    }
    // Only regular files: a device or a pipe named in a damaged state could be read forever.
    std::error_code ec;
    if (! std::filesystem::is_regular_file (file.getFullPathName().toStdString(), ec))
    {
        error = "Model file is not a regular file: " + path;
        return false;
    }
    const auto size = file.getSize();
    if (size > userModels::maxFileBytes)
    {
        error = "Model file: size " + juce::String (size) + " bytes exceeds the limit of "
              + juce::String (userModels::maxFileBytes);
        return false;
    }
    juce::FileInputStream in (file);
    if (! in.openedOk() || in.readIntoMemoryBlock (bytes, (juce::pointer_sized_int) size) != (size_t) size)
    {
        bytes.reset();
        error = "Model file cannot be read: " + path;
        return false;
    }
    return true;
}
} // namespace quenmar_sound
