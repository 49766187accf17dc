// Users' model files in the editor: the profile menu's file item, dropped files, setting a
// file aside, and screenshots of a pedal playing a file, showing an error and missing its file.
#include "EditorTestSupport.h"
#include "files/UserModelState.h"

#include "../TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace editor_test;

namespace
{
// Reads a whole fixture file into a string; if the file cannot be opened the stream fails and the
// result is empty.
std::string fixtureText (const char* relative)
{
    std::ifstream in (std::string (HALVORN_NAM_FIXTURES_DIR) + "/" + relative);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

} // namespace

TEST (EditorUserModels, MenuFileItemOpensTheChooserForItsPedalAndAProfileItemSetsTheFileAside)
{
    TemporaryFolder folder;
    const auto file = folder.write ("Bright Capture.nam", fixtureText ("other_models/convnet_plain.nam"));
    PreparedEditor fixture;
    auto& editor = *fixture.editor;
    std::vector<int> asked;
    // Stands in for the chooser: records which pedal asked and loads the file straight onto that
    // pedal, as a user's pick would.
    EditorTestAccess::setModelChooser (editor, [&] (int pedal) {
        asked.push_back (pedal);
        fixture.processor.loadUserModelFile (pedal, file.getFullPathName());
    });

    // Pedal index 1 is pedal B, whose profile parameter is "pedalBProfile" below.
    editor.applyProfileMenuChoice (1, VexholmAudioProcessorEditor::loadModelFileItem);
    EXPECT_TRUE (fixture.settle());
    EXPECT_EQ (asked, std::vector<int> { 1 });
    // The name shown is the file name without its ".nam" extension: "Bright Capture.nam" shows as
    // "Bright Capture".
    EXPECT_EQ (fixture.processor.getPedalDisplay (1).name, "Bright Capture");

    // The profile already chosen, picked from the menu, is still a choice: the file goes.
    const int current = editor.getProfileIndex ("pedalBProfile");
    // Re-picking the profile that is already selected still clears the user file and leaves that
    // profile loaded.
    editor.applyProfileMenuChoice (1, current);
    EXPECT_TRUE (fixture.settle());
    EXPECT_FALSE (fixture.processor.getPedalDisplay (1).userFile);
    EXPECT_EQ (fixture.processor.getLoadedProfileB(), current);
}

TEST (EditorUserModels, ADroppedFileGoesToThePedalUnderItAndTheArrowsSetItAside)
{
    TemporaryFolder folder;
    const auto file = folder.write ("Dropped.nam", fixtureText ("other_models/linear_short_bias.nam"));
    PreparedEditor fixture;
    auto& editor = *fixture.editor;
    // The drop coordinates below are read against this size: x 700 falls on pedal B and x 250 on
    // pedal A.
    editor.setSize (1000, 800);

    EXPECT_TRUE (editor.isInterestedInFileDrag ({ file.getFullPathName() }));
    // Only a single dropped file is accepted; the same path twice is refused.
    EXPECT_FALSE (editor.isInterestedInFileDrag ({ file.getFullPathName(), file.getFullPathName() }));
    editor.filesDropped ({ file.getFullPathName() }, 700, 560);
    EXPECT_TRUE (fixture.settle());
    EXPECT_FALSE (fixture.processor.getPedalDisplay (0).userFile);
    EXPECT_EQ (fixture.processor.getPedalDisplay (1).name, "Dropped");

    editor.filesDropped ({ file.getFullPathName() }, 250, 560);
    EXPECT_TRUE (fixture.settle());
    EXPECT_TRUE (fixture.processor.getPedalDisplay (0).userFile);

    // A's next arrow sets aside only A's file; pedal B keeps the file dropped on it earlier.
    clickAt (editor, centreOf (EditorTestAccess::control (editor, "pedalANext")));
    EXPECT_TRUE (fixture.settle());
    EXPECT_FALSE (fixture.processor.getPedalDisplay (0).userFile);
    EXPECT_TRUE (fixture.processor.getPedalDisplay (1).userFile);
}

TEST (EditorUserModels, AnErrorShowsOnItsPedalWithTheFullTextInTheTooltip)
{
    TemporaryFolder folder;
    PreparedEditor fixture;
    auto& editor = *fixture.editor;
    // A truncated JSON document, so loading fails and pedal B's display carries an error instead
    // of a model.
    fixture.processor.loadUserModelFile (1, folder.write ("broken.nam", "{\"architecture\": [").getFullPathName());
    EXPECT_TRUE (fixture.settle());
    const auto error = fixture.processor.getPedalDisplay (1).error;
    ASSERT_TRUE (error.isNotEmpty());

    // The timer tick is what copies the pedal's error into the selector's tooltip; before it the
    // tooltip is not checked.
    editor.timerCallback();
    EXPECT_EQ (static_cast<juce::ComboBox&> (EditorTestAccess::control (editor, "pedalBSelector")).getTooltip(), error);
    // Pedal A had no error, so its tooltip stays empty.
    EXPECT_TRUE (static_cast<juce::ComboBox&> (EditorTestAccess::control (editor, "pedalASelector")).getTooltip().isEmpty());
}

// The pictures docs/editor-user-file.png and docs/editor-missing-file.png are these.
TEST (EditorUserModels, ScreenshotsOfAFileAnErrorAndAMissingFile)
{
    TemporaryFolder folder;
    {
        PreparedEditor fixture;
        fixture.processor.loadUserModelFile (
            0, folder.write ("Plexi Crunch 2204.nam", fixtureText ("other_models/convnet_plain.nam")).getFullPathName());
        // The test expects this two-output fixture to be refused, giving pedal B an error next to
        // pedal A's working file.
        fixture.processor.loadUserModelFile (
            1, folder.write ("Stereo Verb.nam", fixtureText ("other_models/lstm_two_layers_two_outputs.nam")).getFullPathName());
        EXPECT_TRUE (fixture.settle());
        ASSERT_TRUE (fixture.processor.getPedalDisplay (0).userFile);
        ASSERT_TRUE (fixture.processor.getPedalDisplay (1).error.isNotEmpty());
        fixture.editor->timerCallback();
        saveShot (*fixture.editor, "editor-user-file.png");
    }
    {
        const auto gone = folder.write ("Borrowed Amp.nam", fixtureText ("other_models/convnet_plain.nam"));
        PreparedEditor fixture;
        fixture.processor.loadUserModelFile (0, gone.getFullPathName());
        EXPECT_TRUE (fixture.settle());
        // Saved by path alone (as a file above the embedding limit is), then the file goes.
        auto xml = fixture.processor.getParameters().copyState().createXml();
        xml->addChildElement (quenmar_sound::userModelState::pathElement (0, gone.getFullPathName()).release());
        juce::MemoryBlock state;
        juce::AudioProcessor::copyXmlToBinary (*xml, state);
        gone.deleteFile();
        // Restoring names a file that no longer exists, so after settling pedal 0 is marked
        // missing.
        fixture.processor.setStateInformation (state.getData(), (int) state.getSize());
        fixture.processor.prepareToPlay (48000.0, 256);
        EXPECT_TRUE (fixture.settle());
        ASSERT_TRUE (fixture.processor.getPedalDisplay (0).missing);
        fixture.editor->timerCallback();
        saveShot (*fixture.editor, "editor-missing-file.png");
    }
}
