#pragma once

#include <juce_core/juce_core.h>

#include <string>

// A fresh empty folder under the system temp folder for the files a test writes (model
// files, mostly), removed with everything in it when the object dies.
struct TemporaryFolder
{
    juce::TemporaryFile folder;
    TemporaryFolder() { folder.getFile().createDirectory(); }
    ~TemporaryFolder() { folder.getFile().deleteRecursively(); }

    /** The path `name` in the folder (nothing is created). */
    juce::File file (const juce::String& name) const { return folder.getFile().getChildFile (name); }

    /** Writes `bytes` as the file `name` in the folder and returns it. */
    juce::File write (const juce::String& name, const std::string& bytes)
    {
        auto file = folder.getFile().getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    }
};
