/*
 * Tests the about overlay in three groups: clicks at design points, panel placement and drawing,
 * and the credits text. Clicks and expected rectangles are given in a 1000 x 800 design space and
 * mapped to each window size the way windowPoint does. OverlayHarness builds a visible overlay
 * with flat artwork, or none, and records each URL in `opened` instead of opening it. The click
 * cases check two things: a click always hides the overlay, and only the two address rows open
 * their address, once each.
 */
#include "EditorTestSupport.h"
#include "editor/ProductCredits.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace editor_test;
using quenmar_sound::AboutOverlay;

namespace
{
// Rounds halves away from zero: 2.5 gives 3, and -2.5 gives -3.
int roundAway (double v) { return static_cast<int> (v < 0 ? -std::floor (-v + 0.5) : std::floor (v + 0.5)); }

// Window point of a design point for a window of the given size (centre of that design pixel).
juce::Point<int> windowPoint (int width, int height, double x, double y)
{
    // Uniform fit, letterboxed and centred. At 1200 x 800 the scale is min(1.2, 1.0) = 1, so ox =
    // 100 and oy = 0, and (250, 398) maps to (350, 398). At 750 x 600 the scale is 0.75 and there
    // is no offset, so the same point maps to (188, 299).
    const double scale = std::min (width / 1000.0, height / 800.0);
    const int ox = (width - roundAway (1000.0 * scale)) / 2;
    const int oy = (height - roundAway (800.0 * scale)) / 2;
    return { ox + roundAway (x * scale), oy + roundAway (y * scale) };
}

// Owns an overlay sized to the whole window and collects the addresses it asks to open. The opener
// lambda captures this harness, so the harness must outlive any click.
struct OverlayHarness
{
    explicit OverlayHarness (int width, int height, bool withAssets = true)
    {
        if (withAssets)
        {
            // Artwork the size of the 1000 x 800 panel, 635 x 358. The opaque fill is what makes
            // the panel's pixels reach alpha 255 in the layout test.
            juce::Image artwork (juce::Image::ARGB, 635, 358, true);
            juce::Graphics (artwork).fillAll (juce::Colour (0xFF203040u));
            overlay.setAssets (artwork, nullptr);
        }
        else
        {
            // An empty image takes the no-artwork path checked by
            // WithoutArtworkThePanelIsAPlainDarkRectangle.
            overlay.setAssets ({}, nullptr);
        }
        overlay.setBounds (0, 0, width, height);
        overlay.setVisible (true);
        overlay.setUrlOpener ([this] (const juce::URL& url) { opened.add (url.toString (false)); });
    }

    AboutOverlay overlay;
    juce::StringArray opened;
};

struct ClickCase
{
    const char* what;
    double x, y;          // design point clicked
    // Either "maker" or "co-maker", which the test maps to the matching credits URL; null means
    // nothing may open.
    const char* address;  // expected address opened, or null
};

// The address rows are hit inside their band and missed just below and to the right.
const ClickCase clickCases[] = {
    { "close mark", 786, 307, nullptr },
    { "close mark corner", 771, 292, nullptr },
    { "empty panel", 600, 550, nullptr },
    { "outside the panel", 50, 50, nullptr },
    { "first address row", 250, 398, "maker" },
    { "first address row, right end", 492, 389, "maker" },
    { "second address row", 250, 416, "co-maker" },
    { "below the second row", 250, 426, nullptr },
    { "right of the rows", 494, 398, nullptr },
};

struct SizeCase
{
    int width, height;
};
// Lets gtest print a readable parameter in failure messages.
std::ostream& operator<< (std::ostream& os, const ClickCase& c) { return os << c.what; }
std::ostream& operator<< (std::ostream& os, const SizeCase& c) { return os << c.width << " x " << c.height; }
} // namespace

class OverlayClicks : public ::testing::TestWithParam<std::tuple<ClickCase, SizeCase>>
{
};

TEST_P (OverlayClicks, AnyClickHidesAndAddressRowsOpenTheirAddressOnce)
{
    const auto [c, size] = GetParam();
    OverlayHarness h (size.width, size.height);
    const auto p = windowPoint (size.width, size.height, c.x, c.y);

    // The click must land on the overlay itself, not on a child.
    EXPECT_EQ (clickAt (h.overlay, p), &h.overlay);
    EXPECT_FALSE (h.overlay.isVisible()) << c.what;
    if (c.address == nullptr)
    {
        EXPECT_TRUE (h.opened.isEmpty()) << c.what;
    }
    else
    {
        const auto expected = juce::String (c.address) == "maker" ? quenmar_sound::credits::makerUrl()
                                                                  : quenmar_sound::credits::coMakerUrl();
        // ASSERT stops the test here, so opened[0] is never read when the list is empty.
        ASSERT_EQ (h.opened.size(), 1) << c.what;
        EXPECT_EQ (h.opened[0], expected) << c.what;
    }
}

// 9 clicks x 3 sizes give 27 instances, covering native, scaled-down and pillarboxed windows.
INSTANTIATE_TEST_SUITE_P (Rows, OverlayClicks,
                          ::testing::Combine (::testing::ValuesIn (clickCases),
                                              ::testing::Values (SizeCase { 1000, 800 }, SizeCase { 750, 600 },
                                                                 SizeCase { 1200, 800 })));

TEST (AboutOverlayLayout, PanelIsTheMappedDesignRectangle)
{
    // 750 x 600: the panel lands at (132, 212, 476, 269).
    const std::pair<SizeCase, juce::Rectangle<int>> cases[] = {
        { { 1000, 800 }, { 176, 282, 635, 358 } },
        { { 750, 600 }, { 132, 212, 476, 269 } },
        { { 1200, 800 }, { 276, 282, 635, 358 } },
    };
    for (const auto& [size, panel] : cases)
    {
        OverlayHarness h (size.width, size.height);
        // Each expected rectangle is the design rectangle mapped like windowPoint. At 750 x 600:
        // 176 x 0.75 = 132, 282 x 0.75 = 211.5 rounds to 212, and 635 x 0.75 = 476.25 rounds to
        // 476.
        EXPECT_EQ (h.overlay.scaledRect (176, 282, 811, 640), panel);

        const auto image = render (h.overlay);
        // 0xB2 is 178, about 0.7 x 255.
        const juce::uint8 shade = 0xB2; // the whole overlay's translucent black
        // Inside the panel the artwork makes it opaque; just outside only the shade remains.
        EXPECT_EQ (image.getPixelAt (panel.getX(), panel.getCentreY()).getAlpha(), 255);
        // getRight() - 1 is the last pixel inside the panel; getRight() at 443 is the first pixel
        // outside.
        EXPECT_EQ (image.getPixelAt (panel.getRight() - 1, panel.getCentreY()).getAlpha(), 255);
        EXPECT_EQ (image.getPixelAt (panel.getCentreX(), panel.getY()).getAlpha(), 255);
        EXPECT_EQ (image.getPixelAt (panel.getCentreX(), panel.getBottom() - 1).getAlpha(), 255);
        EXPECT_EQ (image.getPixelAt (panel.getX() - 1, panel.getCentreY()).getAlpha(), shade);
        EXPECT_EQ (image.getPixelAt (panel.getRight(), panel.getCentreY()).getAlpha(), shade);
        EXPECT_EQ (image.getPixelAt (panel.getCentreX(), panel.getY() - 1).getAlpha(), shade);
        EXPECT_EQ (image.getPixelAt (panel.getCentreX(), panel.getBottom()).getAlpha(), shade);
    }
}

TEST (AboutOverlayLayout, WithoutArtworkThePanelIsAPlainDarkRectangle)
{
    OverlayHarness h (1000, 800, false);
    const auto image = render (h.overlay);
    // Shade 0.7, then the panel colour 0.45 twice: 1 - 0.3 x 0.55 x 0.55 of black.
    const auto inside = image.getPixelAt (600, 600);
    // 255 x (1 - 0.3 x 0.3025), which is about 231.9; a tolerance of 2 absorbs rounding.
    EXPECT_NEAR (inside.getAlpha(), 255.0 * (1.0 - 0.3 * 0.55 * 0.55), 2.0);
    EXPECT_EQ (inside.getRed(), 0);
}

TEST (AboutOverlayLayout, CreditsVersionAndCloseMarkAreDrawnWhereTheyBelong)
{
    OverlayHarness h (1000, 800);
    const auto image = render (h.overlay);

    // Red above 0x60 counts as ink. The artwork's fill has red 0x20, so only drawn text and marks
    // pass.
    auto hasInk = [&] (juce::Rectangle<int> area) {
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getRed() > 0x60)
                    return true;
        return false;
    };
    // Credit line 1 at (206, 317), height 18; line 7 (index 6) is empty.
    EXPECT_TRUE (hasInk ({ 206, 317, 120, 18 }));
    // The band 427..441 lies inside the empty line, which spans y 425..443.
    EXPECT_FALSE (hasInk ({ 206, 317 + 6 * 18 + 2, 400, 14 }));
    EXPECT_TRUE (hasInk ({ 206, 317 + 7 * 18, 400, 18 }));
    EXPECT_TRUE (hasInk ({ 746, 604, 40, 22 })); // version
    EXPECT_TRUE (hasInk ({ 771, 292, 30, 30 })); // close mark
    // The 10 pixels above the first credit line must stay blank.
    EXPECT_FALSE (hasInk ({ 206, 317 - 12, 200, 10 }));
}

TEST (AboutCredits, AddressLinesMatchTheAddressesTheRowsOpen)
{
    const auto lines = juce::StringArray::fromLines (quenmar_sound::credits::text());
    ASSERT_GE (lines.size(), 8);
    EXPECT_EQ (lines[0], juce::String ("HALVORN"));
    EXPECT_TRUE (lines[1].contains ("Quenmar Sound"));
    EXPECT_EQ (lines[6], juce::String());
    EXPECT_EQ (lines[7], juce::String ("VST is a trademark of Steinberg Media Technologies GmbH"));
    EXPECT_TRUE (quenmar_sound::credits::text().endsWith ("\n"));

    const std::pair<int, juce::String> rows[] = { { 4, quenmar_sound::credits::makerUrl() },
                                                  { 5, quenmar_sound::credits::coMakerUrl() } };
    for (const auto& [line, url] : rows)
    {
        EXPECT_TRUE (url.startsWith ("https://"));
        // The displayed row text must be exactly the host of the URL that the row opens.
        EXPECT_EQ (juce::URL (url).getDomain(), lines[line]);
        EXPECT_TRUE (lines[line].startsWith ("www."));
        EXPECT_TRUE (lines[line].endsWith (".example"));
    }

    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ (AboutOverlay::looksLikeAddress (lines[i]), i == 4 || i == 5) << lines[i];
}

TEST (AboutCredits, AddressLooksAreRecognised)
{
    // The www prefix and the URL scheme are matched regardless of case, and an @ also counts.
    // "wwwx." must not match as a www prefix.
    const std::pair<const char*, bool> cases[] = {
        { "www.quenmar.example", true }, { "WWW.Quenmar.example", true }, { "see HTTPS://x.example", true },
        { "write to team@quenmar.example", true }, { "HALVORN", false }, { "wwwx.example", false },
        { "", false },
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ (AboutOverlay::looksLikeAddress (line), expected) << line;
}
