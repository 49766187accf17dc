#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>
#include <string>

// HOME set to `folder` while the object lives, for this process and the programs it starts:
// JUCE's LV2 hosting reads ~/.lv2 before any other folder, where an installed bundle of the
// same plug-in would stand in for the one under test. The previous HOME comes back on every
// way out of the test, early assertion returns included.
struct PrivateHome
{
    explicit PrivateHome (const juce::File& folder)
    {
        if (const auto* home = std::getenv ("HOME"))
            saved = home;
        ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~PrivateHome()
    {
        if (saved.has_value())
            ::setenv ("HOME", saved->c_str(), 1);
        else
            ::unsetenv ("HOME");
    }
    PrivateHome (const PrivateHome&) = delete;
    PrivateHome& operator= (const PrivateHome&) = delete;

    std::optional<std::string> saved;
};
