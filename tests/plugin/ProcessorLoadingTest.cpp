// Profile loading with the embedded profiles: the synchronous loads of prepareToPlay, the
// background swap while audio runs, stale loads, a release during a load, a broken file.
#include "processor/PluginProcessor.h"
#include "ProcessorTestAccess.h"

#include "BinaryData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
void select (VexholmAudioProcessor& p, const char* id, float value)
{
    auto* param = p.getParameters().getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

/** The embedded file of catalogue entry `index`. */
std::string embeddedProfile (int index)
{
    const auto file = VexholmAudioProcessor::getProfileNames()[index] + ".nam";
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        if (file == BinaryData::originalFilenames[i])
        {
            int size = 0;
            const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
            return std::string (data, (size_t) size);
        }
    }
    return {};
}

/** The loudness a profile's file declares: identifies which profile a model was built from. */
double declaredLoudness (int index)
{
    return nlohmann::json::parse (embeddedProfile (index))["metadata"]["loudness"].get<double>();
}

double activeLoudness (VexholmAudioProcessor& p, int pedal)
{
    auto* model = p.getActiveModel (pedal, 0);
    return model != nullptr && model->getInnerModel() != nullptr ? model->getInnerModel()->GetLoudness() : NAN;
}

/** Holds the loader inside the load of one catalogue entry until released, so a test can
    act while that load is in flight. Other entries load from the embedded files. */
struct LoadLatch
{
    int index = -1;
    std::atomic<bool> entered { false }, released { false };

    void attach (VexholmAudioProcessor& p)
    {
        ProcessorTestAccess::setProfileBytes (p, [this] (int i) {
            if (i == index)
            {
                entered.store (true);
                for (int waited = 0; ! released.load() && waited < 5000; ++waited)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
            return embeddedProfile (i);
        });
    }

    bool waitUntilEntered() const
    {
        for (int waited = 0; waited < 5000; ++waited)
        {
            if (entered.load())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return false;
    }
};

/** Processes a continuous 220 Hz tone block by block on its own thread, recording each
    block's RMS, until stopped. Stands for the host's audio thread. */
class AudioThread
{
public:
    AudioThread (VexholmAudioProcessor& p, double rate, int blockSize)
        : thread ([this, &p, rate, blockSize] {
              juce::AudioBuffer<float> buffer (2, blockSize);
              juce::MidiBuffer midi;
              int64_t position = 0;
              while (! stop.load())
              {
                  for (int ch = 0; ch < 2; ++ch)
                      for (int i = 0; i < blockSize; ++i)
                          buffer.setSample (ch, i, 0.25f * (float) std::sin (2.0 * M_PI * 220.0 * (double) (position + i) / rate));
                  position += blockSize;
                  p.processBlock (buffer, midi);
                  if (blockRms.size() < blockRms.capacity())
                      blockRms.push_back (buffer.getRMSLevel (0, 0, blockSize));
              }
          })
    {
    }

    /** Stops the thread and returns the block levels. */
    std::vector<float> finish()
    {
        stop.store (true);
        thread.join();
        return blockRms;
    }

private:
    std::atomic<bool> stop { false };
    std::vector<float> blockRms = [] { std::vector<float> v; v.reserve (100000); return v; }();
    std::thread thread;
};
} // namespace

TEST (ProcessorLoading, PrepareRunsTheChosenProfilesOnBothPedals)
{
    VexholmAudioProcessor p;
    select (p, "pedalAProfile", 2.0f);
    select (p, "pedalBProfile", 13.0f);
    p.prepareToPlay (44100.0, 256);

    EXPECT_TRUE (p.arePedalAModelsLoaded());
    EXPECT_TRUE (p.arePedalBModelsLoaded());
    EXPECT_EQ (p.getLoadedProfileA(), 2);
    EXPECT_EQ (p.getLoadedProfileB(), 13);
    EXPECT_DOUBLE_EQ (activeLoudness (p, 0), declaredLoudness (2));
    EXPECT_DOUBLE_EQ (activeLoudness (p, 1), declaredLoudness (13));
    // One model per channel: the two channels keep separate histories.
    EXPECT_NE (p.getActiveModel (0, 0), p.getActiveModel (0, 1));
    EXPECT_TRUE (p.waitForPendingModelLoads (5000));
}

TEST (ProcessorLoading, ChangeWhileAudioRunsSwapsWithoutAGap)
{
    VexholmAudioProcessor p;
    select (p, "pedalABypass", 0.0f);
    select (p, "pedalAMix", 1.0f);
    p.prepareToPlay (48000.0, 128);
    const int installsBefore = p.getModelInstallCount (0);

    AudioThread audio (p, 48000.0, 128);
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    select (p, "pedalAProfile", 7.0f);
    EXPECT_TRUE (p.waitForPendingModelLoads (5000));
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    const auto levels = audio.finish();

    EXPECT_EQ (p.getLoadedProfileA(), 7);
    EXPECT_DOUBLE_EQ (activeLoudness (p, 0), declaredLoudness (7));
    EXPECT_EQ (p.getModelInstallCount (0) - installsBefore, 1);
    // Past the gate's opening, no block of the continuous tone goes silent across the swap.
    ASSERT_GT (levels.size(), 40u);
    const float quietest = *std::min_element (levels.begin() + 20, levels.end());
    EXPECT_GT (quietest, 1.0e-3f);
}

TEST (ProcessorLoading, TwoQuickChangesInstallOnlyTheLast)
{
    VexholmAudioProcessor p;
    LoadLatch latch;
    latch.index = 5;
    latch.attach (p);
    p.prepareToPlay (48000.0, 128);
    const int installsBefore = p.getModelInstallCount (0);

    select (p, "pedalAProfile", 5.0f);
    ASSERT_TRUE (latch.waitUntilEntered());
    select (p, "pedalAProfile", 9.0f); // while 5 is still being built
    latch.released.store (true);
    EXPECT_TRUE (p.waitForPendingModelLoads (5000));

    EXPECT_EQ (p.getLoadedProfileA(), 9);
    EXPECT_DOUBLE_EQ (activeLoudness (p, 0), declaredLoudness (9));
    EXPECT_EQ (p.getModelInstallCount (0) - installsBefore, 1) << "the stale load of 5 was installed";
}

TEST (ProcessorLoading, ReleaseResourcesDuringALoadKeepsTheOldModels)
{
    VexholmAudioProcessor p;
    LoadLatch latch;
    latch.index = 6;
    latch.attach (p);
    p.prepareToPlay (48000.0, 128);
    const auto* before = p.getActiveModel (0, 0);

    select (p, "pedalAProfile", 6.0f);
    ASSERT_TRUE (latch.waitUntilEntered());
    p.releaseResources();
    latch.released.store (true);
    // The finished load is stale and dropped; the choice stays outstanding until the next
    // prepareToPlay, so the wait times out.
    EXPECT_FALSE (p.waitForPendingModelLoads (200));

    EXPECT_EQ (p.getActiveModel (0, 0), before);
    EXPECT_EQ (p.getLoadedProfileA(), 0);

    // The next prepareToPlay loads what is selected now.
    p.prepareToPlay (48000.0, 128);
    EXPECT_EQ (p.getLoadedProfileA(), 6);
    EXPECT_DOUBLE_EQ (activeLoudness (p, 0), declaredLoudness (6));
}

TEST (ProcessorLoading, UnparseableProfileLeavesItsPedalDryAndReselectingRetries)
{
    VexholmAudioProcessor p;
    std::atomic<bool> broken { true };
    ProcessorTestAccess::setProfileBytes (p, [&broken] (int i) {
        auto bytes = embeddedProfile (i);
        return i == 4 && broken.load() ? bytes.substr (0, bytes.size() / 2) : bytes;
    });
    p.prepareToPlay (48000.0, 128);

    select (p, "pedalAProfile", 4.0f);
    EXPECT_TRUE (p.waitForPendingModelLoads (5000));
    EXPECT_FALSE (p.arePedalAModelsLoaded());
    EXPECT_EQ (p.getActiveModel (0, 0), nullptr);
    EXPECT_EQ (p.getLoadedProfileA(), 4);
    EXPECT_TRUE (p.arePedalBModelsLoaded()) << "the other pedal is untouched";

    // The file is readable again; selecting the same profile once more loads it.
    broken.store (false);
    p.parameterChanged ("pedalAProfile", 4.0f);
    EXPECT_TRUE (p.waitForPendingModelLoads (5000));
    EXPECT_TRUE (p.arePedalAModelsLoaded());
    EXPECT_DOUBLE_EQ (activeLoudness (p, 0), declaredLoudness (4));
}

TEST (ProcessorLoading, StateRestoredWhileTheLoaderRunsInstallsTheRestoredProfiles)
{
    juce::MemoryBlock state;
    {
        VexholmAudioProcessor source;
        select (source, "pedalAProfile", 11.0f);
        select (source, "pedalBProfile", 17.0f);
        source.getStateInformation (state);
    }

    VexholmAudioProcessor p;
    LoadLatch latch;
    latch.index = 5;
    latch.attach (p);
    p.prepareToPlay (48000.0, 128);

    select (p, "pedalAProfile", 5.0f);
    ASSERT_TRUE (latch.waitUntilEntered()); // the loader is inside profile 5 now
    p.setStateInformation (state.getData(), (int) state.getSize());
    latch.released.store (true);
    ASSERT_TRUE (p.waitForPendingModelLoads (5000));

    // Not only the parameters: the models running in both pedals are the restored ones.
    EXPECT_EQ (p.getLoadedProfileA(), 11);
    EXPECT_EQ (p.getLoadedProfileB(), 17);
    EXPECT_DOUBLE_EQ (activeLoudness (p, 0), declaredLoudness (11));
    EXPECT_DOUBLE_EQ (activeLoudness (p, 1), declaredLoudness (17));
}
