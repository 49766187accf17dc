/*
 * Runs the background loader thread, plus the synchronous loads that prepareToPlay needs, in the
 * order prepare(), loadAllNow(), enable(). Each pass of run() drains the pending mask and takes
 * the generation, rate and block under the swap lock. It then builds each marked pedal and the
 * cabinet, and queues both pedals again while anything is unsettled. A load is stale when
 * disable() has bumped loadGeneration or when the pedal's request serial or profile index has
 * moved on; installIf rejects it. waitUntilIdle() polls the settled state and wakes on
 * loadsIdleEvent.
 */
#include "processor/ModelLoader.h"

#include "files/UserFileContents.h"
#include "files/UserModelState.h"

#include "chain/CabinetStage.h"
#include "processor/CabinetRequests.h"
#include "processor/ParameterLayout.h"
#include "processor/UserFileRequests.h"
#include "sources/PedalModelBuilder.h"
#include "sources/ProfileCatalogue.h"

#include <cmath>
#include <cxxabi.h>

namespace quenmar_sound
{
ModelLoader::ModelLoader (PedalModelSlots& s, UserFileRequests& u, CabinetRequests& c, CabinetStage& stage,
                          const std::atomic<float>& cabinetChoice, std::function<void()> changed)
    : juce::Thread ("Halvorn A2 model loader"), slots (s), userFiles (u), cabinetRequests (c), cabinet (stage),
      builtInCabinet (cabinetChoice), modelsChanged (std::move (changed))
{
}

ModelLoader::~ModelLoader()
{
    // Disabling first makes any load in flight fail its install check. notify() then cuts short
    // the thread's 50 ms wait so that it sees the exit flag.
    disable();
    signalThreadShouldExit();
    notify();
    stopThread (10000);
}

void ModelLoader::start()
{
    startThread (juce::Thread::Priority::normal);
}

void ModelLoader::disable() noexcept
{
    loaderEnabled.store (false);
    // Bumping the generation marks every load in flight as stale; the pending mask is dropped
    // because prepareToPlay loads the choices itself.
    loadGeneration.fetch_add (1);
    pendingLoads.store (0);
}

void ModelLoader::prepare (double sampleRate, int maxBlockSize)
{
    // Rate and block are written under the lock that run() reads them under, so no load pairs a
    // new generation with an old rate.
    const juce::ScopedLock lock (slots.swapLock());
    disable();
    loaderSampleRate = sampleRate;
    loaderBlockSize = maxBlockSize;
}

void ModelLoader::loadAllNow()
{
    for (int pedal = 0; pedal < 2; ++pedal)
        loadPedal (pedal, 0, loaderSampleRate, loaderBlockSize, true);
    buildCabinet();
}

void ModelLoader::enable (int profileA, int profileB)
{
    loaderEnabled.store (true);
    // Signals idle first. If anything is unsettled, the event is reset again so that waitUntilIdle
    // keeps waiting for the thread.
    loadsIdleEvent.signal();

    // A choice changed while the models were being built goes to the thread.
    setRequestedProfile (0, profileA);
    setRequestedProfile (1, profileB);
    // For example, a user file on Pedal B that has not loaded, with everything else settled, gives
    // a mask of 2.
    const uint32_t unsettled = (isPedalSettled (0) ? 0u : pedalABit) | (isPedalSettled (1) ? 0u : pedalBBit)
                             | (cabinetRequests.isSettled() ? 0u : cabinetBit);
    if (unsettled != 0)
    {
        loadsIdleEvent.reset();
        pendingLoads.fetch_or (unsettled);
        notify();
    }
}

ModelLoader::PedalModels ModelLoader::buildProfile (int profileIndex, double sampleRate, int maxBlockSize) const
{
    // An index outside the catalogue gives null models.
    if (profileIndex < 0 || profileIndex >= profileCatalogue::numProfiles)
        return {};

    try
    {
        const char* data = nullptr;
        int size = 0;
        std::string overridden;
        if (profileBytesOverride)
        {
            overridden = profileBytesOverride (profileIndex);
            data = overridden.data();
            size = (int) overridden.size();
        }
        else
        {
            const auto embedded = profileCatalogue::modelFile (profileIndex);
            data = embedded.data;
            size = embedded.size;
        }
        if (data == nullptr || size <= 0)
            return {};
        // The built-in profiles are levelled by their training, not here.
        return buildPedalModels (data, (size_t) size, sampleRate, maxBlockSize, false);
    }
    catch (const abi::__forced_unwind&)
    {
        throw; // the thread is being cancelled: never swallowed
    }
    catch (...)
    {
        return {};
    }
}

void ModelLoader::loadPedal (int pedal, unsigned generation, double sampleRate, int blockSize, bool synchronous)
{
    const auto p = index (pedal);
    const auto abandonWait = [this] { return threadShouldExit(); };

    // A failing user file falls back to what the pedal played before: the previous user
    // request, or the built-in profile. At most two tries of user files.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int serial = userFiles.requestedSerial (pedal);
        const int profileIndex = juce::jlimit (0, profileCatalogue::numProfiles - 1, requested[p].load());
        PedalModels pair;
        bool missing = false;
        juce::String error;
        // Serial 0 is the built-in profile. It always counts as built, even with null models, so
        // it ends the fallbacks. A failed user file is finished as failed; a synchronous load then
        // retries with whatever request it reads next, at most three times.
        const bool built = serial == 0 ? (pair = buildProfile (profileIndex, sampleRate, blockSize), true)
                                       : buildUserPedal (pedal, serial, sampleRate, blockSize, pair, missing, error);
        if (! built)
        {
            userFiles.finish (pedal, serial, false, false, error);
            // The thread gives up here. run() queues both pedals again while any is unsettled, so
            // the next pass takes whatever request follows the failure.
            if (! synchronous)
                return;
            continue;
        }

        bool installed = true;
        if (synchronous)
        {
            slots.install (pedal, std::move (pair), abandonWait);
        }
        else
        {
            const auto stillWanted = [&] {
                // A user load is still wanted while its serial is still requested. A built-in load
                // is still wanted while no user file is requested and the profile index is
                // unchanged.
                const bool wanted = serial != 0 ? userFiles.requestedSerial (pedal) == serial
                                                : userFiles.requestedSerial (pedal) == 0
                                                      && profileIndex == requested[p].load();
                return ! threadShouldExit() && loaderEnabled.load() && generation == loadGeneration.load() && wanted;
            };
            // The latency follows under the lock, so it never races a prepareToPlay that
            // changes the rate.
            installed = slots.installIf (pedal, pair, stillWanted, modelsChanged, abandonWait);
        }
        // A stale pair is destroyed here, on the loader thread.
        if (! installed)
            return;
        if (serial == 0)
            loaded[p].store (profileIndex); // also after a failed load: re-selecting it retries
        userFiles.setLoadedSerial (pedal, serial);
        // Only user requests have a finish to report; built-in profiles are tracked through loaded
        // instead.
        if (serial != 0)
            userFiles.finish (pedal, serial, true, missing, error);
        // The asynchronous path passes modelsChanged to installIf, which runs it there.
        if (synchronous)
            modelsChanged();
        return;
    }
    if (synchronous)
    {
        // Unreachable in practice (the built-in profile ends the fallbacks), but models
        // prepared for another rate must never stay.
        slots.install (pedal, {}, abandonWait);
        modelsChanged();
    }
}

bool ModelLoader::buildUserPedal (int pedal, int serial, double sampleRate, int blockSize, PedalModels& models,
                                  bool& missing, juce::String& error)
{
    UserModelFile file;
    // Fails when the request with this serial has already been replaced.
    if (! userFiles.fileOf (pedal, serial, file))
    {
        error = "Model file request was replaced";
        return false;
    }

    missing = false;
    try
    {
        const auto contents = fillContents (file, userModels::maxEmbeddedBytes, readUserModelFile, error);
        if (contents != ContentsOutcome::ready)
        {
            // A file that has gone (or, from a project, cannot be read) leaves the pedal dry
            // with its path kept; any other reason leaves the pedal as it was.
            models = {};
            // Reported as success with null models, so the pedal goes dry and keeps the path. The
            // error is cleared only for missing, so a kept file retains its reason.
            missing = contents == ContentsOutcome::missing || contents == ContentsOutcome::kept;
            if (contents == ContentsOutcome::missing)
                error = {};
            return missing;
        }
        models = buildPedalModels (static_cast<const char*> (file.bytes.getData()), file.bytes.getSize(), sampleRate,
                                   blockSize, true);
    }
    catch (const abi::__forced_unwind&)
    {
        throw; // the thread is being cancelled: never swallowed
    }
    catch (const std::exception& e)
    {
        models = {};
        error = juce::String::fromUTF8 (e.what());
        return false;
    }
    catch (...)
    {
        models = {};
        error = "Model file cannot be loaded";
        return false;
    }

    // The bytes read now are what a saved state embeds (their compressed copy is made once
    // the loader is idle: makeEmbeddedCopies).
    userFiles.keepContents (pedal, serial, std::move (file.bytes), std::move (file.copy));
    return true;
}

void ModelLoader::makeEmbeddedCopies()
{
    for (int pedal = 0; pedal < 2; ++pedal)
    {
        // Skips a pedal that needs no copy; stops once the thread is exiting.
        if (threadShouldExit() || ! userFiles.lacksEmbeddedCopy (pedal, userModels::maxEmbeddedBytes))
            continue;
        const int serial = userFiles.loadedSerial (pedal);
        UserModelFile file;
        if (serial == 0 || ! userFiles.fileOf (pedal, serial, file))
            continue;
        try
        {
            // Passes no bytes, only the new compressed copy.
            userFiles.keepContents (pedal, serial, {}, userModelState::makeCopy (file.bytes, userModels::maxEmbeddedBytes));
        }
        catch (const std::bad_alloc&)
        {
            // Without a copy, a save compresses the bytes itself.
        }
    }
    if (! threadShouldExit())
        cabinetRequests.makeEmbeddedCopy();
}

void ModelLoader::buildCabinet()
{
    // Converts the parameter's raw value at build time, so each build uses the latest built-in
    // choice.
    cabinetRequests.build (ParameterAtomics::choiceIndex (builtInCabinet.load()), cabinet);
}

bool ModelLoader::isPedalSettled (int pedal) const noexcept
{
    const int serial = userFiles.requestedSerial (pedal);
    if (serial != 0)
        return userFiles.loadedSerial (pedal) == serial;
    // A built-in profile is settled only when no user file is loaded and the loaded index equals
    // the requested one.
    return userFiles.loadedSerial (pedal) == 0 && requested[index (pedal)].load() == loaded[index (pedal)].load();
}

bool ModelLoader::allSettled() const noexcept
{
    return isPedalSettled (0) && isPedalSettled (1) && cabinetRequests.isSettled();
}

void ModelLoader::loadProfileNow (int pedal, int profileIndex, double sampleRate, int maxBlockSize)
{
    // Dropping any user request makes serial 0 current, so loadPedal builds this profile.
    setRequestedProfile (pedal, juce::jlimit (0, profileCatalogue::numProfiles - 1, profileIndex));
    userFiles.playBuiltIn (pedal);
    loadPedal (pedal, 0, sampleRate, maxBlockSize, true);
}

void ModelLoader::request (uint32_t mask)
{
    // Requests while disabled are dropped, because prepareToPlay loads the current choices and
    // enable() queues anything unsettled.
    if (! loaderEnabled.load())
        return;
    loadsIdleEvent.reset();
    pendingLoads.fetch_or (mask);
    notify();
}

void ModelLoader::record (uint32_t mask) noexcept
{
    // No notify() here, so the thread picks this up within its 50 ms wait.
    if (loaderEnabled.load())
        pendingLoads.fetch_or (mask);
}

void ModelLoader::run()
{
    while (! threadShouldExit())
    {
        // Marked busy before the mask is taken, so waitUntilIdle never sees an empty mask and an
        // idle thread while a load is under way.
        loaderBusy.store (true);
        const uint32_t pending = pendingLoads.exchange (0);

        if (pending == 0 || ! loaderEnabled.load())
        {
            // Requests seen while disabled are dropped: prepareToPlay loads the choices.
            loaderBusy.store (false);
            loadsIdleEvent.signal();
            // Compression runs only on passes with no loads, so it never delays a load.
            makeEmbeddedCopies();
            wait (50);
            continue;
        }

        unsigned generation = 0;
        double sampleRate = 0.0;
        int blockSize = 0;
        {
            const juce::ScopedLock lock (slots.swapLock());
            generation = loadGeneration.load();
            sampleRate = loaderSampleRate;
            blockSize = loaderBlockSize;
        }

        for (int pedal = 0; pedal < 2; ++pedal)
            if ((pending & (1u << pedal)) != 0)
                loadPedal (pedal, generation, sampleRate, blockSize, false);
        // The cabinet is also built when unsettled without its bit, for example after a request
        // that came in while the loader was disabled.
        if ((pending & cabinetBit) != 0 || ! cabinetRequests.isSettled())
            buildCabinet();

        if (allSettled())
        {
            loaderBusy.store (false);
            loadsIdleEvent.signal();
        }
        else
        {
            // Both pedal bits are set again whatever is unsettled, and the thread is woken so that
            // the loop runs again at once instead of after a wait.
            pendingLoads.fetch_or (pedalABit | pedalBBit);
            notify();
        }
    }
}

bool ModelLoader::waitUntilIdle (int timeoutMs)
{
    const double start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        if (! loaderBusy.load() && pendingLoads.load() == 0 && allSettled())
            return true;

        // A negative timeout counts as 0. For example, with a timeout of 100 ms and 90 ms elapsed,
        // the remaining time is 10 ms.
        const double remaining = (double) std::max (timeoutMs, 0) - (juce::Time::getMillisecondCounterHiRes() - start);
        if (remaining <= 0.0)
            return false;
        // Waits at most 20 ms per round, so a change that signals no event is still noticed. In
        // the example above it waits ceil (min (20, 10)) = 10 ms.
        loadsIdleEvent.wait ((int) std::ceil (std::min (20.0, remaining)));
    }
}
} // namespace quenmar_sound
