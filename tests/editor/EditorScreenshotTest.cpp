/*
 * Shows the editor in a real desktop window at 1000 x 800 and 750 x 600, each with and without the
 * about panel, and saves each picture as a PNG under screenshots/. Each case sets a few parameters
 * from the host side and stores levels in the processor's meters, lets one timer tick copy them
 * into the display, then stops the timer so the picture holds still. After 300 ms of message
 * pumping the window is snapshotted, and the PNG is written, read back and checked for the
 * requested width and height.
 */
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace
{
struct ShotCase
{
    int width, height;
    bool overlay;
};

std::ostream& operator<< (std::ostream& os, const ShotCase& c)
{
    // Lets GoogleTest name a failing case, e.g. {750, 600, true} prints as "750 x 600 with the
    // about panel".
    return os << c.width << " x " << c.height << (c.overlay ? " with the about panel" : "");
}

juce::String fileNameFor (const ShotCase& c)
{
    // {1000, 800, false} gives "editor-1000x800.png" and {750, 600, true} gives
    // "editor-750x600-about.png", so each case has its own file.
    return "editor-" + juce::String (c.width) + "x" + juce::String (c.height) + (c.overlay ? "-about" : "") + ".png";
}
} // namespace

class EditorScreenshot : public ::testing::TestWithParam<ShotCase>
{
};

// Shows the editor in a real window, lets it paint, and saves what it shows under
// screenshots/ in the working directory (the test's build folder under CTest).
TEST_P (EditorScreenshot, RendersInARealWindowAndIsSaved)
{
    const auto c = GetParam();
    EditorFixture fixture;
    auto& editor = *fixture.editor;
    auto& processor = fixture.processor;

    // A plausible moment: a few non-default settings and some signal on the meters.
    setNormalised (processor, "pedalAProfile", 0.0f);
    setNormalised (processor, "pedalBProfile", 10.0f / 19.0f);
    setNormalised (processor, "input", 0.62f);
    setNormalised (processor, "tight", 0.3f);
    setNormalised (processor, "tone", 0.58f);
    setNormalised (processor, "mid", 0.7f);
    const float peaks[] = { -8.4f, -9.1f, -3.2f, -3.6f };
    const float rms[] = { -17.0f, -18.0f, -11.0f, -11.5f };
    for (size_t ch = 0; ch < 4; ++ch)
    {
        processor.peakDb[ch].store (peaks[ch]);
        processor.rmsDb[ch].store (rms[ch]);
    }
    // This single tick moves the stored peaks and RMS levels into the editor's displayed values.
    editor.timerCallback();
    editor.stopTimer(); // keep the levels still for the picture

    editor.setSize (c.width, c.height);
    editor.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor.setTopLeftPosition (20, 20);
    editor.setVisible (true);
    // The info button toggles the about overlay; the next line fails the case if the click did not
    // give the wanted state.
    if (c.overlay)
        clickAt (editor, centreOf (EditorTestAccess::control (editor, "info")));
    ASSERT_EQ (EditorTestAccess::overlay (editor).isVisible(), c.overlay);
    // Lets the window system create the peer, lay out and paint before the snapshot; without it
    // getPeer may still be null.
    pumpMessages (300);
    ASSERT_NE (editor.getPeer(), nullptr);
    EXPECT_EQ (editor.getWidth(), c.width);

    // Includes child components at scale 1, so the image is exactly the editor's width by height.
    const auto shot = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (shot.getWidth(), c.width);
    ASSERT_EQ (shot.getHeight(), c.height);

    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots");
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile (fileNameFor (c));
    // Removed first so a failed write cannot leave an earlier run's picture that would pass the
    // read-back checks.
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (shot, out));
    }

    const auto reread = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (reread.isValid());
    EXPECT_EQ (reread.getWidth(), c.width);
    EXPECT_EQ (reread.getHeight(), c.height);

    editor.removeFromDesktop();
}

// Four cases: two sizes, each with the overlay off and on.
INSTANTIATE_TEST_SUITE_P (Windows, EditorScreenshot,
                          ::testing::Values (ShotCase { 1000, 800, false }, ShotCase { 1000, 800, true },
                                             ShotCase { 750, 600, false }, ShotCase { 750, 600, true }));
