/*
 * Draws the toggle button from one frame of an image strip. setStrip stores the strip and a frame
 * count of at least one, and frameFor picks the frame from the toggle and pressed states.
 * paintButton cuts that frame out of the strip, or falls back to the plain toggle drawing when no
 * image is set.
 */
#include "editor/widgets/ImageToggleButton.h"

namespace quenmar_sound
{
ImageToggleButton::~ImageToggleButton() = default;

void ImageToggleButton::setStrip (const juce::Image& strip, int frames)
{
    image = strip;
    frameCount = frames < 2 ? 1 : frames;
    repaint();
}

int ImageToggleButton::frameFor (bool toggledOn, bool isDown) const noexcept
{
    // On a two-frame strip, off gives 0 and on gives 1. Pressing while off also gives 1, and
    // pressing while on stays at 1 by the clamp. On a three-frame strip, on gives 1 and on while
    // pressed gives 2.
    int frame = toggledOn ? juce::jmin (frameCount, 2) - 1 : 0;
    if (isDown && frameCount >= 2)
        frame = juce::jmin (frameCount - 1, frame + 1);
    return frame;
}

void ImageToggleButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    if (! image.isValid())
    {
        juce::ToggleButton::paintButton (g, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);
        return;
    }

    g.setOpacity (1.0f); // images are drawn with the current colour's opacity
    if (frameCount < 2)
    {
        g.drawImage (image, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
        return;
    }

    // The highlighted (hover) flag is deliberately ignored: the strips carry no hover frame.
    const int frame = frameFor (getToggleState(), shouldDrawButtonAsDown);
    // A 40 x 120 strip with 3 frames counts as stacked, so each frame is 40 x 40 and frame 1
    // starts at y 40.
    const bool stacked = image.getWidth() < image.getHeight();
    const int frameWidth = stacked ? image.getWidth() : image.getWidth() / frameCount;
    const int frameHeight = stacked ? image.getHeight() / frameCount : image.getHeight();
    const int sourceX = stacked ? 0 : frame * frameWidth;
    const int sourceY = stacked ? frame * frameHeight : 0;

    g.drawImage (image, 0, 0, getWidth(), getHeight(), sourceX, sourceY, frameWidth, frameHeight, false);
}
} // namespace quenmar_sound
