/*
 * Checks where the editor places itself and its children as the window changes size. Every control
 * has a fixed rectangle in a 1000 x 800 design space. The editor picks one scale factor that fits
 * that space into the window, centres the result with whole-pixel offsets, and maps each rectangle
 * through the scale, rounding each value separately. The parameterised suite repeats these checks
 * over several window sizes, including sizes of the wrong aspect, and the other tests pin a worked
 * example, the black strips around an off-aspect panel and the window's resize limits.
 */
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace editor_test;

namespace
{
// Holds a control's id and its rectangle in design units. Fractional values are allowed and are
// rounded only after scaling.
struct DesignRect
{
    const char* control;
    double x, y, w, h;
};

// Where every control belongs in the 1000 x 800 design space.
const DesignRect controlTable[] = {
    { "tone", 369, 67, 56, 56 },
    { "mid", 472, 67, 56, 56 },
    { "shape", 568, 67, 56, 56 },
    { "input", 166, 186, 128, 128 },
    { "gateThreshold", 344, 186, 128, 128 },
    { "tight", 534, 186, 128, 128 },
    { "output", 708, 186, 128, 128 },
    { "pedalAMix", 198, 411, 128, 128 },
    { "pedalBMix", 672, 411, 128, 128 },
    { "pedalASwitch", 230, 643, 66, 71 },
    { "pedalBSwitch", 703, 643, 66, 71 },
    { "pedalALight", 313.05, 420.45, 96.9, 93.1 },
    { "pedalBLight", 585.05, 420.45, 96.9, 93.1 },
    { "pedalAPrevious", 119, 545, 72, 41 },
    { "pedalANext", 330, 546, 70, 40 },
    { "pedalBPrevious", 595, 545, 72, 41 },
    { "pedalBNext", 810, 546, 70, 40 },
    { "info", 144, 150, 32, 32 },
    { "pedalASelector", 192, 534, 136, 70 },
    { "pedalBSelector", 666, 534, 136, 70 },
};

// The expected scale is the smaller of width / 1000 and height / 800, and the offsets centre the
// scaled panel in the space left over. For 900 x 800 the scale is 0.9, the panel is 900 x 720, and
// the 80 spare rows split into 40 above and 40 below.
struct WindowCase
{
    int width, height;
    float scale;
    int offsetX, offsetY;
};

// Window sizes with the scale and centring a user should get.
const WindowCase windowCases[] = {
    { 1000, 800, 1.0f, 0, 0 },
    { 750, 600, 0.75f, 0, 0 },
    { 1200, 800, 1.0f, 100, 0 },    // a host forcing a wider window: strips left and right
    { 1000, 1000, 1.0f, 0, 100 },   // taller: strips above and below
    { 2000, 1600, 2.0f, 0, 0 },
    { 1001, 800, 1.0f, 0, 0 },      // odd remainder truncates toward zero
    { 900, 800, 0.9f, 0, 40 },
};

std::ostream& operator<< (std::ostream& os, const WindowCase& c) { return os << c.width << " x " << c.height; }

// Rounds halves away from zero, so 124.5 becomes 125 and -2.5 becomes -3. This is the rounding the
// expected rectangles assume.
int roundAway (double v) { return static_cast<int> (v < 0 ? -std::floor (-v + 0.5) : std::floor (v + 0.5)); }
} // namespace

class EditorLayout : public ::testing::TestWithParam<WindowCase>
{
protected:
    // gtest builds a new test object for each test, so every test starts with a fresh editor at
    // its default size.
    EditorFixture fixture;
};

TEST_P (EditorLayout, ScaleAndOffsetsFollowTheWindow)
{
    const auto c = GetParam();
    auto& editor = *fixture.editor;
    editor.setSize (c.width, c.height);

    const auto& space = EditorTestAccess::space (editor);
    EXPECT_FLOAT_EQ (space.scale, c.scale);
    EXPECT_EQ (space.offsetX, c.offsetX);
    EXPECT_EQ (space.offsetY, c.offsetY);
    // The whole design area maps onto the panel rectangle, so at 1200 x 800 it must be (100, 0,
    // 1000, 800).
    EXPECT_EQ (editor.scaledRect (0, 0, 1000, 800),
               juce::Rectangle<int> (c.offsetX, c.offsetY, roundAway (1000.0 * c.scale), roundAway (800.0 * c.scale)));
}

TEST_P (EditorLayout, EveryControlSitsAtItsMappedRectangle)
{
    const auto c = GetParam();
    auto& editor = *fixture.editor;
    editor.setSize (c.width, c.height);
    const double s = EditorTestAccess::space (editor).scale;

    // For example, at 750 x 600 with scale 0.75, input's 166 and 186 become 124.5 and 139.5, which
    // round to 125 and 140, and its size of 128 becomes 96.
    for (const auto& r : controlTable)
    {
        // The design rectangle maps with one scale; width and height round on their own.
        const juce::Rectangle<int> expected (c.offsetX + roundAway (static_cast<float> (r.x) * s),
                                             c.offsetY + roundAway (static_cast<float> (r.y) * s),
                                             roundAway (static_cast<float> (r.w) * s),
                                             roundAway (static_cast<float> (r.h) * s));
        EXPECT_EQ (EditorTestAccess::control (editor, r.control).getBounds(), expected)
            << r.control << " at " << c.width << " x " << c.height;
    }
}

TEST_P (EditorLayout, OverlayCoversTheWholeWindow)
{
    const auto c = GetParam();
    auto& editor = *fixture.editor;
    editor.setSize (c.width, c.height);
    // The overlay ignores the design space and always fills the whole window, strips included.
    EXPECT_EQ (EditorTestAccess::overlay (editor).getBounds(), editor.getLocalBounds());
}

INSTANTIATE_TEST_SUITE_P (WindowSizes, EditorLayout, ::testing::ValuesIn (windowCases));

TEST (EditorLayoutExamples, SmallestWindowPutsTheInputKnobAtThreeQuarters)
{
    EditorFixture fixture;
    fixture.editor->setSize (750, 600);
    EXPECT_EQ (EditorTestAccess::control (*fixture.editor, "input").getBounds(), juce::Rectangle<int> (125, 140, 96, 96));
}

TEST (EditorLayoutExamples, WideWindowShiftsThePanelAndLeavesBlackStrips)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    editor.setSize (1200, 800);
    // Input's design x of 166 plus the 100-pixel offset gives 266. y is unchanged because the
    // height fits exactly.
    EXPECT_EQ (EditorTestAccess::control (editor, "input").getBounds(), juce::Rectangle<int> (266, 186, 128, 128));

    const auto image = render (editor);
    // The window's own corner resizer sits in the bottom-right corner, over the strip.
    const auto corner = juce::Rectangle<int> (1200, 800).removeFromBottom (40).removeFromRight (40);
    // Every seventh row is sampled at columns inside the left strip (0 to 99) and the right strip
    // (1100 to 1199), and each sampled pixel must be opaque black.
    for (int y = 0; y < 800; y += 7)
        for (int x : { 0, 50, 99, 1100, 1150, 1199 })
        {
            if (! corner.contains (x, y))
            {
                ASSERT_EQ (image.getPixelAt (x, y).getARGB(), 0xFF000000u) << x << ", " << y;
            }
        }

    // The panel itself is not black: the background artwork starts right at x = 100.
    int nonBlack = 0;
    for (int y = 0; y < 800; y += 7)
        nonBlack += image.getPixelAt (101, y).getARGB() != 0xFF000000u ? 1 : 0;
    EXPECT_GT (nonBlack, 0);
}

TEST (EditorWindow, StartsAt1000By800AndResizesWithFixedAspectWithinLimits)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    EXPECT_EQ (editor.getWidth(), 1000);
    EXPECT_EQ (editor.getHeight(), 800);
    EXPECT_TRUE (editor.isResizable());
    EXPECT_TRUE (editor.isOpaque());

    auto* constrainer = editor.getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    // 1.25 is 1000 / 800, and the limits are the design size at scales 0.75 and 2.0.
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 1.25);
    EXPECT_EQ (constrainer->getMinimumWidth(), 750);
    EXPECT_EQ (constrainer->getMinimumHeight(), 600);
    EXPECT_EQ (constrainer->getMaximumWidth(), 2000);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1600);

    // A host asking for an oversized or wrong-aspect window through the constrainer is held
    // to the limits and the aspect.
    editor.setBoundsConstrained ({ 0, 0, 3000, 1000 });
    // The 3000 x 1000 request is both too wide and of the wrong aspect. The result must be at most
    // 2000 wide and keep a width-to-height ratio within 0.01 of 1.25.
    EXPECT_LE (editor.getWidth(), 2000);
    EXPECT_NEAR (static_cast<double> (editor.getWidth()) / editor.getHeight(), 1.25, 0.01);
}
