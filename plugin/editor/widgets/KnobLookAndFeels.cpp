/*
 * Holds two rotary-slider looks. The first draws a knob as one frame of a vertical film strip,
 * chosen from the slider position, and fills an accent circle when no image is set. The second
 * draws the knob as vectors: a shadow disc, a grey track arc, an accent value arc up to the
 * current angle, an inner ring and a pointer line.
 */
#include "editor/widgets/KnobLookAndFeels.h"

#include "editor/widgets/EditorPalette.h"

#include <cmath>

namespace quenmar_sound
{
FilmStripLookAndFeel::~FilmStripLookAndFeel() = default;

void FilmStripLookAndFeel::setImage (const juce::Image& strip, int frames)
{
    image = strip;
    frameCount = frames < 2 ? 1 : frames;
}

int FilmStripLookAndFeel::frameIndexFor (float sliderPos) const noexcept
{
    // Rounds the position onto the frame range: with 64 frames, 0.5 maps to lround(31.5) = 32. The
    // clamp keeps a position outside 0...1 on the first or last frame.
    const auto index = static_cast<int> (std::lround (static_cast<double> (frameCount - 1) * sliderPos));
    return juce::jlimit (0, frameCount - 1, index);
}

void FilmStripLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                             float sliderPos, float, float, juce::Slider&)
{
    if (! image.isValid())
    {
        g.setColour (palette::accentBlue);
        g.fillEllipse (static_cast<float> (x), static_cast<float> (y), static_cast<float> (width),
                       static_cast<float> (height));
        return;
    }

    g.setOpacity (1.0f); // images are drawn with the current colour's opacity
    // Frames are stacked top to bottom and each spans the full image width; integer division drops
    // any leftover rows.
    const int frameHeight = image.getHeight() / frameCount;
    const int index = frameIndexFor (sliderPos);
    g.drawImage (image, x, y, width, height, 0, index * frameHeight, image.getWidth(), frameHeight, false);
}

void OutlineKnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                               float sliderPos, float rotaryStartAngle,
                                               float rotaryEndAngle, juce::Slider&)
{
    const float cx = static_cast<float> (x) + static_cast<float> (width) * 0.5f;
    const float cy = static_cast<float> (y) + static_cast<float> (height) * 0.5f;
    // The track and value arcs run on this radius, and the shadow disc (0.73) and inner ring
    // (0.64) are sized as fractions of it.
    const float radius = static_cast<float> (juce::jmin (width, height)) * 0.43f;
    const juce::PathStrokeType arcStroke (3.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    g.setColour (palette::knobShadow);
    g.fillEllipse (cx - 0.73f * radius, cy - 0.73f * radius, 1.46f * radius, 1.46f * radius);

    juce::Path track;
    track.addCentredArc (cx, cy, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (palette::trackGrey);
    g.strokePath (track, arcStroke);

    // Angles run clockwise from twelve o'clock, the framework's rotary convention.
    const float angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
    juce::Path value;
    value.addCentredArc (cx, cy, radius, radius, 0.0f, rotaryStartAngle, angle, true);
    g.setColour (palette::accentBlue);
    g.strokePath (value, arcStroke);

    g.setColour (palette::trackGrey);
    g.drawEllipse (cx - 0.64f * radius, cy - 0.64f * radius, 1.28f * radius, 1.28f * radius, 1.25f);

    // The pointer runs along the value angle from 0.18 to 0.65 of the radius. Sine gives the x
    // offset and minus cosine the y offset, because angle zero points up and y grows downward.
    const float s = std::sin (angle), c = std::cos (angle);
    g.setColour (palette::accentBlue);
    g.drawLine (cx + 0.18f * radius * s, cy - 0.18f * radius * c, cx + 0.65f * radius * s,
                cy - 0.65f * radius * c, 2.0f);
}
} // namespace quenmar_sound
