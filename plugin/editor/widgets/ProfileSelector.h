#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quenmar_sound
{
// A pedal's profile selector: a combo box bound to the profile parameter whose pop-up is
// the editor's own menu (the twenty profiles and "Load model file…"), so that choosing the
// profile already selected still counts as a choice, and an item can open a file chooser.
class ProfileSelector : public juce::ComboBox
{
public:
    /** Shows the editor's menu in place of the combo box's own; message thread. */
    std::function<void()> onShowMenu;

    void showPopup() override
    {
        if (onShowMenu)
            onShowMenu();
        else
            juce::ComboBox::showPopup();
    }
};
} // namespace quenmar_sound
