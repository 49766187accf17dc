// The cabinet stage through the VST3 interface: a user's IR file goes in through the plug-in's
// saved state, as the command line and a restored project put it there.
#include "../nam/AllocationGuard.h"
#include "StateElements.h"
#include "files/UserModelState.h"
#include <VST3TestHost.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using halvorn::testhost::builtBundle;

namespace
{
// Indexes into the plug-in's parameter list for the gate on/off, the cabinet on/off and the
// cabinet choice.
constexpr int kGateActive = 8, kCabActive = 14, kCabChoice = 15;
constexpr int blockSize = 256;

/** A WAV file in a fresh temporary folder, removed with the object. */
struct TemporaryWav
{
    // Used only for a unique path that is made a directory; the WAV lives inside it under the
    // given name, so names with unusual characters can be tested.
    juce::TemporaryFile folder;
    juce::File file;

    // Writes the samples as 32-bit WAV at `rate`; if no writer can be made the file is left
    // unwritten.
    explicit TemporaryWav (const juce::AudioBuffer<float>& samples, double rate, const juce::String& name = "my cab.wav")
    {
        folder.getFile().createDirectory();
        file = folder.getFile().getChildFile (name);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (
            new juce::FileOutputStream (file), rate, (unsigned) samples.getNumChannels(), 32, {}, 0));
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
    }
    // Writes raw bytes as they are, for files that no WAV writer would produce.
    explicit TemporaryWav (const juce::MemoryBlock& bytes, const juce::String& name = "my cab.wav")
    {
        folder.getFile().createDirectory();
        file = folder.getFile().getChildFile (name);
        // replaceWithData deletes the file when there are no bytes: an empty file is created.
        if (bytes.isEmpty())
            file.create();
        else
            file.replaceWithData (bytes.getData(), bytes.getSize());
    }
    // Removes the folder and everything in it, the WAV included.
    ~TemporaryWav() { folder.getFile().deleteRecursively(); }
};

/** A decaying stereo response whose channels differ: a dark and a bright side. */
juce::AudioBuffer<float> stereoResponse (int frames, unsigned seed)
{
    // Channel 0 is noise through a one-pole low-pass (0.9, 0.1), so it is darker; channel 1 is the
    // raw noise at 0.1. Both decay by exp(-6 i / frames), about 0.0025 at the last frame, and the
    // seed makes the response repeatable.
    juce::AudioBuffer<float> ir (2, frames);
    std::mt19937 rng (seed);
    std::normal_distribution<float> normal (0.0f, 1.0f);
    float smooth = 0.0f;
    for (int i = 0; i < frames; ++i)
    {
        const float decay = std::exp (-6.0f * (float) i / (float) frames);
        const float white = normal (rng);
        smooth = 0.9f * smooth + 0.1f * white;
        ir.setSample (0, i, 0.5f * smooth * decay);
        ir.setSample (1, i, 0.1f * white * decay);
    }
    return ir;
}

void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
{
    plugin.getParameters()[index]->setValueNotifyingHost (normalised);
}

/** The gate's detector carries its state from one render to the next: off, every render of
    the same input from a fresh preparation gives the same samples. */
std::unique_ptr<juce::AudioPluginInstance> loadWithoutGate (halvorn::testhost::VST3TestHost& host, double rate)
{
    // The gate is turned off before preparing, so the prepare that follows starts from the
    // gate-off state.
    auto plugin = host.load (builtBundle(), rate, blockSize);
    setParameter (*plugin, kGateActive, 0.0f);
    plugin->prepareToPlay (rate, blockSize);
    return plugin;
}

/** Names an IR file for the cabinet in the plug-in's state, as the command line does. */
void loadThroughState (juce::AudioPluginInstance& plugin, const juce::File& file)
{
    // Appends a cabinet path element to the plug-in's current state, which is how the file reaches
    // the plug-in here.
    halvorn_test::addToState (plugin, quenmar_sound::userModelState::cabinetPathElement (file.getFullPathName()));
}

int cabinetElements (juce::AudioPluginInstance& plugin)
{
    // Number of cabinet elements in the plug-in's saved state; 1 means a file is named, 0 means
    // none is.
    return halvorn_test::elementsInState (plugin, quenmar_sound::userModelState::cabinetTag);
}

std::vector<float> testInput (double rate, int frames)
{
    // A 196 Hz sine at 0.3 plus uniform noise within ±0.05 from a fixed seed, so every call gives
    // the same input and samples stay within ±0.35.
    std::vector<float> x ((size_t) frames);
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
    for (int i = 0; i < frames; ++i)
        x[(size_t) i] = (float) (0.3 * std::sin (2.0 * M_PI * 196.0 * i / rate)) + noise (rng);
    return x;
}

/** Both outputs, interleaved, for x in both channels, from a fresh preparation. */
std::vector<float> render (juce::AudioPluginInstance& plugin, double rate, const std::vector<float>& x)
{
    // Release then prepare, so each render starts from a fresh state and two renders of the same
    // input can be compared exactly.
    plugin.releaseResources();
    plugin.prepareToPlay (rate, blockSize);
    std::vector<float> y;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    // Only whole blocks are played; trailing frames are dropped. 24 blocks of 256 give 6144
    // frames, 12288 interleaved values.
    for (size_t start = 0; start + blockSize <= x.size(); start += blockSize)
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, x.data() + start, blockSize);
        plugin.processBlock (buffer, midi);
        for (int i = 0; i < blockSize; ++i)
            for (int ch = 0; ch < 2; ++ch)
                y.push_back (buffer.getSample (ch, i));
    }
    return y;
}

float maxDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    // Compares only up to the shorter length; two empty vectors give 0.
    float worst = 0.0f;
    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        worst = std::max (worst, std::abs (a[i] - b[i]));
    return worst;
}
} // namespace

TEST (CabinetState, ProjectWithAUserIrSoundsTheSameAfterTheFileIsDeleted)
{
    // The session runs at 44.1 kHz while the IR is written at 48 kHz, and its name carries an
    // accented letter and the characters +, & and #.
    constexpr double rate = 44100.0;
    auto wav = std::make_unique<TemporaryWav> (stereoResponse (4800, 3), 48000.0, "my cab é+&#.wav");

    halvorn::testhost::VST3TestHost host;
    auto first = loadWithoutGate (host, rate);
    const auto x = testInput (rate, 24 * blockSize);
    const auto dry = render (*first, rate, x);
    setParameter (*first, kCabActive, 1.0f);
    // A parameter set from outside reaches the sound on the next render; only the render after
    // that is compared.
    render (*first, rate, x); // delivers the parameter
    const auto builtIn = render (*first, rate, x);
    loadThroughState (*first, wav->file);
    ASSERT_EQ (cabinetElements (*first), 1);
    const auto original = render (*first, rate, x);
    // The file plays, in stereo, and differs from the built-in cabinet and from no cabinet.
    EXPECT_GT (maxDifference (original, builtIn), 1.0e-3f);
    EXPECT_GT (maxDifference (original, dry), 1.0e-3f);
    float sideDifference = 0.0f;
    // Even positions hold the left output and odd ones the right, so a gap between neighbours
    // shows the two sides differ.
    for (size_t i = 0; i + 1 < original.size(); i += 2)
        sideDifference = std::max (sideDifference, std::abs (original[i] - original[i + 1]));
    EXPECT_GT (sideDifference, 1.0e-3f);

    juce::MemoryBlock project;
    // The project is saved and the WAV deleted, so the second instance can only sound the same if
    // the IR travels inside the saved state.
    first->getStateInformation (project);
    wav.reset();

    auto second = loadWithoutGate (host, rate);
    second->setStateInformation (project.getData(), (int) project.getSize());
    EXPECT_EQ (maxDifference (render (*second, rate, x), original), 0.0f);
    EXPECT_EQ (cabinetElements (*second), 1);
    // Both instances must also report byte-identical component states.
    EXPECT_EQ (halvorn::testhost::getComponentState (*first), halvorn::testhost::getComponentState (*second));

    // Choosing a built-in cabinet sets the file aside.
    setParameter (*second, kCabChoice, 0.0f);
    setParameter (*second, kCabChoice, 1.0f / 8.0f);
    setParameter (*second, kCabChoice, 0.0f);
    // Polls for up to about a second (100 rounds of 10 ms of message pumping) for the file element
    // to leave the state.
    for (int i = 0; i < 100 && cabinetElements (*second) != 0; ++i)
        halvorn::testhost::pumpMessages (10);
    EXPECT_EQ (cabinetElements (*second), 0);
    // One render delivers the changed choice; the next must match the earlier built-in render
    // exactly.
    render (*second, rate, x);
    EXPECT_EQ (maxDifference (render (*second, rate, x), builtIn), 0.0f);
}

TEST (CabinetFiles, HostileIrFilesLeaveTheStageAsItWasWithoutAllocatingOnTheAudioThread)
{
    constexpr double rate = 48000.0;
    // Builds a WAV in memory with `channels` channels and `frames` frames whose first sample is
    // `first`; with 0 frames only the header is written.
    const auto wavBytes = [] (int channels, int frames, float first) {
        juce::MemoryBlock bytes;
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, (unsigned) channels, 32, {}, 0));
        // At least one frame, so setSample at index 0 is valid even when nothing is written.
        juce::AudioBuffer<float> buffer (channels, std::max (1, frames));
        buffer.clear();
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample (ch, 0, first);
        if (frames > 0)
            writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        // Destroying the writer finishes the WAV in `bytes` before they are returned.
        writer.reset();
        return bytes;
    };
    struct Hostile
    {
        const char* name;
        juce::MemoryBlock bytes;
    };
    // Each file must be refused: empty, a broken header, no samples, three channels, a NaN sample,
    // and 480001 frames, one frame past ten seconds at 48 kHz.
    const Hostile files[] = {
        { "Empty", {} },
        { "Garbage", juce::MemoryBlock ("RIFF....WAVEfmt garbage", 23) },
        { "NoSamples", wavBytes (1, 0, 0.0f) },
        { "ThreeChannels", wavBytes (3, 64, 1.0f) },
        { "NotFinite", wavBytes (2, 64, std::numeric_limits<float>::quiet_NaN()) },
        { "TooLong", wavBytes (1, 480001, 1.0f) },
    };

    halvorn::testhost::VST3TestHost host;
    auto plugin = loadWithoutGate (host, rate);
    setParameter (*plugin, kCabActive, 1.0f);
    const auto x = testInput (rate, 16 * blockSize);
    render (*plugin, rate, x); // delivers the parameters
    // The stage's output before any hostile file, which the last check must match exactly.
    const auto before = render (*plugin, rate, x);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    struct Counts
    {
        size_t blocks = 0, allocations = 0, frees = 0, locks = 0;
    };
    // Blocks for `ms` of wall time, or until the state names no IR file (refused).
    auto play = [&] (double ms, bool untilRefused) {
        Counts counts;
        const double end = juce::Time::getMillisecondCounterHiRes() + ms;
        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            for (int block = 0; block < 20; ++block)
            {
                for (int ch = 0; ch < 2; ++ch)
                    buffer.copyFrom (ch, 0, x.data(), blockSize);
                halvorn_test::ScopedNoAllocation guard;
                plugin->processBlock (buffer, midi);
                counts.allocations += guard.allocations();
                counts.frees += guard.frees();
                counts.locks += guard.locks();
                counts.blocks += 1;
            }
            if (untilRefused && cabinetElements (*plugin) == 0)
                return std::make_pair (counts, true);
        }
        return std::make_pair (counts, false);
    };
    // What JUCE's VST3 hosting itself costs per block: the plug-in's share stays nothing.
    play (100.0, false);
    const auto idle = play (300.0, false).first;
    ASSERT_GT (idle.blocks, 0u);
    for (const auto& hostile : files)
    {
        SCOPED_TRACE (hostile.name);
        TemporaryWav file (hostile.bytes);
        loadThroughState (*plugin, file.file);
        // Up to 20 s of audio while the file is handled; `refused` is false if the element never
        // left the state.
        const auto [during, refused] = play (20000.0, true);
        EXPECT_TRUE (refused);
        // The counts are checked only where the guard can count on this platform.
        if (halvorn_test::ScopedNoAllocation::available())
        {
            const auto perBlock = [&idle] (size_t count) { return (double) count / (double) idle.blocks; };
            // Counts during the file's handling must equal the idle rate times the same number of
            // blocks, so handling the file adds no allocation, free or lock on the audio thread.
            EXPECT_EQ ((double) during.allocations, perBlock (idle.allocations) * (double) during.blocks);
            EXPECT_EQ ((double) during.frees, perBlock (idle.frees) * (double) during.blocks);
            EXPECT_EQ ((double) during.locks, perBlock (idle.locks) * (double) during.blocks);
        }
    }
    // After every hostile file the output is exactly the same as before the first one.
    EXPECT_EQ (maxDifference (render (*plugin, rate, x), before), 0.0f);
    plugin->releaseResources();
}
