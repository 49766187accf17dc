#pragma once

#include <juce_core/juce_core.h>

namespace quenmar_sound
{
/** What the editor shows of a stage that can play a user's file (a pedal, the cabinet). */
struct SourceDisplay
{
    bool userFile = false; ///< a user file is the stage's source
    juce::String name;     ///< its file name without extension
    juce::String path;     ///< its full path
    bool missing = false;  ///< only its path is known and the file is gone: the stage passes dry
    juce::String error;    ///< why the last file failed, until the stage's next action
};
} // namespace quenmar_sound
