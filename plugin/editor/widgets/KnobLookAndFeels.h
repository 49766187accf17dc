#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quenmar_sound
{
// Draws a rotary slider as one frame of a film strip: frames of equal height stacked top to
// bottom, frame 0 at the start of travel and the last frame at its end.
class FilmStripLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FilmStripLookAndFeel() = default;
    ~FilmStripLookAndFeel() override;

    /** Uses `strip` with `frames` frames; fewer than 2 frames draw the whole image. */
    void setImage (const juce::Image& strip, int frames);

    const juce::Image& getImage() const noexcept { return image; }
    int getFrameCount() const noexcept { return frameCount; }

    /** Frame shown at slider position 0...1 (clamped to the strip). */
    int frameIndexFor (float sliderPos) const noexcept;

    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;

private:
    juce::Image image;
    int frameCount = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilmStripLookAndFeel)
};

// Draws a small rotary slider as outlines only: a grey track arc, an accent value arc, an
// inner ring and a pointer over a translucent backing disc. Stroke widths are pixels and do
// not follow the editor's scale; the knob's own size does.
class OutlineKnobLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
};
} // namespace quenmar_sound
