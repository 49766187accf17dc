// The cabinet section: its light and mix bound to the parameters, its menu's built-in
// cabinets and file item, dropped IR files, errors in the tooltip, and its screenshot.
#include "EditorTestSupport.h"

#include "../TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace editor_test;

namespace
{
/** A short decaying response as a 48 kHz float WAV file in `folder`. */
juce::File writeIr (TemporaryFolder& folder, const juce::String& name)
{
    juce::MemoryBlock bytes;
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, 1, 32, {}, 0));
        juce::AudioBuffer<float> ir (1, 960);
        for (int i = 0; i < ir.getNumSamples(); ++i)
            ir.setSample (0, i, 0.5f * std::exp (-0.01f * (float) i) * std::cos (0.2f * (float) i));
        writer->writeFromAudioSampleBuffer (ir, 0, ir.getNumSamples());
    }
    return folder.write (name, std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()));
}

float raw (VexholmAudioProcessor& p, const char* id) { return p.getParameters().getRawParameterValue (id)->load(); }
} // namespace

TEST (EditorCabinet, LightMixAndMenuDriveTheCabinetParameters)
{
    TemporaryFolder folder;
    const auto file = writeIr (folder, "Closed Back 412.wav");
    PreparedEditor fixture;
    auto& editor = *fixture.editor;
    editor.setSize (1000, 800);

    // The light is the stage's on switch.
    EXPECT_EQ (raw (fixture.processor, "cabActive"), 0.0f);
    clickAt (editor, centreOf (EditorTestAccess::control (editor, "cabinetLight")));
    EXPECT_EQ (raw (fixture.processor, "cabActive"), 1.0f);
    dynamic_cast<juce::Slider&> (EditorTestAccess::control (editor, "cabinetMix")).setValue (40.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (raw (fixture.processor, "cabMix"), 40.0f);

    // The file item opens the chooser; a built-in item sets the file aside, even the one
    // already chosen.
    int asked = 0;
    EditorTestAccess::setIrChooser (editor, [&] {
        ++asked;
        fixture.processor.loadCabinetFile (file.getFullPathName());
    });
    editor.applyCabinetMenuChoice (VexholmAudioProcessorEditor::loadIrFileItem);
    EXPECT_TRUE (fixture.settle());
    EXPECT_EQ (asked, 1);
    EXPECT_EQ (fixture.processor.getCabinetDisplay().name, "Closed Back 412");
    editor.applyCabinetMenuChoice (0);
    EXPECT_TRUE (fixture.settle());
    EXPECT_FALSE (fixture.processor.getCabinetDisplay().userFile);
    editor.applyCabinetMenuChoice (8);
    EXPECT_EQ (raw (fixture.processor, "cabChoice"), 8.0f);
}

TEST (EditorCabinet, ADroppedIrFileGoesToTheCabinetAndAnErrorShowsInTheTooltip)
{
    TemporaryFolder folder;
    const auto file = writeIr (folder, "Dropped.wav");
    PreparedEditor fixture;
    auto& editor = *fixture.editor;
    editor.setSize (1000, 800);

    EXPECT_TRUE (VexholmAudioProcessorEditor::isIrFile (file));
    editor.filesDropped ({ file.getFullPathName() }, 250, 560); // over Pedal A: still the cabinet's
    EXPECT_TRUE (fixture.settle());
    EXPECT_EQ (fixture.processor.getCabinetDisplay().name, "Dropped");
    EXPECT_FALSE (fixture.processor.getPedalDisplay (0).userFile);

    editor.filesDropped ({ folder.write ("broken.wav", "RIFF not really").getFullPathName() }, 500, 600);
    EXPECT_TRUE (fixture.settle());
    const auto display = fixture.processor.getCabinetDisplay();
    ASSERT_TRUE (display.error.isNotEmpty());
    EXPECT_EQ (display.name, "Dropped"); // the stage as it was
    editor.timerCallback();
    EXPECT_EQ (static_cast<juce::ComboBox&> (EditorTestAccess::control (editor, "cabinetSelector")).getTooltip(),
               display.error);
}

// The picture docs/editor-cabinet.png is this one.
TEST (EditorCabinet, ScreenshotWithTheCabinetOnPlayingAUserFile)
{
    TemporaryFolder folder;
    PreparedEditor fixture;
    setNormalised (fixture.processor, "cabActive", 1.0f);
    setNormalised (fixture.processor, "cabMix", 0.85f);
    fixture.processor.loadCabinetFile (writeIr (folder, "Greenback 2x12.wav").getFullPathName());
    EXPECT_TRUE (fixture.settle());
    ASSERT_TRUE (fixture.processor.getCabinetDisplay().userFile);
    auto& editor = *fixture.editor;
    editor.timerCallback();
    const auto shot = saveShot (editor, "editor-cabinet.png");
    editor.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor.setVisible (true);
    // The lit light differs from the dark one it shows when the stage is off.
    const auto light = EditorTestAccess::control (editor, "cabinetLight").getBounds();
    const auto lit = shot.getClippedImage (light);
    setNormalised (fixture.processor, "cabActive", 0.0f);
    pumpMessages (100);
    const auto dark = editor.createComponentSnapshot (light, true, 1.0f);
    double difference = 0.0;
    for (int y = 0; y < light.getHeight(); ++y)
        for (int x = 0; x < light.getWidth(); ++x)
            difference += std::abs (lit.getPixelAt (x, y).getBrightness() - dark.getPixelAt (x, y).getBrightness());
    EXPECT_GT (difference / (light.getWidth() * light.getHeight()), 0.02);
    editor.removeFromDesktop();
}
