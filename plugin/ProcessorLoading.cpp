// The profile catalogue, per-profile loading, the synchronous loads of prepareToPlay and
// the background loader with its lock-free hand-over to the audio thread.
#include "PluginProcessor.h"

#include "BinaryData.h"
#include "ProfileDescription.h"

#include <nam/dsp.h>
#include <nam/get_dsp.h>

#include <nlohmann/json.hpp>

#include <cmath>

namespace
{
// Resource file of each catalogue entry: its display name + ".nam".
juce::String profileResourceFile (int index)
{
    return VexholmAudioProcessor::getProfileNames()[index] + ".nam";
}

} // namespace

juce::StringArray VexholmAudioProcessor::getProfileNames()
{
    return { "Brinefall",  "Cinderhelm", "Corvane",     "Driftholm",  "Duskmere",
             "Emberline",  "Fenwarden",  "Gallowmere",  "Hollowpine", "Ironmarsh",
             "Kestrelmoor", "Lanternfell", "Nettlecairn", "Oakenrift", "Quarrystone",
             "Sablecrest", "Thistlegard", "Umberhall",  "Vesperlock", "Yarrowdeep" };
}

std::unique_ptr<ResamplingNAM> VexholmAudioProcessor::loadProfileByIndex (int index, double sampleRate,
                                                                          int maxBlockSize) const
{
    if (index < 0 || index >= numProfiles)
        return nullptr;

    try
    {
        const auto wanted = profileResourceFile (index);
        const char* data = nullptr;
        int size = 0;
        std::string overridden;
        if (profileBytesOverride)
        {
            overridden = profileBytesOverride (index);
            data = overridden.data();
            size = (int) overridden.size();
        }
        else
        {
            for (int i = 0; i < std::min (BinaryData::namedResourceListSize, 36); ++i)
            {
                if (juce::String (BinaryData::originalFilenames[i]) == wanted)
                {
                    data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
                    break;
                }
            }
        }
        if (data == nullptr || size <= 0)
            return nullptr;

        const auto root = nlohmann::json::parse (data, data + size, nullptr, true, false);
        const auto description = quenmar_sound::chooseProfileModelDescription (root);
        if (quenmar_sound::isEmptyModelDescription (description))
            return nullptr;

        nam::DspLoadOptions options;
        options.prewarm_on_reset = false;
        auto model = nam::get_dsp (description, options);
        if (model == nullptr)
            return nullptr;

        if (auto* slimmable = dynamic_cast<nam::SlimmableModel*> (model.get()))
            slimmable->SetSlimmableSize (0.0);
        model->SetPrewarmOnReset (false);

        auto wrapper = std::make_unique<ResamplingNAM> (std::move (model), sampleRate);

        // The inner model always runs at 48 kHz, whatever rate its file declares, sized for
        // the host block converted to the model rate; then its history is settled.
        wrapper->Reset (sampleRate, maxBlockSize);
        wrapper->prewarm();
        return wrapper;
    }
    catch (...)
    {
        return nullptr;
    }
}

VexholmAudioProcessor::PedalModels VexholmAudioProcessor::loadProfileForChannels (int index, double sampleRate,
                                                                                  int maxBlockSize) const
{
    PedalModels pair;
    pair[0] = loadProfileByIndex (index, sampleRate, maxBlockSize);
    pair[1] = loadProfileByIndex (index, sampleRate, maxBlockSize);
    return pair;
}

void VexholmAudioProcessor::loadPedalAProfile (int index, double sampleRate, int maxBlockSize)
{
    index = juce::jlimit (0, numProfiles - 1, index);
    installProfileModels (pedalAModels, pedalAActive, loadProfileForChannels (index, sampleRate, maxBlockSize));
    loadedProfileA.store (index); // also after a failed load: re-selecting it retries
    updateLatency();
}

void VexholmAudioProcessor::loadPedalBProfile (int index, double sampleRate, int maxBlockSize)
{
    index = juce::jlimit (0, numProfiles - 1, index);
    installProfileModels (pedalBModels, pedalBActive, loadProfileForChannels (index, sampleRate, maxBlockSize));
    loadedProfileB.store (index);
    updateLatency();
}

void VexholmAudioProcessor::installProfileModels (PedalModels& models, PedalPointers& activePointers,
                                                  PedalModels newModels)
{
    PedalModels retired;
    uint64_t blockAtSwap = 0;
    {
        const juce::ScopedLock lock (modelSwapLock);
        blockAtSwap = swapModelsLocked (models, activePointers, newModels, retired);
    }
    retireAfterGracePeriod (retired, blockAtSwap);
}

bool VexholmAudioProcessor::installProfileModelsIfCurrent (PedalModels& models, PedalPointers& activePointers,
                                                           PedalModels& newModels, unsigned generation, int index,
                                                           const std::atomic<int>& requested)
{
    PedalModels retired;
    uint64_t blockAtSwap = 0;
    {
        // The staleness check and the swap share one hold of the lock, so a prepareToPlay
        // that disables the loader can never be overwritten by an older load.
        const juce::ScopedLock lock (modelSwapLock);
        if (threadShouldExit() || ! loaderEnabled.load() || generation != loadGeneration.load()
            || index != requested.load())
            return false;
        blockAtSwap = swapModelsLocked (models, activePointers, newModels, retired);
        // Reports the same value prepareToPlay did; under the lock so it never races a
        // prepareToPlay that changes the rate.
        updateLatency();
    }
    retireAfterGracePeriod (retired, blockAtSwap);
    return true;
}

uint64_t VexholmAudioProcessor::swapModelsLocked (PedalModels& models, PedalPointers& activePointers,
                                                  PedalModels& newModels, PedalModels& retired) noexcept
{
    modelInstallCount[&models == &pedalAModels ? 0 : 1].fetch_add (1);
    for (size_t c = 0; c < 2; ++c)
    {
        activePointers[c].store (newModels[c].get());
        retired[c] = std::move (models[c]);
        models[c] = std::move (newModels[c]);
    }
    return audioBlockCounter.load();
}

void VexholmAudioProcessor::retireAfterGracePeriod (PedalModels& retired, uint64_t blockAtSwap)
{
    // A block that may still hold an old pointer has ended once none is in flight or one
    // has finished since the swap.
    while (audioCallbacksInFlight.load() != 0 && audioBlockCounter.load() == blockAtSwap && ! threadShouldExit())
        juce::Thread::sleep (1);

    retired[1].reset();
    retired[0].reset();
}

void VexholmAudioProcessor::updateLatency()
{
    // With the loader disabled the audio thread is stopped and the dry paths may be reset.
    if (! loaderEnabled.load())
        for (auto& path : dryPaths)
            path.reset();

    // The two pedals are in series, each reporting the nearest whole sample of its true
    // delay: exactly what a bypassed pedal delays by, within half a sample of a running one.
    setLatencySamples (2 * islandResponse.latencySamples());
}

void VexholmAudioProcessor::requestProfileLoad (int mask)
{
    if (! loaderEnabled.load())
        return;
    loadsIdleEvent.reset();
    pendingLoads.fetch_or ((uint32_t) mask);
    notify();
}

void VexholmAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // A VST3 host's automation arrives here on its audio thread, inside process(): only
    // atomics, no wake-up (waking takes the loader's mutex). The loader looks for requests
    // at least every 50 ms.
    const int index = choiceIndex (newValue);

    if (parameterID == "pedalAProfile")
    {
        requestedProfileA.store (index);
        if (index == loadedProfileA.load() && arePedalAModelsLoaded())
            return;
        recordProfileRequest (1);
    }
    else if (parameterID == "pedalBProfile")
    {
        requestedProfileB.store (index);
        if (index == loadedProfileB.load() && arePedalBModelsLoaded())
            return;
        recordProfileRequest (2);
    }
}

void VexholmAudioProcessor::recordProfileRequest (int mask) noexcept
{
    if (loaderEnabled.load())
        pendingLoads.fetch_or ((uint32_t) mask);
}

void VexholmAudioProcessor::run()
{
    while (! threadShouldExit())
    {
        loaderBusy.store (true);
        const uint32_t pending = pendingLoads.exchange (0);

        if (pending == 0 || ! loaderEnabled.load())
        {
            // Requests seen while disabled are dropped: prepareToPlay loads the choices.
            loaderBusy.store (false);
            loadsIdleEvent.signal();
            wait (50);
            continue;
        }

        unsigned generation = 0;
        double sampleRate = 0.0;
        int blockSize = 0;
        {
            const juce::ScopedLock lock (modelSwapLock);
            generation = loadGeneration.load();
            sampleRate = loaderSampleRate;
            blockSize = loaderBlockSize;
        }

        struct Pedal
        {
            uint32_t bit;
            PedalModels& models;
            PedalPointers& active;
            std::atomic<int>& requested;
            std::atomic<int>& loaded;
        };
        Pedal pedals[] = { { 1u, pedalAModels, pedalAActive, requestedProfileA, loadedProfileA },
                           { 2u, pedalBModels, pedalBActive, requestedProfileB, loadedProfileB } };

        for (auto& pedal : pedals)
        {
            if ((pending & pedal.bit) == 0)
                continue;
            const int index = juce::jlimit (0, numProfiles - 1, pedal.requested.load());
            auto pair = loadProfileForChannels (index, sampleRate, blockSize);
            if (installProfileModelsIfCurrent (pedal.models, pedal.active, pair, generation, index, pedal.requested))
                pedal.loaded.store (index);
            // A stale pair is destroyed here, on the loader thread.
        }

        if (requestedProfileA.load() == loadedProfileA.load() && requestedProfileB.load() == loadedProfileB.load())
        {
            loaderBusy.store (false);
            loadsIdleEvent.signal();
        }
        else
        {
            pendingLoads.fetch_or (3u);
            notify();
        }
    }
}

bool VexholmAudioProcessor::waitForPendingModelLoads (int timeoutMs)
{
    const double start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        if (! loaderBusy.load() && pendingLoads.load() == 0 && requestedProfileA.load() == loadedProfileA.load()
            && requestedProfileB.load() == loadedProfileB.load())
            return true;

        const double remaining = (double) std::max (timeoutMs, 0) - (juce::Time::getMillisecondCounterHiRes() - start);
        if (remaining <= 0.0)
            return false;
        loadsIdleEvent.wait ((int) std::ceil (std::min (20.0, remaining)));
    }
}

bool VexholmAudioProcessor::arePedalAModelsLoaded() const noexcept
{
    return pedalAActive[0].load() != nullptr && pedalAActive[1].load() != nullptr;
}

bool VexholmAudioProcessor::arePedalBModelsLoaded() const noexcept
{
    return pedalBActive[0].load() != nullptr && pedalBActive[1].load() != nullptr;
}

ResamplingNAM* VexholmAudioProcessor::getActiveModel (int pedal, int channel) const noexcept
{
    if (channel < 0 || channel > 1)
        return nullptr;
    return (pedal == 0 ? pedalAActive : pedalBActive)[(size_t) channel].load();
}
