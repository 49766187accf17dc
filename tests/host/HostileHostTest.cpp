// Hosts call plug-ins in every odd way and feed them every odd signal. Through the real VST3
// interface: odd rates and block sizes up to the announced maximum, re-preparation while profiles load, automation of
// every parameter every block, state restored while audio runs, layout switches, and
// non-finite or extreme input. The output stays finite and the latency right throughout;
// the test's own time bound (ctest) catches a deadlock.
#include "VST3TestHost.h"

#include "../nam/AllocationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using halvorn::testhost::builtBundle;
using halvorn::testhost::pumpMessages;

namespace
{
constexpr int kPedalAProfile = 1, kPedalAMix = 2, kPedalBProfile = 4, kPedalBMix = 5, kPedalBBypass = 6;
constexpr int kInput = 0, kOutput = 13, kCabActive = 14;

/** The latency the plug-in reports: two pedals, each the nearest whole sample of its
    48 kHz island's true delay, the 1 kHz phase delay (18.87 samples at 44.1 kHz, 41.08 at
    96 kHz, 160.71 at 384 kHz). */
struct RateCase
{
    double rate;
    int latency;
};
const RateCase rateCases[] = {
    { 8000.0, 10 },  { 22050.0, 22 },  { 44100.0, 38 },   { 48000.0, 0 },
    { 88200.0, 76 }, { 96000.0, 82 }, { 192000.0, 162 }, { 384000.0, 322 },
};

void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
{
    plugin.getParameters()[index]->setValueNotifyingHost (normalised);
}

/** Both pedals running their models fully wet. */
/** Both pedals fully wet and the cabinet on: every stage that keeps a history runs. */
void activateBothPedals (juce::AudioPluginInstance& plugin)
{
    setParameter (plugin, kPedalBBypass, 0.0f);
    setParameter (plugin, kPedalAMix, 1.0f);
    setParameter (plugin, kPedalBMix, 1.0f);
    setParameter (plugin, kCabActive, 1.0f);
}

/** A guitar-like test signal: a 196 Hz tone with two overtones at about -12 dBFS. */
float guitarish (double rate, int64_t n)
{
    const double t = (double) n / rate;
    return (float) (0.15 * std::sin (2.0 * M_PI * 196.0 * t) + 0.07 * std::sin (2.0 * M_PI * 392.0 * t)
                    + 0.03 * std::sin (2.0 * M_PI * 588.0 * t));
}

/** Processes one block of `numSamples` (0 allowed) of the test signal; false if any output
    sample is not finite. Adds the output's sum of squares (first channel) to `energy`. */
bool processSignal (juce::AudioPluginInstance& plugin, int numChannels, int numSamples, double rate, int64_t& position,
                    double* energy = nullptr)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (ch, i, guitarish (rate, position + i));
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
    position += numSamples;
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                return false;
    if (energy != nullptr)
        for (int i = 0; i < numSamples; ++i)
            *energy += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
    return true;
}

/** Processes `blocks` stereo blocks whose every sample is sample(i); false as soon as an
    output sample is not finite. */
bool feedHostile (juce::AudioPluginInstance& plugin, float (*sample) (int), int blocks, int blockSize)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < blocks; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (ch, i, sample (i));
        plugin.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;
    }
    return true;
}

/** A transport that always plays: with it, the plug-in's edit controller leaves parameter
    changes to the audio thread, as in a DAW during playback. */
struct PlayingTransport : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        return info;
    }
};

/** Runs blocks until the latency the host reads has settled (it arrives through the
    host's message thread) and returns it. */
int settledLatency (juce::AudioPluginInstance& plugin, double rate, int blockSize)
{
    int64_t position = 0;
    for (int i = 0; i < 4; ++i)
    {
        processSignal (plugin, 2, blockSize, rate, position);
        pumpMessages (20);
    }
    return plugin.getLatencySamples();
}
} // namespace

TEST (HostileHost, EveryRateAndBlockSizeKeepsOutputFiniteAndLatencyRight)
{
    halvorn::testhost::VST3TestHost host;
    for (const auto& c : rateCases)
    {
        SCOPED_TRACE (c.rate);
        auto plugin = host.load (builtBundle(), c.rate, 512);
        activateBothPedals (*plugin);
        for (int announced : { 1, 64, 8192 })
        {
            SCOPED_TRACE (announced);
            plugin->prepareToPlay (c.rate, announced);
            EXPECT_EQ (settledLatency (*plugin, c.rate, announced), c.latency);

            // Blocks as announced, empty, single samples and odd sizes. A VST3 host may not
            // exceed the announced maximum (the framework's wrapper copies every block into
            // a buffer of that size); larger blocks are covered by the in-process tests.
            int64_t position = 0;
            for (int n : { announced, 0, 1, announced / 2 + 1, 7, announced, 0, 1000 })
            {
                if (n <= announced)
                {
                    ASSERT_TRUE (processSignal (*plugin, 2, n, c.rate, position)) << "block of " << n;
                }
            }
        }
        plugin->releaseResources();
    }
}

TEST (HostileHost, PreparingAgainAtNewRatesWhileProfilesLoadEndsAtTheLastRate)
{
    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), 44100.0, 256);
    activateBothPedals (*plugin);
    const int blockSizes[] = { 256, 32, 1024, 1, 480 };
    int64_t position = 0;
    int prepared = 256;
    for (int round = 0; round < 16; ++round)
    {
        const auto& c = rateCases[(size_t) (round * 5) % std::size (rateCases)];
        const int blockSize = blockSizes[round % 5];
        // A profile change leaves a background load in flight when prepareToPlay arrives.
        setParameter (*plugin, kPedalAProfile, (float) ((round * 7) % 20) / 19.0f);
        setParameter (*plugin, kPedalBProfile, (float) ((round * 3 + 5) % 20) / 19.0f);
        ASSERT_TRUE (processSignal (*plugin, 2, prepared, c.rate, position));
        plugin->prepareToPlay (c.rate, blockSize);
        prepared = blockSize;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE (processSignal (*plugin, 2, blockSize, c.rate, position)) << round;
    }
    const auto& last = rateCases[(size_t) (15 * 5) % std::size (rateCases)];
    EXPECT_EQ (settledLatency (*plugin, last.rate, blockSizes[15 % 5]), last.latency);
    plugin->releaseResources();
}

TEST (HostileHost, EveryParameterAutomatedEveryBlock)
{
    constexpr double rate = 44100.0;
    constexpr int blockSize = 64;
    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), rate, blockSize);
    plugin->prepareToPlay (rate, blockSize);
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    int64_t position = 0;
    for (int block = 0; block < 600; ++block)
    {
        for (int p = 0; p < 17; ++p)
            setParameter (*plugin, p, unit (rng));
        ASSERT_TRUE (processSignal (*plugin, 2, blockSize, rate, position)) << block;
        if (block % 50 == 0)
            pumpMessages (1);
    }
    EXPECT_EQ (settledLatency (*plugin, rate, blockSize), 38);
    plugin->releaseResources();
}

TEST (HostileHost, ProfileAutomationAddsNoLockNorAllocationOnTheAudioThread)
{
    // While the transport plays, JUCE's VST3 wrapper delivers automation inside process()
    // and takes its own listener locks for every parameter it delivers. The processor's
    // profile listener must add none: automating both profile choices every block may cost
    // exactly what automating the two bypass switches, discrete parameters delivered the
    // same way, costs.
    constexpr double rate = 44100.0;
    constexpr int blockSize = 256;
    constexpr int kPedalABypass = 3;
    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), rate, blockSize);
    activateBothPedals (*plugin);
    PlayingTransport transport;
    plugin->setPlayHead (&transport);
    plugin->prepareToPlay (rate, blockSize);

    struct Counts
    {
        size_t locks = 0, allocations = 0, frees = 0;
    };
    auto automate = [&] (int first, int second, float low, float high) {
        Counts counts;
        int64_t position = 0;
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int block = 0; block < 40; ++block)
        {
            setParameter (*plugin, first, block % 2 == 0 ? low : high);
            setParameter (*plugin, second, block % 2 == 0 ? high : low);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, guitarish (rate, position + i));
            position += blockSize;
            halvorn_test::ScopedNoAllocation guard;
            plugin->processBlock (buffer, midi);
            counts.locks += guard.locks();
            counts.allocations += guard.allocations();
            counts.frees += guard.frees();
        }
        return counts;
    };

    automate (kPedalABypass, kPedalBBypass, 0.0f, 1.0f); // first deliveries of each kind settle
    automate (kPedalAProfile, kPedalBProfile, 3.0f / 19.0f, 8.0f / 19.0f);
    const Counts bypass = automate (kPedalABypass, kPedalBBypass, 0.0f, 1.0f);
    const Counts profile = automate (kPedalAProfile, kPedalBProfile, 3.0f / 19.0f, 8.0f / 19.0f);
    if (! halvorn_test::ScopedNoAllocation::available())
        GTEST_SKIP() << "counting unavailable in this build";

    EXPECT_GT (bypass.locks, 0u) << "the counter does not reach into the bundle";
    EXPECT_EQ (profile.locks, bypass.locks);
    EXPECT_EQ (profile.allocations, bypass.allocations);
    EXPECT_EQ (profile.frees, bypass.frees);
    plugin->releaseResources();
}

TEST (HostileHost, StateRestoredWhileAudioRuns)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 128;
    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), rate, blockSize);
    plugin->prepareToPlay (rate, blockSize);

    // Two states that differ in every pedal setting, the profiles included.
    juce::MemoryBlock states[2];
    for (int s = 0; s < 2; ++s)
    {
        setParameter (*plugin, kPedalAProfile, s == 0 ? 3.0f / 19.0f : 16.0f / 19.0f);
        setParameter (*plugin, kPedalBProfile, s == 0 ? 12.0f / 19.0f : 1.0f / 19.0f);
        setParameter (*plugin, kPedalBBypass, (float) s);
        setParameter (*plugin, kInput, s == 0 ? 0.6f : 0.4f);
        int64_t position = 0;
        processSignal (*plugin, 2, blockSize, rate, position);
        plugin->getStateInformation (states[s]);
    }

    std::atomic<bool> stop { false }, nonFinite { false };
    std::thread audio ([&] {
        int64_t position = 0;
        while (! stop.load())
            if (! processSignal (*plugin, 2, blockSize, rate, position))
                nonFinite.store (true);
    });
    for (int i = 0; i < 40; ++i)
    {
        const auto& state = states[i % 2];
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        pumpMessages (5);
    }
    stop.store (true);
    audio.join();
    EXPECT_FALSE (nonFinite.load());

    // The last state restored (states[1]) is the one in force.
    int64_t position = 0;
    processSignal (*plugin, 2, blockSize, rate, position);
    EXPECT_EQ (plugin->getParameters()[kPedalAProfile]->getCurrentValueAsText(),
               plugin->getParameters()[kPedalAProfile]->getText (16.0f / 19.0f, 100));
    EXPECT_EQ (plugin->getParameters()[kPedalBBypass]->getValue(), 1.0f);
    plugin->releaseResources();
}

TEST (HostileHost, MonoAndStereoLayoutSwitches)
{
    constexpr double rate = 44100.0;
    constexpr int blockSize = 256;
    halvorn::testhost::VST3TestHost host;
    auto plugin = host.load (builtBundle(), rate, blockSize);
    activateBothPedals (*plugin);
    for (int round = 0; round < 4; ++round)
    {
        const auto set = round % 2 == 0 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        SCOPED_TRACE (set.getDescription());
        plugin->releaseResources();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        ASSERT_TRUE (plugin->setBusesLayout (layout));
        plugin->prepareToPlay (rate, blockSize);
        const int channels = set.size();
        int64_t position = 0;
        double energy = 0.0;
        for (int block = 0; block < 40; ++block)
            ASSERT_TRUE (processSignal (*plugin, channels, blockSize, rate, position, &energy)) << block;
        EXPECT_GT (energy, 0.0) << "silent after the layout switch";
        EXPECT_EQ (settledLatency (*plugin, rate, blockSize), 38);
    }
    plugin->releaseResources();
}

TEST (HostileAudio, FiniteExtremesAtUnityInputGainLeaveNoTrace)
{
    // At 0 dB input gain a finite extreme reaches the chain as it is (at +24 dB it would
    // overflow to infinity and be dropped). Four hostile blocks, then the clean signal:
    // half a second later the output must be within 0.5 dB of a fresh instance's.
    constexpr double rate = 44100.0;
    constexpr int blockSize = 256;
    constexpr int settleBlocks = (int) (0.5 * rate) / blockSize + 1;
    constexpr int measuredBlocks = 40;

    struct Hostile
    {
        const char* what;
        float (*sample) (int i);
    };
    const Hostile hostile[] = {
        { "alternating 1e20", [] (int i) { return i % 2 == 0 ? 1.0e20f : -1.0e20f; } },
        { "constant 1e20", [] (int) { return 1.0e20f; } },
        { "slow square 1e37", [] (int i) { return (i / 100) % 2 == 0 ? 1.0e37f : -1.0e37f; } },
        { "largest float", [] (int) { return -std::numeric_limits<float>::max(); } },
    };

    auto levelAfterSettling = [&] (juce::AudioPluginInstance& plugin) {
        int64_t position = 0;
        for (int block = 0; block < settleBlocks; ++block)
            processSignal (plugin, 2, blockSize, rate, position);
        double energy = 0.0;
        for (int block = 0; block < measuredBlocks; ++block)
            EXPECT_TRUE (processSignal (plugin, 2, blockSize, rate, position, &energy));
        return 10.0 * std::log10 (energy + 1e-30);
    };

    halvorn::testhost::VST3TestHost host;
    auto reference = host.load (builtBundle(), rate, blockSize);
    activateBothPedals (*reference);
    reference->prepareToPlay (rate, blockSize);
    const double expectedDb = levelAfterSettling (*reference);

    for (const auto& h : hostile)
    {
        SCOPED_TRACE (h.what);
        auto plugin = host.load (builtBundle(), rate, blockSize);
        activateBothPedals (*plugin);
        plugin->prepareToPlay (rate, blockSize);
        EXPECT_TRUE (feedHostile (*plugin, h.sample, 4, blockSize));
        EXPECT_NEAR (levelAfterSettling (*plugin), expectedDb, 0.5);
        plugin->releaseResources();
    }
}

TEST (HostileAudio, NonFiniteDenormalAndExtremeInputNeverReachTheOutputNorPoisonTheModels)
{
    constexpr double rate = 44100.0;
    constexpr int blockSize = 256;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();

    // Each hostile block replaces the test signal's samples with its own.
    struct Hostile
    {
        const char* what;
        float (*sample) (int i);
    };
    const Hostile hostile[] = {
        { "one NaN", [] (int i) { return i == 17 ? nan : 0.1f; } },
        { "all NaN", [] (int) { return nan; } },
        { "infinities", [] (int i) { return i % 2 == 0 ? inf : -inf; } },
        { "denormals", [] (int i) { return (i % 2 == 0 ? 1.0f : -1.0f) * 1.0e-40f; } },
        { "full-scale square", [] (int i) { return (i / 50) % 2 == 0 ? 1.0f : -1.0f; } },
        { "largest floats", [] (int i) { return (i % 3 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::max(); } },
    };

    // Runs `blocks` clean blocks and returns the output energy of the last half, in dB.
    auto cleanLevel = [&] (juce::AudioPluginInstance& plugin, int64_t& position, int blocks) {
        double energy = 0.0;
        for (int block = 0; block < blocks; ++block)
            processSignal (plugin, 2, blockSize, rate, position, block >= blocks / 2 ? &energy : nullptr);
        return 10.0 * std::log10 (energy + 1e-30);
    };

    halvorn::testhost::VST3TestHost host;
    auto reference = host.load (builtBundle(), rate, blockSize);
    activateBothPedals (*reference);
    reference->prepareToPlay (rate, blockSize);
    int64_t referencePosition = 0;
    const double expectedDb = cleanLevel (*reference, referencePosition, 200);

    for (const auto& h : hostile)
    {
        SCOPED_TRACE (h.what);
        auto plugin = host.load (builtBundle(), rate, blockSize);
        activateBothPedals (*plugin);
        setParameter (*plugin, kInput, 1.0f);  // +24 dB into the chain
        setParameter (*plugin, kOutput, 1.0f); // +12 dB out of it
        plugin->prepareToPlay (rate, blockSize);
        EXPECT_TRUE (feedHostile (*plugin, h.sample, 20, blockSize));

        // Back to the reference settings and a clean signal: the sound comes back as a
        // fresh instance makes it once the histories have moved past the hostile blocks.
        setParameter (*plugin, kInput, 0.5f);
        setParameter (*plugin, kOutput, 0.5f);
        int64_t position = 0;
        EXPECT_NEAR (cleanLevel (*plugin, position, 200), expectedDb, 0.5);
        plugin->releaseResources();
    }
}
