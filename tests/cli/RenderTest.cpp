// `halvorn render` end to end: the real program driving the real VST3 bundle.
#include "CliTestSupport.h"
#include "../PrivateHome.h"

#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvorn_cli_test;

namespace
{
std::vector<std::string> renderArgs (const juce::File& in, const juce::File& out, std::vector<std::string> extra)
{
    std::vector<std::string> args { "render", in.getFullPathName().toStdString(), out.getFullPathName().toStdString(),
                                    "--plugin", builtBundle().getFullPathName().toStdString() };
    args.insert (args.end(), extra.begin(), extra.end());
    return args;
}

/** Largest |out[i] - in[i + lag]| over [from, to). */
double maxDifference (const std::vector<float>& out, const std::vector<float>& in, size_t from, size_t to, int lag)
{
    double worst = 0.0;
    for (size_t i = from; i < to; ++i)
        worst = std::max (worst, (double) std::abs (out[i] - in[(size_t) ((long) i + lag)]));
    return worst;
}
} // namespace

struct IdentityCase
{
    int channels;
    int bits;
    int blockSize;
};

class RenderIdentity : public ::testing::TestWithParam<IdentityCase>
{
};

// Both pedals bypassed, gate off, tone neutral: the chain is two high-passes (the tight
// filter at its 1 Hz floor and the 20 Hz DC blocker) around delayed dry signals. With
// content above 2 kHz those leave the signal within about 1 %, while a one-sample
// misalignment would be off by a third of the level: the latency compensation is exact.
TEST_P (RenderIdentity, BypassedNeutralRenderAt44kGivesTheInputBackSampleAligned)
{
    const auto c = GetParam();
    ScratchFolder scratch;
    const double rate = 44100.0;
    const size_t frames = 44100;
    std::vector<std::vector<float>> input;
    for (int ch = 0; ch < c.channels; ++ch)
        input.push_back (testSignal (frames, rate, 11u + (unsigned) ch));
    writeWav (scratch.file ("in.wav"), rate, input, c.bits);

    const auto run = runHalvorn (renderArgs (scratch.file ("in.wav"), scratch.file ("out.wav"),
                                             { "--set", "pedalABypass=on", "--set", "pedalBBypass=on", "--set",
                                               "gateActive=off", "--block", std::to_string (c.blockSize) }));
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_NE (run.out.find ("latency:  38 samples"), std::string::npos) << run.out;

    const auto output = readWav (scratch.file ("out.wav"));
    EXPECT_EQ (output.sampleRate, rate);
    EXPECT_EQ (output.bits, 24);
    ASSERT_EQ (output.channels.size(), input.size());
    for (size_t ch = 0; ch < input.size(); ++ch)
    {
        SCOPED_TRACE (ch);
        ASSERT_EQ (output.channels[ch].size(), frames);
        const size_t from = 4410, to = frames - 4;
        EXPECT_LT (maxDifference (output.channels[ch], input[ch], from, to, 0), 0.01);
        EXPECT_GT (maxDifference (output.channels[ch], input[ch], from, to, 1), 0.05);
        EXPECT_GT (maxDifference (output.channels[ch], input[ch], from, to, -1), 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, RenderIdentity,
                          ::testing::Values (IdentityCase { 1, 16, 512 }, IdentityCase { 2, 24, 512 },
                                             IdentityCase { 2, 32, 100 }, IdentityCase { 1, 32, 4096 }));

// The same settings rendered by the program through VST3 and by the processor in this
// process, in the same order (parameters, one silent block, a fresh prepareToPlay): equal
// to the 24-bit quantisation of the file. Once with the built-in profiles, once with model
// files of users' own in both pedals (--model), which the program hands over in the state.
TEST (Render, At48kThroughProfilesMatchesTheInProcessProcessor)
{
    const std::string fixtures = HALVORN_FIXTURES;
    const std::array<std::string, 2> noModels {}, models { fixtures + "/nam/other_models/convnet_plain.nam",
                                                           fixtures + "/nam/other_models/lstm_one_layer.nam" };
    for (const auto& pedalModels : { noModels, models })
    {
        SCOPED_TRACE (pedalModels[0]);
        ScratchFolder scratch;
        const double rate = 48000.0;
        const int blockSize = 256;
        const size_t frames = 24000;
        std::vector<std::vector<float>> input { testSignal (frames, rate, 3), testSignal (frames, rate, 4) };
        for (auto& ch : input)
            for (size_t i = 0; i < frames; ++i)
                ch[i] += 0.3f * (float) std::sin (2.0 * M_PI * 110.0 * (double) i / rate);
        writeWav (scratch.file ("in.wav"), rate, input, 32);

        struct Setting
        {
            const char* id;
            const char* text;
            float value;
        };
        const Setting settings[] = {
            { "pedalAProfile", "Corvane", 2.0f },  { "pedalABypass", "off", 0.0f }, { "pedalAMix", "0.7", 0.7f },
            { "pedalBProfile", "Ironmarsh", 9.0f }, { "pedalBBypass", "off", 0.0f }, { "input", "3", 3.0f },
            { "tone", "25", 25.0f },               { "mid", "-2.5", -2.5f },         { "tight", "0.2", 0.2f },
            { "gateThreshold", "-60", -60.0f },
        };
        std::vector<std::string> extra { "--block", std::to_string (blockSize) };
        for (const auto& s : settings)
        {
            extra.push_back ("--set");
            extra.push_back (std::string (s.id) + "=" + s.text);
        }
        for (size_t pedal = 0; pedal < 2; ++pedal)
            if (! pedalModels[pedal].empty())
                extra.push_back ("--model=" + std::string (pedal == 0 ? "A=" : "B=") + pedalModels[pedal]);
        const auto run = runHalvorn (renderArgs (scratch.file ("in.wav"), scratch.file ("out.wav"), extra));
        ASSERT_EQ (run.exitCode, 0) << run.err;
        const auto rendered = readWav (scratch.file ("out.wav"));

        VexholmAudioProcessor processor;
        processor.prepareToPlay (rate, blockSize);
        for (const auto& s : settings)
        {
            auto* parameter = processor.getParameters().getParameter (s.id);
            ASSERT_NE (parameter, nullptr) << s.id;
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (s.value));
        }
        for (int pedal = 0; pedal < 2; ++pedal)
            if (! pedalModels[(size_t) pedal].empty())
                processor.loadUserModelFile (pedal, pedalModels[(size_t) pedal]);
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> silence (2, blockSize);
        silence.clear();
        processor.processBlock (silence, midi);
        processor.releaseResources();
        processor.prepareToPlay (rate, blockSize);
        const int latency = processor.getLatencySamples();

        std::vector<std::vector<float>> expected (2);
        for (size_t position = 0; position < frames + (size_t) latency; position += blockSize)
        {
            const int n = (int) std::min<size_t> (blockSize, frames + (size_t) latency - position);
            juce::AudioBuffer<float> block (2, n);
            block.clear();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n && position + (size_t) i < frames; ++i)
                    block.setSample (ch, i, input[(size_t) ch][position + (size_t) i]);
            processor.processBlock (block, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    if (position + (size_t) i >= (size_t) latency)
                        expected[(size_t) ch].push_back (block.getSample (ch, i));
        }
        processor.releaseResources();

        ASSERT_EQ (rendered.channels.size(), 2u);
        double outputPeak = 0.0;
        for (int ch = 0; ch < 2; ++ch)
        {
            ASSERT_EQ (rendered.channels[(size_t) ch].size(), frames);
            double worst = 0.0;
            for (size_t i = 0; i < frames; ++i)
            {
                const double e = juce::jlimit (-1.0, 1.0, (double) expected[(size_t) ch][i]);
                worst = std::max (worst, std::abs (rendered.channels[(size_t) ch][i] - e));
                outputPeak = std::max (outputPeak, std::abs (e));
            }
            EXPECT_LT (worst, 4.0 / 8388608.0) << "channel " << ch;
        }
        EXPECT_GT (outputPeak, 0.05); // the comparison is about a real signal
    }
}

// The same render through the LV2 bundle (JUCE's LV2 hosting, parameters as patch
// properties, profiles named by the bundle's scale points) and through the VST3 bundle: the
// two files agree to the 24-bit quantisation (one step, 2^-23, allows for a value rounding
// the other way) and report the same latency. A mono file and a stereo one, since the LV2
// bundle has stereo ports only and the program feeds a mono file to both. The program runs
// with a home of its own, so an installed bundle of the same plug-in cannot stand in.
TEST (Render, Lv2BundleRendersLikeTheVst3Bundle)
{
    ScratchFolder scratch;
    const PrivateHome home (scratch.folder);

    const double rate = 44100.0;
    const size_t frames = 22050;
    for (int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels);
        std::vector<std::vector<float>> input;
        for (int ch = 0; ch < channels; ++ch)
            input.push_back (testSignal (frames, rate, 21u + (unsigned) ch));
        writeWav (scratch.file ("in.wav"), rate, input, 24);

        const std::vector<std::string> settings { "--set", "pedalAProfile=Emberline", "--set", "pedalBProfile=Corvane",
                                                  "--set", "pedalBBypass=off",         "--set", "pedalAMix=0.8",
                                                  "--set", "input=4",                  "--set", "tone=-15",
                                                  "--set", "gateActive=off",           "--block", "300" };
        std::vector<Wav> outputs;
        std::vector<std::string> reports;
        for (const auto& bundle : { builtBundle(), builtLv2Bundle() })
        {
            auto args = settings;
            const auto out = scratch.file ("out-" + bundle.getFileExtension().substring (1) + ".wav");
            args.insert (args.begin(), { "render", scratch.file ("in.wav").getFullPathName().toStdString(),
                                         out.getFullPathName().toStdString(), "--plugin",
                                         bundle.getFullPathName().toStdString() });
            const auto run = runHalvorn (args);
            ASSERT_EQ (run.exitCode, 0) << bundle.getFullPathName() << "\n" << run.err;
            reports.push_back (run.out);
            outputs.push_back (readWav (out));
        }
        const auto latencyLine = [] (const std::string& report) { return report.substr (report.find ("latency:")); };
        EXPECT_EQ (latencyLine (reports[0]).substr (0, 40), latencyLine (reports[1]).substr (0, 40));

        ASSERT_EQ (outputs[1].channels.size(), (size_t) channels);
        double worst = 0.0, peak = 0.0;
        for (size_t ch = 0; ch < (size_t) channels; ++ch)
        {
            ASSERT_EQ (outputs[1].channels[ch].size(), frames);
            for (size_t i = 0; i < frames; ++i)
            {
                worst = std::max (worst, (double) std::abs (outputs[0].channels[ch][i] - outputs[1].channels[ch][i]));
                peak = std::max (peak, (double) std::abs (outputs[0].channels[ch][i]));
            }
        }
        EXPECT_LE (worst, 1.0 / 8388608.0);
        EXPECT_GT (peak, 0.05); // two profiles playing, not silence
    }
}

// The bundle named is the one hosted: with a copy of the same plug-in installed in ~/.lv2
// (JUCE's LV2 hosting reads that folder first, and the first bundle of a URI wins), and with
// the bundle reached through a symbolic link to its folder.
TEST (Render, Lv2BundleNamedIsTheOneHostedWhateverIsInstalled)
{
    ScratchFolder scratch;
    const PrivateHome home (scratch.folder);
    ASSERT_TRUE (builtLv2Bundle().copyDirectoryTo (scratch.file (".lv2/HALVORN.lv2")));
    const auto linked = scratch.file ("linked");
    ASSERT_TRUE (builtLv2Bundle().getParentDirectory().createSymbolicLink (linked, true));
    writeWav (scratch.file ("in.wav"), 44100.0, { testSignal (4410, 44100.0, 3) }, 16);

    for (const auto& bundle : { builtLv2Bundle(), linked.getChildFile ("HALVORN.lv2") })
    {
        SCOPED_TRACE (bundle.getFullPathName());
        const auto run = runHalvorn ({ "render", scratch.file ("in.wav").getFullPathName().toStdString(),
                                       scratch.file ("out.wav").getFullPathName().toStdString(), "--plugin",
                                       bundle.getFullPathName().toStdString() });
        EXPECT_EQ (run.exitCode, 0) << run.err;
        EXPECT_TRUE (scratch.file ("out.wav").deleteFile());
    }
}

// The cabinet from the command line: a built-in by name, and a user's IR file, which turns
// the stage on unless cabActive is set too.
TEST (Render, CabinetChoicesAndIrFilesChangeTheSound)
{
    ScratchFolder scratch;
    const PrivateHome home (scratch.folder);
    writeWav (scratch.file ("in.wav"), 44100.0, { testSignal (8820, 44100.0, 9) }, 24);
    std::vector<float> ir (2400);
    for (size_t i = 0; i < ir.size(); ++i)
        ir[i] = (float) (0.4 * std::exp (-0.004 * (double) i) * std::cos (0.07 * (double) i));
    writeWav (scratch.file ("my cab.wav"), 48000.0, { ir }, 32);
    const auto irPath = scratch.file ("my cab.wav").getFullPathName().toStdString();

    const std::vector<std::vector<std::string>> settings {
        {},
        { "--set", "cabActive=on" },
        { "--set", "cabActive=on", "--set", "cabChoice=Pipwren", "--set", "cabMix=60" },
        { "--ir", irPath },
        { "--ir", irPath, "--set", "cabActive=off" },
    };
    std::vector<std::vector<float>> outputs;
    for (size_t k = 0; k < settings.size(); ++k)
    {
        const auto out = scratch.file ("out" + std::to_string (k) + ".wav");
        auto extra = settings[k];
        extra.insert (extra.end(), { "--set", "gateActive=off" });
        const auto run = runHalvorn (renderArgs (scratch.file ("in.wav"), out, extra));
        ASSERT_EQ (run.exitCode, 0) << run.err;
        outputs.push_back (readWav (out).channels.at (0));
    }
    const auto difference = [&] (size_t a, size_t b) {
        return maxDifference (outputs[a], outputs[b], 0, outputs[a].size(), 0);
    };
    EXPECT_GT (difference (0, 1), 1.0e-3); // the built-in cabinet plays
    EXPECT_GT (difference (1, 2), 1.0e-3); // another cabinet, at 60 %
    EXPECT_GT (difference (1, 3), 1.0e-3); // the file plays, not the built-in
    EXPECT_EQ (difference (0, 4), 0.0);    // cabActive=off wins over the file
}

// Profiles and switches by name through the LV2 bundle, where the names come from the
// bundle's description; a name the bundle does not publish is a usage error naming them.
TEST (Render, Lv2BundleTakesValueNamesFromItsDescription)
{
    ScratchFolder scratch;
    const PrivateHome home (scratch.folder);
    writeWav (scratch.file ("in.wav"), 44100.0, { testSignal (4410, 44100.0, 5) }, 16);
    const auto lv2 = builtLv2Bundle().getFullPathName().toStdString();
    const auto bad = runHalvorn ({ "render", scratch.file ("in.wav").getFullPathName().toStdString(),
                                   scratch.file ("out.wav").getFullPathName().toStdString(), "--plugin", lv2, "--set",
                                   "pedalAProfile=Nowhere" });
    EXPECT_EQ (bad.exitCode, 2);
    EXPECT_NE (bad.err.find ("valid values: Brinefall, Cinderhelm,"), std::string::npos) << bad.err;
    EXPECT_FALSE (scratch.file ("out.wav").exists());
}

// SIGINT in the middle of a render: the program removes its temporary file and no output
// file appears. Blocks of one sample make the render long enough to interrupt.
TEST (Render, InterruptedRenderLeavesNoFileBehind)
{
    for (int signalNumber : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signalNumber);
        ScratchFolder scratch;
        writeWav (scratch.file ("in.wav"), 48000.0, { testSignal (48000 * 30, 48000.0, 5) }, 16);

        int errPipe[2];
        ASSERT_EQ (::pipe (errPipe), 0);
        auto args = renderArgs (scratch.file ("in.wav"), scratch.file ("out.wav"), { "--block", "1" });
        args.insert (args.begin(), HALVORN_CLI);
        std::vector<char*> raw;
        for (auto& a : args)
            raw.push_back (a.data());
        raw.push_back (nullptr);

        const pid_t pid = fork();
        if (pid == 0)
        {
            ::dup2 (errPipe[1], STDERR_FILENO);
            const int devNull = ::open ("/dev/null", O_WRONLY);
            ::dup2 (devNull, STDOUT_FILENO);
            ::execv (raw[0], raw.data());
            ::_exit (127);
        }
        ::close (errPipe[1]);

        // The first progress line comes once the output's temporary file exists.
        std::string seen;
        char c = 0;
        while (seen.find ("rendering: 0%\n") == std::string::npos && ::read (errPipe[0], &c, 1) == 1)
            seen += c;
        ASSERT_NE (seen.find ("rendering: 0%"), std::string::npos) << seen;
        ::kill (pid, signalNumber);
        int status = 0;
        ::waitpid (pid, &status, 0);
        ::close (errPipe[0]);

        ASSERT_TRUE (WIFEXITED (status)) << "killed by signal instead of cleaning up";
        EXPECT_EQ (WEXITSTATUS (status), 128 + signalNumber);
        const auto left = scratch.folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no);
        ASSERT_EQ (left.size(), 1) << left.getLast().getFullPathName();
        EXPECT_EQ (left[0].getFileName(), "in.wav");
    }
}

TEST (Render, ReplacesAnExistingOutputWhole)
{
    ScratchFolder scratch;
    writeWav (scratch.file ("in.wav"), 48000.0, { testSignal (4800, 48000.0, 6) }, 24);
    scratch.file ("out.wav").replaceWithText ("an older file");
    const auto run = runHalvorn (renderArgs (scratch.file ("in.wav"), scratch.file ("out.wav"), {}));
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_EQ (readWav (scratch.file ("out.wav")).channels.at (0).size(), 4800u);
    EXPECT_NE (run.out.find ("real-time factor"), std::string::npos);
    EXPECT_EQ (scratch.folder.getNumberOfChildFiles (juce::File::findFiles), 2);
}
