// Error cases of every command, `inspect` and `bench` on model files, and `profiles`.
#include "CliTestSupport.h"

#include "../nam/WaveNetTestConfigs.h"

#include <BinaryData.h>
#include "processor/PluginProcessor.h"
#include <nam/dsp.h>
#include <nam/get_dsp.h>
#include <kernels/isa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvorn_cli_test;

namespace
{
// Root of the fixture folders, given by the build as HALVORN_FIXTURES; every model path below is
// this string followed by a relative path such as /nam/test_gain.nam.
const std::string fixtures = HALVORN_FIXTURES;

// The built plug-in bundle as a plain string, ready to pass after --plugin.
std::string bundlePath()
{
    return builtBundle().getFullPathName().toStdString();
}

// Counts newline characters only, so one message ending in '\n' gives 1, and a message missing its
// final newline gives 0.
size_t lineCount (const std::string& text)
{
    return (size_t) std::count (text.begin(), text.end(), '\n');
}
} // namespace

// Every failure: its message as the only line on stderr, its exit status, nothing on stdout
// and no output file.
TEST (Errors, EachBadInputGivesOneClearLineAndANonZeroExit)
{
    ScratchFolder scratch;
    const auto in = scratch.file ("in.wav").getFullPathName().toStdString();
    const auto out = scratch.file ("out.wav").getFullPathName().toStdString();
    // A real 10 ms mono 16-bit input (441 frames at 44.1 kHz), so cases that use it fail on their
    // own option or path and not on the input.
    writeWav (scratch.file ("in.wav"), 44100.0, { testSignal (441, 44100.0, 1) }, 16);
    // Named like a WAV but holding text, so only reading its contents can reject it, both as an
    // input and as an IR.
    scratch.file ("text.wav").replaceWithText ("this is not audio\n");
    // An empty folder with a bundle's extension: it exists, yet it cannot be loaded as a plug-in.
    scratch.file ("empty.vst3").createDirectory();
    const auto text = scratch.file ("text.wav").getFullPathName().toStdString();
    // None of the parent folders of this output path exist.
    const auto missingDir = scratch.file ("no/such/dir/out.wav").getFullPathName().toStdString();
    const auto plugin = bundlePath();

    // One command line: the arguments after the program name, the exit status expected, and a
    // fragment that stderr must contain.
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Exit status 2 marks usage errors (commands, options, IDs and values), and 1 marks files,
    // plug-ins and models that cannot be read, loaded or written. The IR text case appears twice
    // so that two parts of the same error line are each checked.
    const Case cases[] = {
        { {}, 2, "usage: halvorn" },
        { { "play" }, 2, "unknown command 'play'" },
        { { "render", in }, 2, "render needs an input and an output file" },
        { { "render", in, out, "--volume", "3" }, 2, "unknown option '--volume'" },
        { { "render", in, out, "--block", "0" }, 2, "--block must be a whole number from 1 to 65536" },
        { { "render", scratch.file ("missing.wav").getFullPathName().toStdString(), out }, 1, "missing.wav: no such file" },
        { { "render", scratch.folder.getFullPathName().toStdString(), out }, 1, "is a directory" },
        { { "render", text, out, "--plugin", plugin }, 1, "is not a WAV file" },
        { { "render", in, in, "--plugin", plugin }, 1, "refusing to write the output over the input" },
        { { "render", in, missingDir, "--plugin", plugin }, 1, "cannot write output" },
        { { "render", in, scratch.folder.getFullPathName().toStdString(), "--plugin", plugin }, 1, "cannot write output" },
        { { "render", in, out, "--plugin", scratch.file ("nowhere.vst3").getFullPathName().toStdString() }, 1,
          "cannot load plug-in" },
        { { "render", in, out, "--plugin", scratch.file ("empty.vst3").getFullPathName().toStdString() }, 1,
          "cannot load plug-in" },
        { { "render", in, out, "--plugin", plugin, "--set", "volume=3" }, 2,
          "unknown parameter 'volume'; valid IDs: input, pedalAProfile, pedalAMix" },
        { { "render", in, out, "--plugin", plugin, "--set", "input" }, 2, "--set expects ID=VALUE" },
        { { "render", in, out, "--plugin", plugin, "--set", "input=40" }, 2,
          "value 40 for input is out of range; valid: -24 to 24" },
        { { "render", in, out, "--plugin", plugin, "--set", "mid=loud" }, 2, "invalid value 'loud' for mid; expected a number" },
        { { "render", in, out, "--plugin", plugin, "--set", "pedalAProfile=Nowhere" }, 2,
          "unknown value 'Nowhere' for pedalAProfile; valid values: Brinefall, Cinderhelm" },
        { { "render", in, out, "--plugin", plugin, "--set", "gateActive=maybe" }, 2,
          "invalid value 'maybe' for gateActive; valid values: on, off" },
        { { "render", in, out, "--plugin", plugin, "--model", "C=" + fixtures + "/nam/test_gain.nam" }, 2,
          "--model takes A=PATH or B=PATH" },
        { { "render", in, out, "--plugin", plugin, "--model", "B=" + fixtures + "/nam/other_models/lstm_two_layers_two_outputs.nam" },
          1, "a pedal plays mono-in, mono-out models; this one has 1 input and 2 output channels" },
        { { "render", in, out, "--plugin", plugin, "--model", "A=" + fixtures + "/nam/missing.nam" }, 1,
          "missing.nam: no such file" },
        { { "render", in, out, "--plugin", plugin, "--ir", text }, 1, "cannot load IR" },
        { { "render", in, out, "--plugin", plugin, "--ir", text }, 1, "Not a readable WAV or AIFF file" },
        { { "render", in, out, "--plugin", plugin, "--ir", scratch.file ("missing.wav").getFullPathName().toStdString() },
          1, "missing.wav: no such file" },
        { { "render", in, out, "--plugin", plugin, "--set", "cabChoice=Nowhere" }, 2,
          "unknown value 'Nowhere' for cabChoice; valid values: Harrowdene, Wickmere" },
        { { "inspect" }, 2, "inspect needs a model file" },
        { { "inspect", fixtures + "/nam/missing.nam" }, 1, "missing.nam: no such file" },
        { { "bench", fixtures + "/nam/other_models/lstm_one_layer.nam", "--seconds", "-1" }, 2, "--seconds must be" },
        { { "profiles", "--plugin", scratch.file ("nowhere.vst3").getFullPathName().toStdString() }, 1, "cannot load plug-in" },
    };
    for (const auto& c : cases)
    {
        std::string joined;
        for (auto& a : c.args)
            joined += a + " ";
        // Every expectation in this pass is reported together with the joined arguments, so a
        // failure names its case.
        SCOPED_TRACE (joined);
        const auto run = runHalvorn (c.args);
        EXPECT_EQ (run.exitCode, c.exitCode);
        EXPECT_NE (run.err.find (c.message), std::string::npos) << run.err;
        // Only the case with no arguments at all skips these two checks, so its usage text may
        // span several lines and need not start with the program's prefix.
        if (c.exitCode == 1 || ! c.args.empty())
        {
            EXPECT_EQ (lineCount (run.err), 1u) << run.err;
            EXPECT_EQ (run.err.rfind ("halvorn: ", 0), 0u) << run.err;
        }
        EXPECT_TRUE (run.out.empty()) << run.out;
        // Whatever output path a case names, out.wav must not appear. The count that follows
        // expects only in.wav and text.wav, because empty.vst3 is a folder and findFiles skips
        // folders.
        EXPECT_FALSE (scratch.file ("out.wav").exists());
        // No temporary file left behind either.
        EXPECT_EQ (scratch.folder.getNumberOfChildFiles (juce::File::findFiles), 2);
    }
}

// Model files the NAM runtime itself refuses: inspect and bench must print the runtime's exception
// text word for word, not a message of their own.
TEST (Errors, ModelTheRuntimeRejectsReportsTheRuntimesOwnMessage)
{
    ScratchFolder scratch;
    const auto badWeights = scratch.file ("short.nam");
    auto document = nlohmann::json::parse (juce::File (fixtures + "/nam/other_models/lstm_one_layer.nam").loadFileAsString().toStdString());
    // Dropping the last weight leaves a list one entry shorter than the architecture needs.
    document["weights"].erase (document["weights"].size() - 1);
    badWeights.replaceWithText (document.dump());
    const auto badVersion = scratch.file ("old.nam");
    // The document is parsed again so that this file differs from the fixture only in its version
    // and keeps all its weights.
    document = nlohmann::json::parse (juce::File (fixtures + "/nam/other_models/lstm_one_layer.nam").loadFileAsString().toStdString());
    document["version"] = "0.1.0";
    badVersion.replaceWithText (document.dump());
    const auto notJson = scratch.file ("junk.nam");
    notJson.replaceWithText ("{ not json");

    for (const auto& file : { fixtures + "/nam/test_gain.nam", badWeights.getFullPathName().toStdString(),
                              badVersion.getFullPathName().toStdString(), notJson.getFullPathName().toStdString() })
    {
        SCOPED_TRACE (file);
        std::string runtimeMessage;
        try
        {
            // Loading the file in this process gives the expected text: whatever exception is
            // thrown, its what() is what the program has to report.
            nam::get_dsp (std::filesystem::path (file));
        }
        catch (const std::exception& e)
        {
            runtimeMessage = e.what();
        }
        // Each file is first shown to fail in the runtime; without this, an accepted file would
        // leave the message empty and the comparison below would mean nothing.
        ASSERT_FALSE (runtimeMessage.empty()) << "the runtime accepted it";
        for (const char* command : { "inspect", "bench" })
        {
            const auto run = runHalvorn ({ command, file });
            EXPECT_EQ (run.exitCode, 1);
            // The whole of stderr is compared: the prefix, the path, the runtime's message and
            // exactly one newline, with nothing before or after.
            EXPECT_EQ (run.err, "halvorn: cannot load model " + file + ": " + runtimeMessage + "\n");
        }
    }
}

// A path may name a pipe, a device, a folder or a loop of links: reading any of them as a
// file blocks for ever or never ends. Each is refused before anything is read, saying what
// it is.
TEST (Errors, PathsThatAreNotRegularFilesAreRefusedAtOnceWithTheirReason)
{
    ScratchFolder scratch;
    const auto in = scratch.file ("in.wav").getFullPathName().toStdString();
    const auto out = scratch.file ("out.wav").getFullPathName().toStdString();
    writeWav (scratch.file ("in.wav"), 44100.0, { testSignal (441, 44100.0, 1) }, 16);
    const auto pipe = scratch.file ("pipe.wav").getFullPathName().toStdString();
    // A FIFO with no writer: opening it for reading would wait for a writer that never comes.
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    const auto loop = scratch.file ("loop.nam").getFullPathName().toStdString();
    // The first link is created dangling, pointing at loop2.nam; the next line creates loop2.nam
    // pointing back, which closes the loop.
    ASSERT_EQ (::symlink (scratch.file ("loop2.nam").getFullPathName().toRawUTF8(), loop.c_str()), 0);
    ASSERT_EQ (::symlink (loop.c_str(), scratch.file ("loop2.nam").getFullPathName().toRawUTF8()), 0);
    // A folder given a model file's extension, so only its type can give it away.
    scratch.file ("folder.nam").createDirectory();
    const auto folder = scratch.file ("folder.nam").getFullPathName().toStdString();

    // Each path is paired with the fragment of its reason that must appear on stderr.
    const std::pair<std::string, std::string> paths[] = {
        { pipe, "is a pipe, not a file" },
        { "/dev/zero", "is a device, not a file" },
        { folder, "is a folder, not a file" },
        { loop, "is a loop of symbolic links" },
    };
    for (const auto& [path, reason] : paths)
    {
        // Each path goes through all four ways a file is read: as the IR, as pedal A's model, by
        // inspect and by bench.
        for (const auto& args : std::vector<std::vector<std::string>> {
                 { "render", in, out, "--plugin", bundlePath(), "--ir", path },
                 { "render", in, out, "--plugin", bundlePath(), "--model", "A=" + path },
                 { "inspect", path },
                 { "bench", path, "--seconds", "0.1" } })
        {
            SCOPED_TRACE (args.front() + " " + args.back());
            // The 10 s limit replaces the default of 900 s, so a program stuck opening a pipe
            // shows up quickly as a timeout.
            const auto run = runHalvorn (args, 10.0);
            // ASSERT stops the test at the first timeout, so the remaining cases do not each wait
            // out their limit too.
            ASSERT_FALSE (run.timedOut) << "still running after 10 s";
            EXPECT_EQ (run.exitCode, 1);
            EXPECT_NE (run.err.find (reason), std::string::npos) << run.err;
            EXPECT_EQ (lineCount (run.err), 1u) << run.err;
            EXPECT_FALSE (scratch.file ("out.wav").exists());
        }
    }
}

TEST (Errors, ModelBelowTheLowestRateIsRefusedWithTheReason)
{
    ScratchFolder scratch;
    writeWav (scratch.file ("in.wav"), 44100.0, { testSignal (441, 44100.0, 1) }, 16);
    auto document = nlohmann::json::parse (
        juce::File (fixtures + "/nam/other_models/lstm_one_layer.nam").loadFileAsString().toStdString());
    // 7999 sits one below the 8000 Hz minimum and 1 lies far below it; both must be refused.
    for (const int rate : { 1, 7999 })
    {
        SCOPED_TRACE (rate);
        // The same parsed document is reused, and each pass only overwrites sample_rate before
        // rewriting slow.nam.
        document["sample_rate"] = rate;
        const auto model = scratch.file ("slow.nam");
        model.replaceWithText (document.dump());
        const auto run = runHalvorn ({ "render", scratch.file ("in.wav").getFullPathName().toStdString(),
                                       scratch.file ("out.wav").getFullPathName().toStdString(), "--plugin",
                                       bundlePath(), "--model", "A=" + model.getFullPathName().toStdString() });
        EXPECT_EQ (run.exitCode, 1);
        // The rate appears as a whole number, for example "its sample rate of 7999 Hz".
        EXPECT_NE (run.err.find ("its sample rate of " + std::to_string (rate) + " Hz is below the minimum of 8000 Hz"),
                   std::string::npos)
            << run.err;
    }
}

// inspect reports what the runtime built; expected values come from loading the same file
// in this process.
TEST (Inspect, ReportsWhatTheRuntimeBuildsForEveryArchitecture)
{
    ScratchFolder scratch;
    const auto a2 = scratch.file ("a2.nam");
    // A generated WaveNet document built with the helpers of WaveNetTestConfigs: config 3, with
    // exactly a2WeightCount (3) random weights from seed 5, which the table expects to take the A2
    // fast path with 3 channels.
    a2.replaceWithText (halvorn_test::modelDocument ("WaveNet", halvorn_test::a2Config (3),
                                                     halvorn_test::randomWeights ((size_t) halvorn_test::a2WeightCount (3), 5))
                            .dump());
    auto withMetadata = nlohmann::json::parse (a2.loadFileAsString().toStdString());
    // With loudness and input level given, the loudness and input level lines must show numbers
    // and not "not given".
    withMetadata["metadata"] = { { "loudness", -14.25 }, { "input_level_dbu", 12.5 } };
    scratch.file ("a2_meta.nam").replaceWithText (withMetadata.dump());

    struct Case
    {
        std::string file;
        std::string variant;
    };
    // Between them the rows cover every architecture name inspect prints, including both WaveNet
    // engines.
    const Case cases[] = {
        { a2.getFullPathName().toStdString(), "WaveNet (A2 fast path, 3 channels)" },
        { scratch.file ("a2_meta.nam").getFullPathName().toStdString(), "WaveNet (A2 fast path, 3 channels)" },
        { fixtures + "/nam/wavenet/two_arrays.nam", "WaveNet (general engine)" },
        { fixtures + "/nam/wavenet/condition_model.nam", "WaveNet (general engine)" },
        { fixtures + "/nam/other_models/linear_long_bias.nam", "Linear" },
        { fixtures + "/nam/other_models/convnet_batchnorm.nam", "ConvNet" },
        { fixtures + "/nam/other_models/lstm_two_layers_two_outputs.nam", "LSTM" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        nam::dspData record;
        // The runtime fills record with the file's version and weights, and the model supplies the
        // channels, pre-warm, rate and metadata; these are the expected values.
        auto model = nam::get_dsp (std::filesystem::path (c.file), record);
        const auto run = runHalvorn ({ "inspect", c.file });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        // Each line must be followed by a newline, so an expected value cannot match merely as the
        // prefix of a longer one.
        auto has = [&] (const std::string& line) { EXPECT_NE (run.out.find (line + "\n"), std::string::npos) << line << "\n" << run.out; };
        has ("architecture:    " + c.variant);
        has ("version:         " + record.version + " (fully supported)");
        has ("channels:        " + std::to_string (model->NumInputChannels()) + " in, "
             + std::to_string (model->NumOutputChannels()) + " out");
        has ("weights:         " + std::to_string (record.weights.size()));
        has ("pre-warm:        " + std::to_string (model->GetPrewarmSamples()) + " samples");
        // Both sides format the number with juce::String and two decimals, so the match does not
        // depend on how that formatting rounds.
        has ("sample rate:     " + juce::String (model->GetExpectedSampleRate(), 2).toStdString() + " Hz");
        has ("loudness:        " + (model->HasLoudness() ? juce::String (model->GetLoudness(), 2).toStdString() + " dB" : std::string ("not given")));
        has ("input level:     " + (model->HasInputLevel() ? juce::String (model->GetInputLevel(), 2).toStdString() + " dBu" : std::string ("not given")));
    }
}

TEST (Inspect, NamesTheKernelLevelInUseAndBothCommandsHonourALowerRequest)
{
    const auto file = fixtures + "/nam/wavenet/two_arrays.nam";
    // Without any request, the program should report the best kernel level this machine supports.
    const std::string best = kernels::isa_name (kernels::best_supported_isa());
    const auto inspected = runHalvorn ({ "inspect", file });
    ASSERT_EQ (inspected.exitCode, 0) << inspected.err;
    EXPECT_NE (inspected.out.find ("kernels:         " + best + "\n"), std::string::npos) << inspected.out;

    ::setenv ("HALVORN_ISA", "baseline", 1);
    // Both child processes inherit HALVORN_ISA=baseline from this process; it is removed before
    // any check, so the later tests run without it.
    const auto lowered = runHalvorn ({ "inspect", file });
    const auto benched = runHalvorn ({ "bench", file, "--seconds", "0.1" });
    ::unsetenv ("HALVORN_ISA");
    EXPECT_NE (lowered.out.find ("kernels:         baseline\n"), std::string::npos) << lowered.out;
    EXPECT_NE (benched.out.find ("baseline kernels"), std::string::npos) << benched.out;
}

TEST (Bench, ReportsARealTimeFactorForModelsOfEachKind)
{
    for (const auto* file : { "/nam/other_models/lstm_one_layer.nam", "/nam/wavenet/gated_blended.nam",
                              "/nam/other_models/linear_long_no_bias.nam" })
    {
        SCOPED_TRACE (file);
        // No sample rate is passed, yet the expected report names 48 kHz, along with the 0.5 s
        // duration and the block size given here.
        const auto run = runHalvorn ({ "bench", fixtures + file, "--seconds", "0.5", "--block", "64" });
        ASSERT_EQ (run.exitCode, 0) << run.err;
        EXPECT_NE (run.out.find ("0.5 s of audio at 48 kHz in blocks of 64"), std::string::npos) << run.out;
        EXPECT_NE (run.out.find ("real-time factor "), std::string::npos) << run.out;
    }

    // A long path (shared captures are often named at length) is printed whole, and the
    // figures after it too.
    ScratchFolder scratch;
    auto folder = scratch.folder;
    // Eight nested folders, each with a 41-character name ("long name " four times plus a digit),
    // give a path of over 330 characters before the file name.
    for (int i = 0; i < 8; ++i)
        folder = folder.getChildFile (juce::String::repeatedString ("long name ", 4) + juce::String (i));
    ASSERT_TRUE (folder.createDirectory());
    // "Amp capture " repeated twelve times plus ".nam" makes a 148-character file name.
    const auto file = folder.getChildFile (juce::String::repeatedString ("Amp capture ", 12) + ".nam");
    ASSERT_TRUE (juce::File (fixtures + "/nam/other_models/lstm_one_layer.nam").copyFileTo (file));
    const auto run = runHalvorn ({ "bench", file.getFullPathName().toStdString(), "--seconds", "0.1" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    // The report must begin with the full path followed directly by ": 0.1 s of audio", so no part
    // of the path is cut.
    EXPECT_EQ (run.out.rfind (file.getFullPathName().toStdString() + ": 0.1 s of audio", 0), 0u) << run.out;
    // The figures line must still end in " kernels" after so long a path.
    EXPECT_NE (run.out.find (" kernels\n"), std::string::npos) << run.out;
}

// The catalogue in the processor's order, each row either with the embedded file's gain or
// marked as missing from this build, and the README's description of each.
TEST (Profiles, ListsTheCatalogueInOrderWithWhatTheBuildEmbeds)
{
    const auto run = runHalvorn ({ "profiles", "--plugin", bundlePath() });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    // The trimmed output must hold a header line, one row per profile in the processor's order,
    // and a summary line, which makes names.size() + 2 lines.
    const auto lines = juce::StringArray::fromLines (juce::String (run.out).trim());
    const auto names = VexholmAudioProcessor::getProfileNames();
    ASSERT_EQ (lines.size(), names.size() + 2) << run.out;

    const auto readme = juce::File (HALVORN_PROFILE_README).loadFileAsString();
    int embedded = 0;
    for (int i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE (names[i]);
        juce::StringArray cells;
        // Rows are padded with spaces, so empty tokens are dropped; that leaves the index in
        // cells[0] and the profile name in cells[1].
        cells.addTokens (lines[i + 1], " ", {});
        cells.removeEmptyStrings();
        EXPECT_EQ (cells[0], juce::String (i));
        EXPECT_EQ (cells[1], names[i]);

        bool inBuild = false;
        // A profile counts as embedded when some BinaryData resource was made from a file named
        // after it with ".nam" appended.
        for (int r = 0; r < BinaryData::namedResourceListSize; ++r)
            inBuild = inBuild || juce::String (BinaryData::originalFilenames[r]) == names[i] + ".nam";
        embedded += inBuild ? 1 : 0;
        EXPECT_EQ (lines[i + 1].contains ("not installed in this build"), ! inBuild) << lines[i + 1];

        // "What it models" is the README row's third column.
        const auto row = readme.fromFirstOccurrenceOf ("| " + names[i] + " |", false, false).upToFirstOccurrenceOf ("\n", false, false);
        juce::StringArray readmeCells;
        readmeCells.addTokens (row, "|", {});
        readmeCells.trim();
        // A profile that has no README row leaves at most one cell, so the test stops here rather
        // than reading past the end.
        ASSERT_GE (readmeCells.size(), 2);
        EXPECT_TRUE (lines[i + 1].endsWith (readmeCells[1])) << lines[i + 1];
    }
    // The summary begins with the embedded count over the catalogue size; for example, 7 embedded
    // out of 9 profiles gives "7 of 9".
    EXPECT_TRUE (lines[lines.size() - 1].startsWith (juce::String (embedded) + " of " + juce::String (names.size())));
}
