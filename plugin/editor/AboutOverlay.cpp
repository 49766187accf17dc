/*
 * A full-editor overlay that paints a shaded backdrop and a panel with artwork, credit lines, a
 * version label and a close mark. Everything is placed in design coordinates that space() scales
 * to the component. Any click hides it. A click on one of two credit rows first passes that row's
 * credits address to urlOpener, which defaults to the system browser and can be replaced through
 * setUrlOpener.
 */
#include "editor/AboutOverlay.h"

#include "editor/ProductCredits.h"
#include "editor/widgets/EditorPalette.h"

namespace quenmar_sound
{
AboutOverlay::AboutOverlay()
    : urlOpener ([] (const juce::URL& url) { url.launchInDefaultBrowser(); })
{
}

AboutOverlay::~AboutOverlay() = default;

void AboutOverlay::setAssets (const juce::Image& newArtwork, juce::Typeface::Ptr newTypeface)
{
    artwork = newArtwork;
    typeface = std::move (newTypeface);
    // Once the assets are set, the overlay receives clicks on itself and its children.
    setInterceptsMouseClicks (true, true);
}

void AboutOverlay::setUrlOpener (UrlOpener opener)
{
    urlOpener = std::move (opener);
}

juce::Rectangle<int> AboutOverlay::scaledRect (float left, float top, float right, float bottom) const noexcept
{
    return space().mapCorners (left, top, right, bottom);
}

juce::Rectangle<int> AboutOverlay::mapped (const float (&rect)[4]) const noexcept
{
    // Hands the array's four values to space().map, whereas scaledRect goes through mapCorners
    // with left, top, right and bottom.
    return space().map (rect[0], rect[1], rect[2], rect[3]);
}

juce::Font AboutOverlay::getFont (float size) const
{
    // The size is in design units: 18 at a scale of 0.5 gives a 9-pixel font. Without a typeface,
    // the default sans-serif font is used.
    const float height = size * space().scale;
    if (typeface != nullptr)
        return juce::Font (typeface).withHeight (height);
    return juce::Font (juce::Font::getDefaultSansSerifFontName(), height, juce::Font::plain);
}

bool AboutOverlay::looksLikeAddress (const juce::String& line)
{
    return line.containsIgnoreCase ("http") || line.startsWithIgnoreCase ("www.") || line.containsChar ('@');
}

void AboutOverlay::paint (juce::Graphics& g)
{
    const auto d = space();

    g.fillAll (palette::overlayShade);

    const auto panel = mapped (panelRect);
    g.setColour (palette::aboutPanelShade);
    g.fillRect (panel);
    if (artwork.isValid())
    {
        g.setOpacity (1.0f); // images are drawn with the current colour's opacity
        g.drawImage (artwork, panel.toFloat(), juce::RectanglePlacement::stretchToFit);
    }
    else
        g.fillRect (panel);

    // Credits: one row per line, empty lines still take their row.
    const auto lines = juce::StringArray::fromLines (credits::text());
    // Rows are at least 1 pixel tall. Row i is drawn at top + i·lineHeight, so at scale 1 row 3
    // lands 54 pixels down. Skipped empty lines still advance i.
    const int lineHeight = juce::jmax (1, d.px (18.0f));
    const int left = d.offsetX + d.px (206.0f);
    const int top = d.offsetY + d.px (317.0f);
    // The width is the difference of the two mapped edges, so rounding matches the column's ends.
    const int width = d.px (782.0f) - d.px (206.0f);
    g.setFont (getFont (18.0f));
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto& line = lines[i];
        if (line.isEmpty())
            continue;
        g.setColour (looksLikeAddress (line) ? palette::accentBlue : palette::creditText);
        g.drawText (line, left, top + i * lineHeight, width, lineHeight, juce::Justification::topLeft, false);
    }

    g.setColour (palette::accentBlue);
    g.setFont (getFont (20.0f));
    g.drawText (credits::versionText, scaledRect (746.0f, 610.0f, 781.0f, 620.0f), juce::Justification::centredLeft,
                false);

    g.setFont (getFont (22.0f));
    g.drawText ("X", mapped (closeRect), juce::Justification::centred, false);
}

void AboutOverlay::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();

    // A click in the close mark skips the row lookup. Every click, wherever it lands, ends by
    // hiding the overlay.
    if (! mapped (closeRect).contains (p))
    {
        juce::String address;
        if (mapped (makerRowRect).contains (p))
            address = credits::makerUrl();
        else if (mapped (coMakerRowRect).contains (p))
            address = credits::coMakerUrl();

        // Only our two fixed addresses are ever opened; nothing from outside reaches here.
        if (address.isNotEmpty() && urlOpener)
            urlOpener (juce::URL (address));
    }

    setVisible (false);
}
} // namespace quenmar_sound
