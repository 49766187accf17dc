// The profile catalogue, per-profile loading, the synchronous loads of prepareToPlay and
// the background loader with its lock-free hand-over to the audio thread.
#include "PluginProcessor.h"

#include "BinaryData.h"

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

VexholmAudioProcessor::PedalModels VexholmAudioProcessor::loadProfileForChannels (int index, double sampleRate,
                                                                                  int maxBlockSize) const
{
    if (index < 0 || index >= numProfiles)
        return {};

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
            return {};
        // The built-in profiles are levelled by their training, not here.
        return quenmar_sound::buildPedalModels (data, (size_t) size, sampleRate, maxBlockSize, false);
    }
    catch (...)
    {
        return {};
    }
}

void VexholmAudioProcessor::loadPedal (int pedal, unsigned generation, double sampleRate, int blockSize,
                                       bool synchronous)
{
    auto& requestedIndex = pedal == 0 ? requestedProfileA : requestedProfileB;
    auto& loadedIndex = pedal == 0 ? loadedProfileA : loadedProfileB;
    auto& models = pedal == 0 ? pedalAModels : pedalBModels;
    auto& active = pedal == 0 ? pedalAActive : pedalBActive;

    // A failing user file falls back to what the pedal played before: the previous user
    // request, or the built-in profile. At most two tries of user files.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int serial = requestedUserSerial[(size_t) pedal].load();
        const int index = juce::jlimit (0, numProfiles - 1, requestedIndex.load());
        PedalModels pair;
        bool missing = false;
        juce::String error;
        const bool built = serial == 0 ? (pair = loadProfileForChannels (index, sampleRate, blockSize), true)
                                       : buildUserPedal (pedal, serial, sampleRate, blockSize, pair, missing, error);
        if (! built)
        {
            finishUserRequest (pedal, serial, false, false, error);
            if (! synchronous)
                return;
            continue;
        }

        bool installed = true;
        if (synchronous)
            installProfileModels (models, active, std::move (pair));
        else
            installed = installProfileModelsIfCurrent (pedal, pair, generation, index, serial);
        // A stale pair is destroyed here, on the loader thread.
        if (! installed)
            return;
        if (serial == 0)
            loadedIndex.store (index); // also after a failed load: re-selecting it retries
        loadedUserSerial[(size_t) pedal].store (serial);
        if (serial != 0)
            finishUserRequest (pedal, serial, true, missing, {});
        if (synchronous)
            updateLatency();
        return;
    }
    if (synchronous)
    {
        // Unreachable in practice (the built-in profile ends the fallbacks), but models
        // prepared for another rate must never stay.
        installProfileModels (models, active, {});
        updateLatency();
    }
}

bool VexholmAudioProcessor::isPedalSettled (int pedal) const noexcept
{
    const int serial = requestedUserSerial[(size_t) pedal].load();
    if (serial != 0)
        return loadedUserSerial[(size_t) pedal].load() == serial;
    const auto& requested = pedal == 0 ? requestedProfileA : requestedProfileB;
    const auto& loaded = pedal == 0 ? loadedProfileA : loadedProfileB;
    return loadedUserSerial[(size_t) pedal].load() == 0 && requested.load() == loaded.load();
}

void VexholmAudioProcessor::loadPedalAProfile (int index, double sampleRate, int maxBlockSize)
{
    requestedProfileA.store (juce::jlimit (0, numProfiles - 1, index));
    requestedUserSerial[0].store (0);
    loadPedal (0, 0, sampleRate, maxBlockSize, true);
}

void VexholmAudioProcessor::loadPedalBProfile (int index, double sampleRate, int maxBlockSize)
{
    requestedProfileB.store (juce::jlimit (0, numProfiles - 1, index));
    requestedUserSerial[1].store (0);
    loadPedal (1, 0, sampleRate, maxBlockSize, true);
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

bool VexholmAudioProcessor::installProfileModelsIfCurrent (int pedal, PedalModels& newModels, unsigned generation,
                                                           int index, int userSerial)
{
    auto& models = pedal == 0 ? pedalAModels : pedalBModels;
    auto& activePointers = pedal == 0 ? pedalAActive : pedalBActive;
    const auto& requested = pedal == 0 ? requestedProfileA : requestedProfileB;
    PedalModels retired;
    uint64_t blockAtSwap = 0;
    {
        // The staleness check and the swap share one hold of the lock, so a prepareToPlay
        // that disables the loader can never be overwritten by an older load.
        const juce::ScopedLock lock (modelSwapLock);
        const bool wanted = userSerial != 0 ? requestedUserSerial[(size_t) pedal].load() == userSerial
                                            : requestedUserSerial[(size_t) pedal].load() == 0 && index == requested.load();
        if (threadShouldExit() || ! loaderEnabled.load() || generation != loadGeneration.load() || ! wanted)
            return false;
        blockAtSwap = swapModelsLocked (models, activePointers, newModels, retired);
        // Under the lock so it never races a prepareToPlay that changes the rate.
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

    // The two pedals are in series, each reporting the nearest whole sample of its own
    // model's true delay (a pedal without a model that of a 48 kHz one): exactly what a
    // bypassed pedal delays by, within half a sample of a running one.
    int total = 0;
    for (const auto* models : { &pedalAModels, &pedalBModels })
        total += ((*models)[0] != nullptr ? (*models)[0]->getDryResponse() : islandResponse).latencySamples();
    setLatencySamples (total);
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
    // Choosing a built-in profile sets a pedal's user file aside.
    if (parameterID == "cabChoice")
    {
        // Choosing a built-in cabinet sets a user IR file aside.
        cabinetUserWanted.store (false);
        cabinetActions.fetch_add (1);
        cabinetRequest.fetch_add (1);
        recordProfileRequest (4);
        return;
    }

    const int index = choiceIndex (newValue);
    const int pedal = parameterID == "pedalAProfile" ? 0 : parameterID == "pedalBProfile" ? 1 : -1;
    if (pedal < 0)
        return;

    (pedal == 0 ? requestedProfileA : requestedProfileB).store (index);
    requestedUserSerial[(size_t) pedal].store (0);
    pedalActions[(size_t) pedal].fetch_add (1);
    if (isPedalSettled (pedal) && (pedal == 0 ? arePedalAModelsLoaded() : arePedalBModelsLoaded()))
        return;
    recordProfileRequest (pedal == 0 ? 1 : 2);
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

        for (int pedal = 0; pedal < 2; ++pedal)
            if ((pending & (1u << pedal)) != 0)
                loadPedal (pedal, generation, sampleRate, blockSize, false);
        if ((pending & 4u) != 0 || ! isCabinetSettled())
            buildCabinet();

        if (isPedalSettled (0) && isPedalSettled (1) && isCabinetSettled())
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
        if (! loaderBusy.load() && pendingLoads.load() == 0 && isPedalSettled (0) && isPedalSettled (1)
            && isCabinetSettled())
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
