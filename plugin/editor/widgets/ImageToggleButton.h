#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenmar_sound
{
// A toggle button drawn as one frame of an image strip: frame 0 for the off state, frame 1
// for the on state (and while an off button is held down). A strip narrower than tall is
// read top to bottom, otherwise left to right. Without an image it draws as a plain toggle.
class ImageToggleButton : public juce::ToggleButton
{
public:
    ImageToggleButton() = default;
    ~ImageToggleButton() override;

    /** Uses `strip` with `frames` frames; fewer than 2 frames draw the whole image. */
    void setStrip (const juce::Image& strip, int frames);

    const juce::Image& getStrip() const noexcept { return image; }
    int getFrameCount() const noexcept { return frameCount; }

    /** Frame drawn for the given toggle state and pressed flag. */
    int frameFor (bool toggledOn, bool isDown) const noexcept;

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Image image;
    int frameCount = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ImageToggleButton)
};
} // namespace quenmar_sound
