/*
 * Checks the editor's drawing code by rendering into images and reading pixels back. The level
 * meter is driven through the processor's peak store, one timer tick and a full render, then
 * sampled segment by segment against the palette. The meter mapping, the RMS mark, empty areas and
 * the dB readout text are checked through direct calls. Film-strip knobs and image toggle buttons
 * get small synthetic strips whose colours encode the frame index, so one pixel tells which frame
 * was drawn, and the editor's own strips are compared with frames cut from the loaded images. The
 * last tests cover profile-name font fitting and loading of image and typeface assets.
 */
#include "editor/widgets/EditorPalette.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace editor_test;
namespace palette = quenmar_sound::palette;

namespace
{
// Counts a pixel as part of the peak line when its blue exceeds its red by more than 30 and it is
// not fully transparent.
bool isBluish (juce::Colour c) { return c.getBlue() > c.getRed() + 30 && c.getAlpha() > 0; }

// A row inside meter segment i (1 = bottom) of a meter of height h at top y, scale 1, chosen
// as far as possible from the peak line at `peakY` so the line never covers the sample.
int segmentSampleY (int y, int h, int i, float peakY)
{
    // Thirty segments share the height equally. At the design height 715 and scale 1 the pitch is
    // about 23.83 pixels, and each segment gives up 1.35 pixels of gap, half above and half below.
    const float pitch = static_cast<float> (h) / 30.0f;
    const float gap = 1.35f;
    // Segments count up from the bottom edge. For y 165, h 715 and i 1 the top is 880 - 23.83 +
    // 0.675 ≈ 856.84 and the bottom about 879.33, which gives candidate rows near 858.8, 868.1 and
    // 876.3.
    const float top = static_cast<float> (y + h) - pitch * static_cast<float> (i) + gap / 2.0f;
    const float bottom = top + pitch - gap;
    int best = 0;
    // Starting below zero makes the first candidate win even when it lies exactly on the peak
    // line. Later candidates replace it only when they are strictly farther away.
    float bestDistance = -1.0f;
    for (float row : { top + 2.0f, (top + bottom) / 2.0f, bottom - 3.0f })
        if (std::abs (row - peakY) > bestDistance)
        {
            bestDistance = std::abs (row - peakY);
            // Truncation picks the pixel row that contains the candidate, since every row here is
            // positive.
            best = static_cast<int> (row);
        }
    return best;
}

// One meter scenario: the peak level written to the processor, and how many of the 30 segments,
// counted from the bottom, must come out lit.
struct MeterCase
{
    float peakDb;
    int litSegments;
};

// Lets the test framework name each parameterised case by its level instead of printing the
// struct's raw bytes.
std::ostream& operator<< (std::ostream& os, const MeterCase& c) { return os << c.peakDb << " dB"; }

// Levels and how many segments they light, bottom up.
const MeterCase meterCases[] = {
    { -60.0f, 0 }, { -80.0f, 0 }, { -36.0f, 15 / 2 }, { -12.0f, 15 }, { -6.0f, 22 }, { 0.0f, 30 }, { 6.0f, 30 },
};
} // namespace

class MeterSegments : public ::testing::TestWithParam<MeterCase>
{
};

TEST_P (MeterSegments, PeakLightsTheSegmentsBelowIt)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& editor = *fixture.editor;

    // Through the real path: the processor's peak, one timer tick, the editor's paint.
    fixture.processor.peakDb[0].store (c.peakDb);
    // Calling the timer callback by hand moves the stored peak into the editor at once, and the
    // render then paints what that tick left behind.
    editor.timerCallback();
    const auto image = render (editor);

    // The meter's design rectangle goes through the editor's own scaling, so the sampling follows
    // whatever size the fixture opened at.
    const auto meter = editor.scaledRect (32, 165, 46, 715);
    const int cx = meter.getCentreX();
    // This is the peak line's row. At -12 dB meterPosition gives 0.5, so on a 715-pixel meter
    // ending at row 880 the line sits at 880 - 357.5 = 522.5, and segmentSampleY keeps its samples
    // away from it.
    const float peakY = static_cast<float> (meter.getBottom())
                        - VexholmAudioProcessorEditor::meterPosition (c.peakDb) * static_cast<float> (meter.getHeight());
    for (int i = 1; i <= 30; ++i)
    {
        const auto pixel = image.getPixelAt (cx, segmentSampleY (meter.getY(), meter.getHeight(), i, peakY));
        // Lit counts follow floor(position × 30). For example, -36 dB maps to 0.25, which is 7.5
        // segments, written as the integer division 15 / 2 = 7. Likewise -6 dB maps to 0.75, which
        // is 22.5, giving 22.
        if (i <= c.litSegments)
            EXPECT_EQ (pixel.getARGB(), palette::litSegment (i).getARGB()) << "segment " << i << " at " << c.peakDb << " dB";
        else
            EXPECT_LT (pixel.getBrightness(), palette::litSegment (1).getBrightness()) << "segment " << i << " at " << c.peakDb << " dB";
    }

    // The peak line is drawn only above the floor.
    bool anyBlue = false;
    // The scan starts one row above the meter so that a line drawn at the very top, as at 0 dB and
    // above, is still found. At -60 dB and below, no bluish pixel may appear anywhere in the
    // meter.
    for (int y = meter.getY() - 1; y < meter.getBottom(); ++y)
        for (int x = meter.getX(); x < meter.getRight(); ++x)
            anyBlue = anyBlue || isBluish (image.getPixelAt (x, y));
    EXPECT_EQ (anyBlue, c.litSegments > 0) << c.peakDb << " dB";
}

// Runs the meter test once for each row of meterCases, from below the floor to above 0 dB.
INSTANTIATE_TEST_SUITE_P (Levels, MeterSegments, ::testing::ValuesIn (meterCases));

// The lower half of the meter spans -60 to -12 dB linearly and the upper half spans -12 to 0 dB,
// so -36 dB lands at 0.25 and -6 dB at 0.75. Levels below -60 clamp to 0 and levels above 0 clamp
// to 1.
TEST (MeterPosition, SplitsTheMeterIntoA48DbAndA12DbHalf)
{
    const std::pair<float, float> cases[] = { { -90.0f, 0.0f }, { -60.0f, 0.0f }, { -36.0f, 0.25f }, { -12.0f, 0.5f },
                                              { -6.0f, 0.75f }, { 0.0f, 1.0f },   { 12.0f, 1.0f } };
    for (const auto& [db, position] : cases)
        EXPECT_FLOAT_EQ (VexholmAudioProcessorEditor::meterPosition (db), position) << db;
}

TEST (MeterRmsMark, IsDrawnAtTheBottomEvenAtTheFloor)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    // The area sits inside a larger 40 x 330 canvas, so a mark that overhangs the body to the left
    // or below still lands on the image.
    const juce::Rectangle<int> area (10, 10, 14, 300);

    // Each call draws on a fresh transparent image with the peak held at -60 dB, so the RMS level
    // is the only thing that differs between the two renders.
    auto draw = [&] (float rmsDb) {
        juce::Image image (juce::Image::ARGB, 40, 330, true);
        juce::Graphics g (image);
        EditorTestAccess::drawVerticalMeter (editor, g, area, -60.0f, rmsDb);
        return image;
    };
    const auto atFloor = draw (-60.0f);
    const auto higher = draw (-30.0f);

    // The mark overhangs the body by a pixel on the left, at the bottom edge.
    const int x = area.getX() - 1;
    // Both the last row inside the area (309) and the row under it (310) are read in the overhang
    // column, and the brighter of the two counts, so the mark passes whichever row it covers. At
    // -30 dB the mark moves up and these pixels stay dim.
    const float floorBrightness = juce::jmax (atFloor.getPixelAt (x, area.getBottom() - 1).getBrightness(),
                                              atFloor.getPixelAt (x, area.getBottom()).getBrightness());
    const float otherBrightness = juce::jmax (higher.getPixelAt (x, area.getBottom() - 1).getBrightness(),
                                              higher.getPixelAt (x, area.getBottom()).getBrightness());
    // The 0.2 brightness margin keeps faint edge blending from passing as the mark.
    EXPECT_GT (floorBrightness, otherBrightness + 0.2f);
}

TEST (MeterDrawing, SkipsAreasSmallerThanOnePixel)
{
    EditorFixture fixture;
    juce::Image image (juce::Image::ARGB, 20, 20, true);
    juce::Graphics g (image);
    // One rectangle has zero width and the other zero height. Drawing either must leave the whole
    // image transparent.
    EditorTestAccess::drawVerticalMeter (*fixture.editor, g, { 10, 10, 0, 10 }, 0.0f, 0.0f);
    EditorTestAccess::drawVerticalMeter (*fixture.editor, g, { 10, 10, 10, 0 }, 0.0f, 0.0f);
    // ASSERT stops at the first painted pixel instead of reporting up to 400 failures.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0);
}

TEST (DbReadout, ShowsTheLouderChannelWithOneDecimal)
{
    struct Case
    {
        float left, right;
        const char* text;
    };
    // The readout shows the louder channel to one decimal, and a louder level that rounds to -60.0
    // prints as a plain -60. For example, max(-70, -59.94) rounds to -59.9, while -59.96 and
    // -59.95 both round to -60 and drop the decimal.
    const Case cases[] = {
        { -70.0f, -59.96f, "-60dB" }, { -70.0f, -59.94f, "-59.9dB" }, { 3.04f, -60.0f, "3.0dB" },
        { -60.0f, -60.0f, "-60dB" },  { -12.3f, -20.0f, "-12.3dB" },  { -20.0f, 2.5f, "2.5dB" },
        { 0.0f, -1.0f, "0.0dB" },     { -59.95f, -70.0f, "-60dB" },   { -8.44f, -9.0f, "-8.4dB" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (VexholmAudioProcessorEditor::formatDbReadout (c.left, c.right), juce::String (c.text))
            << c.left << ", " << c.right;
}

//==============================================================================
namespace
{
// A strip of `frames` frames of 4 x 4 pixels stacked top to bottom; frame k is RGB (k, 255 - k, 100).
juce::Image makeStackedStrip (int frames)
{
    // Each frame is a 4 x 4 block whose red channel holds k, so one red value names the frame as
    // long as k fits in a byte.
    juce::Image strip (juce::Image::ARGB, 4, 4 * frames, true);
    juce::Graphics g (strip);
    for (int k = 0; k < frames; ++k)
    {
        g.setColour (juce::Colour (static_cast<juce::uint8> (k), static_cast<juce::uint8> (255 - k), 100));
        g.fillRect (0, 4 * k, 4, 4);
    }
    return strip;
}

// Draws the knob over a 40 x 40 area and returns the centre's red value, which is the index of the
// frame the look-and-feel picked.
int drawnFrame (quenmar_sound::FilmStripLookAndFeel& lnf, float position)
{
    juce::Image image (juce::Image::ARGB, 40, 40, true);
    juce::Graphics g (image);
    juce::Slider slider;
    lnf.drawRotarySlider (g, 0, 0, 40, 40, position, 0.0f, 1.0f, slider);
    return image.getPixelAt (20, 20).getRed();
}
} // namespace

TEST (FilmStripKnob, PicksTheFrameOfTheSliderPosition)
{
    quenmar_sound::FilmStripLookAndFeel lnf;
    lnf.setImage (makeStackedStrip (101), 101);
    // With 101 frames the picked frame behaves like position × 100 rounded to the nearest index:
    // 0.006 gives 0.6, which becomes 1, and 0.994 gives 99.4, which becomes 99. Positions outside
    // 0 to 1 clamp to the first and last frames.
    const std::pair<float, int> cases[] = { { 0.0f, 0 },     { 0.5f, 50 },   { 1.0f, 100 },  { 0.004f, 0 },
                                            { 0.006f, 1 },   { 0.994f, 99 }, { 0.996f, 100 }, { -0.5f, 0 },
                                            { 1.5f, 100 } };
    for (const auto& [position, frame] : cases)
        EXPECT_EQ (drawnFrame (lnf, position), frame) << "position " << position;
}

TEST (FilmStripKnob, OneOrZeroFramesDrawTheWholeImage)
{
    // A frame count of 0 is treated like 1: the count reads back as 1 and the whole image is
    // stretched over the knob.
    for (int frames : { 0, 1 })
    {
        quenmar_sound::FilmStripLookAndFeel lnf;
        juce::Image whole (juce::Image::ARGB, 4, 8, true);
        // The image is red on top and blue below, so the two sampled rows show that the full
        // 8-pixel height was drawn rather than a single 4 x 4 frame.
        juce::Graphics (whole).fillAll (juce::Colours::red);
        {
            juce::Graphics g (whole);
            g.setColour (juce::Colours::blue);
            g.fillRect (0, 4, 4, 4);
        }
        lnf.setImage (whole, frames);
        EXPECT_EQ (lnf.getFrameCount(), 1);

        juce::Image image (juce::Image::ARGB, 40, 40, true);
        juce::Graphics g (image);
        juce::Slider slider;
        // Position 1.0 would select the last frame of a multi-frame strip, yet here it must still
        // draw the whole image.
        lnf.drawRotarySlider (g, 0, 0, 40, 40, 1.0f, 0.0f, 1.0f, slider);
        EXPECT_EQ (image.getPixelAt (20, 5).getARGB(), juce::Colours::red.getARGB());
        EXPECT_EQ (image.getPixelAt (20, 35).getARGB(), juce::Colours::blue.getARGB());
    }
}

TEST (FilmStripKnob, WithoutAnImageDrawsAnAccentDisc)
{
    quenmar_sound::FilmStripLookAndFeel lnf;
    juce::Image image (juce::Image::ARGB, 40, 40, true);
    juce::Graphics g (image);
    juce::Slider slider;
    lnf.drawRotarySlider (g, 0, 0, 40, 40, 0.3f, 0.0f, 1.0f, slider);
    // With no image set, the knob falls back to a disc in the palette's accent colour. The
    // transparent corner shows that the disc does not fill the whole square.
    EXPECT_EQ (image.getPixelAt (20, 20).getARGB(), palette::accentBlue.getARGB());
    EXPECT_EQ (image.getPixelAt (1, 1).getAlpha(), 0);
}

TEST (FilmStripKnob, EditorKnobsShowTheFrameOfTheirParameter)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& lnf = EditorTestAccess::filmStrip (editor);
    // The strip's height divided by 101 frames must give 128-pixel frames, the same as the knob's
    // 128 x 128 design size.
    ASSERT_TRUE (lnf.getImage().isValid());
    EXPECT_EQ (lnf.getFrameCount(), 101);
    EXPECT_EQ (lnf.getImage().getHeight() / lnf.getFrameCount(), 128);

    // The knob at full travel draws the last frame of the real strip, pixel for pixel.
    setNormalised (fixture.processor, "output", 1.0f);
    auto& knob = EditorTestAccess::control (editor, "output");
    const auto image = render (editor);
    // Normalised 1.0 selects frame 100, the last one, which starts at row 100 × 128 = 12800 of the
    // strip.
    const auto frame = lnf.getImage().getClippedImage ({ 0, 100 * 128, 128, 128 });
    int same = 0, total = 0;
    // Samples a 15 × 15 grid at 8-pixel steps. Red may differ by at most 2, and only fully opaque
    // source pixels count as matches, because where the source is see-through the drawn pixel also
    // carries what lies underneath.
    for (int y = 8; y < 128; y += 8)
        for (int x = 8; x < 128; x += 8)
        {
            ++total;
            const auto drawn = image.getPixelAt (knob.getX() + x, knob.getY() + y);
            const auto source = frame.getPixelAt (x, y);
            same += std::abs (drawn.getRed() - source.getRed()) <= 2 && source.getAlpha() == 255 ? 1 : 0;
        }
    int opaque = 0;
    for (int y = 8; y < 128; y += 8)
        for (int x = 8; x < 128; x += 8)
            opaque += frame.getPixelAt (x, y).getAlpha() == 255 ? 1 : 0;
    // Requires at least one opaque sample so that the equality below cannot pass on an empty grid.
    ASSERT_GT (opaque, 0);
    EXPECT_EQ (same, opaque) << "of " << total;
}

//==============================================================================
namespace
{
// A two-frame strip: frame 0 red, frame 1 green, side by side or stacked.
juce::Image makeTwoFrameStrip (bool stacked)
{
    // The side-by-side strip is 20 x 10 and the stacked one is 10 x 20. Frame 0 is always the red
    // square at the origin, and frame 1 is the green square beside it or below it.
    juce::Image strip (juce::Image::ARGB, stacked ? 10 : 20, stacked ? 20 : 10, true);
    juce::Graphics g (strip);
    g.setColour (juce::Colours::red);
    g.fillRect (0, 0, 10, 10);
    g.setColour (juce::Colours::lime);
    g.fillRect (stacked ? 0 : 10, stacked ? 10 : 0, 10, 10);
    return strip;
}
} // namespace

TEST (ImageToggle, DrawsFrameZeroOffAndFrameOneOnOrPressed)
{
    struct Case
    {
        bool on, down;
        juce::Colour expected;
    };
    // Frame 1 is expected when the button is on or held down. Only the off, unpressed state shows
    // frame 0.
    const Case cases[] = {
        { false, false, juce::Colours::red },
        { true, false, juce::Colours::lime },
        { false, true, juce::Colours::lime },
        { true, true, juce::Colours::lime },
    };
    // Both layouts run through the same cases, so the button must find its frames whether they run
    // across the strip or down it.
    for (bool stacked : { false, true })
        for (const auto& c : cases)
        {
            quenmar_sound::ImageToggleButton button;
            button.setStrip (makeTwoFrameStrip (stacked), 2);
            button.setSize (30, 30);
            button.setToggleState (c.on, juce::dontSendNotification);
            juce::Image image (juce::Image::ARGB, 30, 30, true);
            juce::Graphics g (image);
            button.paintButton (g, false, c.down);
            EXPECT_EQ (image.getPixelAt (15, 15).getARGB(), c.expected.getARGB())
                << (stacked ? "stacked" : "side by side") << " on=" << c.on << " down=" << c.down;
        }
}

TEST (ImageToggle, OneFrameStripDrawsTheWholeImageInEveryState)
{
    quenmar_sound::ImageToggleButton button;
    // Declaring one frame for a two-square strip stretches the whole 20 x 10 image over the 40 x
    // 20 button. x 5 then falls in the red half and x 35 in the green half, in every toggle state
    // and even while pressed.
    button.setStrip (makeTwoFrameStrip (false), 1);
    EXPECT_EQ (button.getFrameCount(), 1);
    button.setSize (40, 20);
    for (bool on : { false, true })
    {
        button.setToggleState (on, juce::dontSendNotification);
        juce::Image image (juce::Image::ARGB, 40, 20, true);
        juce::Graphics g (image);
        button.paintButton (g, false, true);
        EXPECT_EQ (image.getPixelAt (5, 10).getARGB(), juce::Colours::red.getARGB());
        EXPECT_EQ (image.getPixelAt (35, 10).getARGB(), juce::Colours::lime.getARGB());
    }
}

TEST (ImageToggle, EditorLightShowsTheLitFrameWhileThePedalIsOn)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& light = EditorTestAccess::pedalALight (editor);
    // The light's strip holds two frames side by side, which is how the expected image below cuts
    // it.
    const auto strip = light.getStrip();
    ASSERT_TRUE (strip.isValid());
    ASSERT_EQ (light.getFrameCount(), 2);

    for (float bypass : { 0.0f, 1.0f })
    {
        setNormalised (fixture.processor, "pedalABypass", bypass);
        juce::Image drawn (juce::Image::ARGB, light.getWidth(), light.getHeight(), true);
        juce::Graphics g (drawn);
        light.paintButton (g, false, false);

        // Expected: the frame of the bypass state, stretched the same way.
        const int frame = bypass > 0.5f ? 1 : 0;
        juce::Image expected (juce::Image::ARGB, light.getWidth(), light.getHeight(), true);
        juce::Graphics ge (expected);
        // A bypass value above 0.5 picks frame 1. That half of the strip is drawn over the whole
        // button the same way the light draws it, so the centre pixels must match exactly, with no
        // tolerance.
        ge.drawImage (strip, 0, 0, light.getWidth(), light.getHeight(), frame * strip.getWidth() / 2, 0,
                      strip.getWidth() / 2, strip.getHeight());
        const auto centre = light.getLocalBounds().getCentre();
        EXPECT_EQ (drawn.getPixelAt (centre.x, centre.y).getARGB(), expected.getPixelAt (centre.x, centre.y).getARGB());
    }
}

//==============================================================================
TEST (ProfileName, ShrinksOneStepAtATimeAndNeverBelow18)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    // The width budget is 95% of 156, which is 148.2 pixels.
    const float limit = 156.0f * 0.95f;

    auto names = VexholmAudioProcessor::getProfileNames();
    names.add ("W");
    names.add ("Quarrystone Quarrystone Quarrystone");
    // For every name, the size must be a whole number from 18 to 50 and must fit the limit unless
    // it sits at the floor of 18. It must also be the largest such size: one point larger must
    // overflow unless the size is already 50.
    for (const auto& name : names)
    {
        const float size = EditorTestAccess::fitProfileNameSize (editor, name, limit);
        EXPECT_GE (size, 18.0f) << name;
        EXPECT_LE (size, 50.0f) << name;
        EXPECT_EQ (size, std::floor (size)) << name;
        const float width = EditorTestAccess::profileNameFont (editor, size).getStringWidthFloat (name);
        if (size > 18.0f)
        {
            EXPECT_LE (width, limit) << name;
        }
        if (size < 50.0f)
        {
            EXPECT_GT (EditorTestAccess::profileNameFont (editor, size + 1.0f).getStringWidthFloat (name), limit) << name;
        }
    }

    // The long name cannot fit even at 18, so it stays at the floor. The one-letter name fits at
    // every size and stops at the cap of 50.
    EXPECT_EQ (EditorTestAccess::fitProfileNameSize (editor, "Quarrystone Quarrystone Quarrystone", limit), 18.0f);
    EXPECT_EQ (EditorTestAccess::fitProfileNameSize (editor, "W", limit), 50.0f);
}

TEST (EditorAssets, EveryImageAndBothTypefacesLoadFromTheResourceTable)
{
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    // These are the pixel sizes of each packed image. The knob strip's 12928 rows hold 101 frames
    // of 128.
    const std::tuple<const char*, int, int> images[] = {
        { "background_new.png", 1000, 800 }, { "orangeknob101.png", 128, 12928 }, { "pedal_toggle.png", 132, 71 },
        { "light.png", 166, 85 },            { "lefty.png", 67, 29 },              { "lefty_hover.png", 68, 29 },
        { "lefty_clicked.png", 67, 29 },     { "righty.png", 68, 29 },             { "righty_hover.png", 68, 29 },
        { "righty_clicked.png", 68, 29 },    { "info.png", 23, 23 },               { "info_clicked.png", 23, 23 },
        { "about.png", 635, 358 },
    };
    for (const auto& [name, w, h] : images)
    {
        const auto image = EditorTestAccess::loadImageAsset (editor, name);
        ASSERT_TRUE (image.isValid()) << name;
        EXPECT_EQ (image.getWidth(), w) << name;
        EXPECT_EQ (image.getHeight(), h) << name;
    }
    // An unknown name yields an invalid image rather than throwing.
    EXPECT_FALSE (EditorTestAccess::loadImageAsset (editor, "no_such_image.png").isValid());

    ASSERT_NE (EditorTestAccess::textTypeface (editor), nullptr);
    ASSERT_NE (EditorTestAccess::profileNameTypeface (editor), nullptr);
    EXPECT_EQ (EditorTestAccess::textTypeface (editor)->getName(), juce::String ("Roboto"));
    // The profile-name file carries its own family name; it only has to be a face of its own.
    EXPECT_NE (EditorTestAccess::profileNameTypeface (editor)->getName(), juce::String ("Roboto"));
    // The face is also compared with the platform's default sans-serif face, so falling back to
    // the default font fails the test.
    EXPECT_NE (EditorTestAccess::profileNameTypeface (editor)->getName(),
               juce::Font (juce::Font::getDefaultSansSerifFontName(), 12.0f, juce::Font::plain).getTypefaceName());
}

TEST (EditorAssets, ReopenedEditorSharesTheDecodedImages)
{
    // Both editors are alive at the same time. Equal pixel-data pointers show that the second load
    // reuses the first decode instead of holding a separate copy.
    EditorFixture first;
    EditorFixture second;
    const auto a = EditorTestAccess::loadImageAsset (*first.editor, "background_new.png");
    const auto b = EditorTestAccess::loadImageAsset (*second.editor, "background_new.png");
    EXPECT_EQ (a.getPixelData(), b.getPixelData());
}
