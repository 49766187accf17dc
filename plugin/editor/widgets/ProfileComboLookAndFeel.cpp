#include "editor/widgets/ProfileComboLookAndFeel.h"

#include "editor/widgets/EditorPalette.h"

namespace quenmar_sound
{
ProfileComboLookAndFeel::ProfileComboLookAndFeel()
{
    // The popup window takes its colours from the selector's look-and-feel.
    setColour (juce::PopupMenu::backgroundColourId, juce::Colours::white);
    setColour (juce::PopupMenu::textColourId, juce::Colours::black);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, palette::popupHighlight);
    setColour (juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
}

juce::Font ProfileComboLookAndFeel::getPopupMenuFont()
{
    return juce::Font (popupFontHeightPx);
}

void ProfileComboLookAndFeel::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator,
                                                         int standardMenuItemHeight, int& idealWidth,
                                                         int& idealHeight)
{
    juce::LookAndFeel_V4::getIdealPopupMenuItemSize (text, isSeparator, standardMenuItemHeight, idealWidth,
                                                     idealHeight);
    idealWidth = juce::jmax (idealWidth, minimumItemWidthPx);
    idealHeight = isSeparator ? separatorHeightPx : itemHeightPx;
}

bool ProfileComboLookAndFeel::shouldPopupMenuScaleWithTargetComponent (const juce::PopupMenu::Options&)
{
    return false;
}

void ProfileComboLookAndFeel::drawComboBox (juce::Graphics&, int, int, bool, int, int, int, int, juce::ComboBox&)
{
    // Invisible: the editor paints the selected name underneath.
}

juce::Font ProfileComboLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    // Height 1 with a transparent text colour keeps the selector's own label invisible.
    return juce::Font (1.0f);
}
} // namespace quenmar_sound
