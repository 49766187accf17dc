#pragma once

#include "editor/widgets/DesignSpace.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quenmar_sound
{
// The about panel: a translucent layer over the whole editor with the maker's artwork, the
// credits (two of whose lines are web addresses), the version and a close mark. Any click
// hides it; a click on an address row first asks for that address to be opened. It lays
// itself out in the editor's 1000 x 800 design space. Message thread only.
class AboutOverlay : public juce::Component
{
public:
    /** Opens a web address; the default launches the user's browser. Tests inject their own. */
    using UrlOpener = std::function<void (const juce::URL&)>;

    AboutOverlay();
    ~AboutOverlay() override;

    /** Stores the artwork (may be null) and the credits typeface (may be null) and makes
        the overlay take clicks for itself and its children. */
    void setAssets (const juce::Image& artwork, juce::Typeface::Ptr typeface);

    void setUrlOpener (UrlOpener opener);

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

    /** Window rectangle of a design rectangle given by its corners. */
    juce::Rectangle<int> scaledRect (float left, float top, float right, float bottom) const noexcept;
    /** Font of design size `size` in the stored typeface, or the default sans-serif face. */
    juce::Font getFont (float size) const;

    /** Design rectangles (x, y, w, h) of the panel, the close mark and the address rows. The
        address rows are fixed at credit lines 5 and 6 (317 + 4 x 18 and 317 + 5 x 18) and do
        not follow the rounded line height of the painting. */
    static constexpr float panelRect[4] = { 176.0f, 282.0f, 635.0f, 358.0f };
    static constexpr float closeRect[4] = { 771.0f, 292.0f, 30.0f, 30.0f };
    static constexpr float makerRowRect[4] = { 206.0f, 389.0f, 287.0f, 18.0f };
    static constexpr float coMakerRowRect[4] = { 206.0f, 407.0f, 287.0f, 18.0f };

    /** True for a credit line drawn as an address: it contains the web scheme name or starts
        with the web-host prefix (both ignoring case), or contains an at-sign. */
    static bool looksLikeAddress (const juce::String& line);

private:
    DesignSpace space() const noexcept { return DesignSpace::forWindow (getWidth(), getHeight()); }
    juce::Rectangle<int> mapped (const float (&rect)[4]) const noexcept;

    juce::Image artwork;
    juce::Typeface::Ptr typeface;
    UrlOpener urlOpener;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutOverlay)
};
} // namespace quenmar_sound
