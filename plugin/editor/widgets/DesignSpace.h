#pragma once

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cmath>

namespace quenmar_sound
{
// The editor's fixed 1000 x 800 design space mapped onto a window of any size by one
// uniform scale, centred with integer offsets. The editor and the about overlay both lay
// themselves out through this mapping, so their rectangles always agree.
struct DesignSpace
{
    static constexpr int width = 1000;
    static constexpr int height = 800;

    float scale = 1.0f;
    int offsetX = 0;
    int offsetY = 0;

    /** Mapping for a window of `windowWidth` x `windowHeight` pixels. */
    static DesignSpace forWindow (int windowWidth, int windowHeight) noexcept
    {
        DesignSpace d;
        d.scale = std::min (static_cast<float> (windowWidth) / static_cast<float> (width),
                            static_cast<float> (windowHeight) / static_cast<float> (height));
        // Integer division truncates toward zero, which keeps a negative remainder centred too.
        d.offsetX = (windowWidth - roundHalfAway (static_cast<double> (width) * d.scale)) / 2;
        d.offsetY = (windowHeight - roundHalfAway (static_cast<double> (height) * d.scale)) / 2;
        return d;
    }

    /** Nearest integer, halves away from zero. */
    static int roundHalfAway (double v) noexcept { return static_cast<int> (std::lround (v)); }

    /** Scales a design length to whole pixels (halves away from zero). */
    int px (float designUnits) const noexcept { return roundHalfAway (static_cast<double> (designUnits) * scale); }

    /** Window rectangle of the design rectangle (x, y, w, h). Width and height are rounded
        on their own, not as differences of rounded corners. */
    juce::Rectangle<int> map (float x, float y, float w, float h) const noexcept
    {
        return { offsetX + px (x), offsetY + px (y), px (w), px (h) };
    }

    /** Window rectangle of the design rectangle given by its corners. */
    juce::Rectangle<int> mapCorners (float left, float top, float right, float bottom) const noexcept
    {
        return map (left, top, right - left, bottom - top);
    }

    /** The whole 1000 x 800 panel in window pixels. */
    juce::Rectangle<int> panel() const noexcept { return map (0.0f, 0.0f, width, height); }
};
} // namespace quenmar_sound
