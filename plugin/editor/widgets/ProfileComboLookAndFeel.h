#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenmar_sound
{
// Look-and-feel of the two profile selectors. The selector itself is an invisible click
// target over the name the editor paints; only its popup list is visible, in a plain
// light style that keeps its pixel size whatever the editor's scale.
class ProfileComboLookAndFeel : public juce::LookAndFeel_V4
{
public:
    /** Sets the popup list's colours (white background, black text, blue highlight). */
    ProfileComboLookAndFeel();

    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override;
    bool shouldPopupMenuScaleWithTargetComponent (const juce::PopupMenu::Options&) override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;

    static constexpr float popupFontHeightPx = 13.0f;
    static constexpr int minimumItemWidthPx = 96;
    static constexpr int itemHeightPx = 18;
    static constexpr int separatorHeightPx = 4;
};
} // namespace quenmar_sound
