// Users' model files in the pedals, in process: what plays, what the editor is told, what a
// saved state holds, and the levelling of a file's loudness.
#include "files/UserModelState.h"
#include "processor/PluginProcessor.h"
#include "sources/PedalModelBuilder.h"

#include "BinaryData.h"

#include <nam/get_dsp.h>

#include "../TemporaryFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace
{
// Parses a fixture from the folder HALVORN_NAM_FIXTURES_DIR names; if the file is missing or
// malformed, json::parse throws and the test that asked for it fails.
json fixture (const char* relative)
{
    std::ifstream in (std::string (HALVORN_NAM_FIXTURES_DIR) + "/" + relative);
    return json::parse (in);
}

juce::MemoryBlock saveState (VexholmAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

juce::String stateText (const juce::MemoryBlock& block)
{
    // Skips the 8-byte header that copyXmlToBinary writes (a magic number, then the text length)
    // and the terminating zero byte, leaving only the XML text; this holds only while the
    // processor saves its state in that layout, the one the hand-built blob further down also
    // uses.
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}

void restore (VexholmAudioProcessor& p, const juce::MemoryBlock& block)
{
    // Feeds a saved blob back through setStateInformation, as a host reopening a project would.
    p.setStateInformation (block.getData(), (int) block.getSize());
}

/** A processor prepared at 48 kHz with its loader running. */
struct Prepared
{
    VexholmAudioProcessor p;
    Prepared() { p.prepareToPlay (48000.0, 256); }
    // Releasing in the destructor ends processing before the processor is destroyed, so each
    // Prepared made inside a loop closes the way a host would close it.
    ~Prepared() { p.releaseResources(); }

    void load (int pedal, const juce::File& file)
    {
        // Waiting up to ten seconds lets the next lines see the load's result. A file that fails
        // still finishes its load, so the wait succeeds for bad files too. A timeout is only
        // recorded, not fatal.
        p.loadUserModelFile (pedal, file.getFullPathName());
        EXPECT_TRUE (p.waitForPendingModelLoads (10000));
    }
};

// Returns the text of the exception nam::get_dsp throws for the document, or an empty string if
// the runtime builds a model from it, so a test can expect the pedal to show the runtime's own
// wording.
std::string runtimeMessage (const json& document)
{
    try
    {
        nam::get_dsp (document);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}
} // namespace

TEST (UserModelLevel, TargetIsTheCentreOfTheBuiltInProfilesLoudnessRange)
{
    // quietest starts at 0 and loudest at -1000 dB, so the first .nam resource read sets loudest
    // and any negative loudness lowers quietest.
    double quietest = 0.0, loudest = -1000.0;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        if (! juce::String (BinaryData::originalFilenames[i]).endsWith (".nam"))
            continue;
        int size = 0;
        const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
        // A .nam resource without metadata.loudness yields null here, and get<double> then throws,
        // failing the test.
        const double loudness = json::parse (data, data + size)["metadata"]["loudness"].get<double>();
        quietest = std::min (quietest, loudness);
        loudest = std::max (loudest, loudness);
    }
    // Switching from a built-in profile to a levelled capture jumps by at most half the
    // built-ins' spread plus this.
    EXPECT_NEAR (quenmar_sound::userModels::levelTargetLoudnessDb, 0.5 * (quietest + loudest), 0.5);
}

TEST (UserModelLevel, AFileWithALoudnessIsLevelledAndOneWithoutPlaysAsItIs)
{
    TemporaryFolder folder;
    auto document = fixture ("other_models/convnet_plain.nam");
    struct Case
    {
        const char* name;
        std::optional<double> loudness;
        double gainDb;
    };
    // Expected gains are the target minus the file's loudness: a loudness of -30 dB gives target +
    // 30 dB and -6 dB gives target + 6 dB. A file without a loudness plays at 0 dB. The absurd
    // -200 dB is capped at 24 dB instead of target + 200.
    const double target = quenmar_sound::userModels::levelTargetLoudnessDb;
    for (const auto& c : { Case { "quiet", -30.0, target + 30.0 }, Case { "loud", -6.0, target + 6.0 },
                           Case { "none", std::nullopt, 0.0 }, Case { "absurd", -200.0, 24.0 } })
    {
        SCOPED_TRACE (c.name);
        // The document is reused for every case, so the previous case's metadata must go;
        // otherwise "none" would still carry the last loudness.
        document.erase ("metadata");
        if (c.loudness)
            document["metadata"] = { { "loudness", *c.loudness } };
        Prepared prepared;
        prepared.load (0, folder.write (juce::String (c.name) + ".nam", document.dump()));
        auto* model = prepared.p.getActiveModel (0, 0);
        ASSERT_NE (model, nullptr);
        // getLevelGain is a linear factor and 20·log10 turns it into dB; for example, a factor of
        // 10 gives 20 dB.
        EXPECT_NEAR (20.0 * std::log10 (model->getLevelGain()), c.gainDb, 1.0e-9);
        // Pedal 1 was never given a file, so it plays a built-in profile, whose gain must stay
        // exactly 1.
        EXPECT_EQ (prepared.p.getActiveModel (1, 0)->getLevelGain(), 1.0) << "built-in profiles are not levelled";
    }
}

TEST (UserModelFiles, AFailingFileKeepsWhatThePedalPlayedAndShowsTheRuntimesMessageUntilTheNextAction)
{
    TemporaryFolder folder;
    Prepared prepared;
    auto& p = prepared.p;
    prepared.load (0, folder.write ("Good Amp.nam", fixture ("other_models/convnet_plain.nam").dump()));
    // The model pointer is kept so each failing load below can be checked to leave this very
    // object playing.
    auto* playing = p.getActiveModel (0, 0);
    ASSERT_NE (playing, nullptr);
    EXPECT_EQ (p.getPedalDisplay (0).name, "Good Amp");

    auto hostile = fixture ("other_models/convnet_plain.nam");
    // A dilation this large makes nam::get_dsp reject the file, and runtimeMessage records its
    // exact text for the pedal to show.
    hostile["config"]["dilations"] = { 1, 100000000 };
    auto stereo = fixture ("other_models/lstm_two_layers_two_outputs.nam");
    struct Case
    {
        const char* name;
        std::string bytes;
        juce::String message; // empty: any non-empty message
    };
    // The stereo file is refused with the plug-in's own message because a pedal plays mono-in,
    // mono-out models. The truncated JSON has no fixed message, so any non-empty one is accepted.
    const Case cases[] = {
        { "limits", hostile.dump(), runtimeMessage (hostile) },
        { "stereo", stereo.dump(), "Model file: a pedal plays mono-in, mono-out models; this one has 1 input and 2 output channels" },
        { "broken", "{\"architecture\": [", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        prepared.load (0, folder.write (juce::String (c.name) + ".nam", c.bytes));
        // Pointer equality shows the failing file replaced nothing: the pedal keeps playing, and
        // naming, "Good Amp".
        EXPECT_EQ (p.getActiveModel (0, 0), playing);
        const auto display = p.getPedalDisplay (0);
        EXPECT_EQ (display.name, "Good Amp");
        if (c.message.isNotEmpty())
        {
            EXPECT_EQ (display.error, c.message);
        }
        // This is checked for every case, so the broken-JSON case, whose expected message is
        // empty, must still show one.
        EXPECT_TRUE (display.error.isNotEmpty());
    }

    // The next action clears the message; choosing a built-in profile sets the file aside.
    p.useBuiltInProfile (0);
    // The wait lets any load started by the profile choice finish before its results are checked.
    EXPECT_TRUE (p.waitForPendingModelLoads (10000));
    EXPECT_TRUE (p.getPedalDisplay (0).error.isEmpty());
    EXPECT_FALSE (p.getPedalDisplay (0).userFile);
    EXPECT_NE (p.getActiveModel (0, 0), playing);
    // With the file set aside, no USERMODEL element remains in the saved state.
    EXPECT_FALSE (stateText (saveState (p)).contains ("USERMODEL"));
}

TEST (UserModelFiles, AProfileChoiceFromTheHostSetsTheFileAside)
{
    TemporaryFolder folder;
    Prepared prepared;
    auto& p = prepared.p;
    prepared.load (1, folder.write ("Fuzz.nam", fixture ("other_models/linear_short_bias.nam").dump()));
    EXPECT_TRUE (p.getPedalDisplay (1).userFile);

    auto* choice = p.getParameters().getParameter ("pedalBProfile");
    // convertTo0to1 maps choice 4 into the parameter's normalised range, and setValueNotifyingHost
    // sets it as host automation would; this alone must drop pedal B's file.
    choice->setValueNotifyingHost (choice->convertTo0to1 (4.0f));
    EXPECT_TRUE (p.waitForPendingModelLoads (10000));
    EXPECT_FALSE (p.getPedalDisplay (1).userFile);
    EXPECT_EQ (p.getLoadedProfileB(), 4);
    EXPECT_FALSE (stateText (saveState (p)).contains ("USERMODEL"));
}

TEST (UserModelState, WithoutAUserFileTheStateIsByteIdenticalToTheParameterTree)
{
    TemporaryFolder folder;
    // The untouched processor is never prepared or given a file. The other loads a file and
    // returns to a built-in profile, and both must then save identical bytes.
    VexholmAudioProcessor untouched;
    Prepared prepared;
    prepared.load (0, folder.write ("a.nam", fixture ("other_models/convnet_plain.nam").dump()));
    prepared.p.useBuiltInProfile (0);
    EXPECT_EQ (saveState (prepared.p), saveState (untouched));
}

TEST (UserModelState, PathsOfAnyCharactersRoundTripWithoutCharacterReferences)
{
    TemporaryFolder folder;
    const auto bytes = fixture ("other_models/convnet_plain.nam").dump();
    // The names cover XML's special characters, non-ASCII UTF-8, a percent sign and a tab, and the
    // saved path must carry each of them.
    const juce::String names[] = { "plain.nam", "a&b <c> \"d\" 'e'.nam", juce::String::fromUTF8 ("Ämp é 音 %41+.nam"),
                                   "tab\there.nam" };
    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        const auto file = folder.write (name, bytes);
        Prepared prepared;
        prepared.load (0, file);
        const auto state = saveState (prepared.p);
        // The absence of "&#" means the path went through the processor's own encoding, as in the
        // percent-encoded paths below, rather than through XML character references.
        EXPECT_FALSE (stateText (state).contains ("&#"));

        VexholmAudioProcessor restored;
        restore (restored, state);
        EXPECT_EQ (restored.getPedalDisplay (0).path, file.getFullPathName());
        // Saving again must give back the same bytes, so the state survives any number of round
        // trips.
        EXPECT_EQ (saveState (restored), state);
    }
}

TEST (UserModelState, AMissingFileLeavesThePedalDryAndTheStateKeepsItsPath)
{
    VexholmAudioProcessor p;
    // The state is built by hand from the parameter tree plus the path element for pedal 1, naming
    // a path that does not exist.
    auto xml = p.getParameters().copyState().createXml();
    xml->addChildElement (quenmar_sound::userModelState::pathElement (1, "/nowhere/Gone Amp.nam").release());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*xml, state);
    restore (p, state);
    p.prepareToPlay (44100.0, 128);

    EXPECT_EQ (p.getActiveModel (1, 0), nullptr);
    const auto display = p.getPedalDisplay (1);
    EXPECT_TRUE (display.userFile && display.missing);
    EXPECT_EQ (display.name, "Gone Amp");
    // The saved state still equals the one restored, so the missing path is kept in the project.
    EXPECT_EQ (saveState (p), state);
    // A dry pedal still carries a 48 kHz island's delay: the latency does not depend on
    // whether the file is there.
    EXPECT_EQ (p.getLatencySamples(), 38);
    p.releaseResources();
}

// A saved state may name anything: a pipe (reading it blocks until a writer comes), a
// device that never ends, a folder, a loop of links. Restoring such a state returns at
// once, the loader refuses the path with what it is and stays free for the next request, the
// project keeps the path (as for a missing file), and the processor closes normally.
TEST (UserModelState, PathsThatAreNotRegularFilesAreRefusedAtOnceAndKeptInTheProject)
{
    TemporaryFolder folder;
    const auto pipe = folder.file ("pipe");
    // mkfifo makes a named pipe that only its owner can read and write; a non-zero result stops
    // the test before anything relies on the pipe.
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto loop = folder.file ("loop");
    // loop points at loop2 and loop2 points back at loop, so resolving either never ends; the
    // first link is made before its target exists.
    ASSERT_EQ (::symlink (folder.file ("loop2").getFullPathName().toRawUTF8(), loop.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (loop.getFullPathName().toRawUTF8(), folder.file ("loop2").getFullPathName().toRawUTF8()), 0);
    folder.file ("folder").createDirectory();
    const std::pair<juce::String, juce::String> paths[] = {
        { pipe.getFullPathName(), "is a pipe, not a file" },
        { "/dev/zero", "is a device, not a file" },
        { folder.file ("folder").getFullPathName(), "is a folder, not a file" },
        { loop.getFullPathName(), "is a loop of symbolic links" },
    };
    namespace state = quenmar_sound::userModelState;
    for (const auto& [path, reason] : paths)
    {
        for (const bool cabinet : { false, true })
        {
            SCOPED_TRACE ((cabinet ? "cabinet " : "pedal B ") + path);
            juce::MemoryBlock saved;
            {
                // The inner scope destroys the processor at the end of each case, so a processor
                // that met such a path is also closed and freed.
                Prepared prepared;
                auto xml = prepared.p.getParameters().copyState().createXml();
                xml->addChildElement ((cabinet ? state::cabinetPathElement (path) : state::pathElement (1, path)).release());
                juce::AudioProcessor::copyXmlToBinary (*xml, saved);

                // Opening the pipe for reading would block until a writer came, so a restore that
                // opened it would exceed this one-second limit.
                const auto start = juce::Time::getMillisecondCounterHiRes();
                restore (prepared.p, saved);
                EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0) << "the restore blocked";
                // ASSERT ends the test at once if the loader never finishes, instead of letting
                // later cases wait on it.
                ASSERT_TRUE (prepared.p.waitForPendingModelLoads (5000)) << "the loader is stuck";

                const auto display = cabinet ? prepared.p.getCabinetDisplay() : prepared.p.getPedalDisplay (1);
                EXPECT_TRUE (display.userFile && display.missing);
                EXPECT_TRUE (display.error.contains (reason)) << display.error;
                // As with a missing file, the path stays in the project: saving gives back exactly
                // the blob that was restored.
                EXPECT_EQ (saveState (prepared.p), saved);

                // The loader still serves the next request.
                prepared.load (0, folder.write ("ok.nam", fixture ("other_models/convnet_plain.nam").dump()));
                EXPECT_EQ (prepared.p.getPedalDisplay (0).name, "ok");
            }
        }
    }
}

// A restored copy is decoded by the loader, later; a save before that must still write only
// what the reader accepts: a copy that is not base64 text (here with a tab, which the writer
// would turn into a character reference) is dropped, the path kept.
TEST (UserModelState, AnUndecodedCopyIsSavedOnlyAsBase64Text)
{
    VexholmAudioProcessor p;
    const auto base = p.getParameters().copyState().createXml()->toString();
    // Pedal A's copy holds a tab, so it is not base64 text; pedal B's copy has only base64
    // characters.
    const auto text = base.replace ("</PARAMS>", "<USERMODEL pedal=\"A\" path=\"%2Fnowhere%2Fa.nam\" size=\"10\" gzip=\"H4sI\tAAAA\"/>"
                                                 "<USERMODEL pedal=\"B\" path=\"%2Fnowhere%2Fb.nam\" size=\"10\" gzip=\"H4sIAAAA\"/></PARAMS>");
    // The blob by hand: the framework's writer would itself escape the tab.
    juce::MemoryBlock state;
    const auto utf8 = text.toStdString();
    // This is the layout copyXmlToBinary uses: the magic number, then the text length, each as a
    // 32-bit little-endian word.
    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356),
                                     juce::ByteOrder::swapIfBigEndian ((juce::uint32) utf8.size()) };
    state.append (header, sizeof (header));
    // size() + 1 also copies the zero byte that std::string keeps after its data, which ends the
    // text inside the blob.
    state.append (utf8.data(), utf8.size() + 1);
    restore (p, state);
    ASSERT_TRUE (p.getPedalDisplay (0).userFile) << "the state was not restored";

    const auto saved = stateText (saveState (p));
    EXPECT_FALSE (saved.contains ("&#")) << saved;
    // Pedal A is saved with its path and no copy, so the element closes right after the path
    // attribute.
    EXPECT_TRUE (saved.contains ("path=\"%2Fnowhere%2Fa.nam\"/>")) << saved;
    EXPECT_TRUE (saved.contains ("gzip=\"H4sIAAAA\"")) << saved;
}

TEST (UserModelState, HostileElementsRestoreWhatIsValidAndNeverCrash)
{
    TemporaryFolder folder;
    const auto file = folder.write ("ok.nam", fixture ("other_models/convnet_plain.nam").dump());
    VexholmAudioProcessor p;
    const auto base = p.getParameters().copyState().createXml()->toString();
    // encodePath gives the path in the attribute's encoding, so the first two cases name a real,
    // readable file.
    const auto path = quenmar_sound::userModelState::encodePath (file.getFullPathName());
    struct Case
    {
        const char* name;
        juce::String element;
        bool userFile;
    };
    // The first two cases have a real path, so the pedal still counts as a user file even though
    // its copy is refused. The others lack a path or a pedal, or have invalid escapes, so no user
    // file is restored.
    const Case cases[] = {
        { "bad base64", "<USERMODEL pedal=\"A\" path=\"" + path + "\" size=\"10\" gzip=\"!!!\"/>", true },
        { "size lies", "<USERMODEL pedal=\"A\" path=\"" + path + "\" size=\"3\" gzip=\"H4sIAAAAAAAAA0vLz08BAKUz3AcFAAAA\"/>", true },
        { "size beyond the limit", "<USERMODEL pedal=\"A\" size=\"99999999999\" gzip=\"H4sI\"/>", false },
        { "no pedal", "<USERMODEL path=\"" + path + "\"/>", false },
        { "bad escapes", "<USERMODEL pedal=\"B\" path=\"%zz%ff%\"/>", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto text = base.replace ("</PARAMS>", c.element + "</PARAMS>");
        auto xml = juce::parseXML (text);
        ASSERT_NE (xml, nullptr);
        juce::MemoryBlock state;
        juce::AudioProcessor::copyXmlToBinary (*xml, state);
        VexholmAudioProcessor restored;
        restore (restored, state);
        // Preparing and running one silent 64-frame block checks that whatever was restored can be
        // processed without crashing.
        restored.prepareToPlay (48000.0, 64);
        EXPECT_EQ (restored.getPedalDisplay (0).userFile || restored.getPedalDisplay (1).userFile, c.userFile);
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        juce::MidiBuffer midi;
        restored.processBlock (buffer, midi);
        restored.releaseResources();
    }
}
