#pragma once

#include "processor/PedalModelSlots.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quenmar_sound
{
class CabinetRequests;
class CabinetStage;
class UserFileRequests;

/** The background loader ("Halvorn A2 model loader"): builds what each pedal is asked to
    play (a built-in profile or a user's file) and the cabinet's response off the audio
    thread, and hands models over through the pedal slots. prepareToPlay disables it, loads
    synchronously for the new rate and enables it again; while enabled, requests are a mask
    (1 = Pedal A, 2 = Pedal B, 4 = the cabinet) the thread picks up at least every 50 ms. A
    load is installed only while it is still wanted: the same generation (bumped whenever
    pending loads become stale) and the same request.

    Threads: lifecycle calls from the host's audio thread (prepareToPlay, releaseResources)
    and the message thread (construction, destruction, state); record() from any thread;
    run() on its own thread. */
class ModelLoader : private juce::Thread
{
public:
    using PedalModels = PedalModelSlots::PedalModels;
    /** Request mask bits. */
    static constexpr uint32_t pedalABit = 1, pedalBBit = 2, cabinetBit = 4, everything = 7;

    /** `modelsChanged` runs after every install (under the swap lock while the loader is
        enabled); `builtInCabinet` is the cabinet choice parameter's raw value. */
    ModelLoader (PedalModelSlots& slots, UserFileRequests& userFiles, CabinetRequests& cabinetRequests,
                 CabinetStage& cabinet, const std::atomic<float>& builtInCabinet, std::function<void()> modelsChanged);
    /** Stops the thread (waiting at most 10 s); pending loads become stale. */
    ~ModelLoader() override;

    /** Starts the thread; it idles until enabled. */
    void start();

    /** Pending loads become stale and nothing new starts. */
    void disable() noexcept;
    bool isEnabled() const noexcept { return loaderEnabled.load(); }
    /** Disables loading and takes the rate and largest block for every later load; under
        the swap lock, so a loader that is installing finishes first and one that starts
        later sees the new generation and the new rate together. */
    void prepare (double sampleRate, int maxBlockSize);
    /** Loads both pedals and builds the cabinet now, at the prepared rate (loader disabled:
        prepareToPlay). */
    void loadAllNow();
    /** Enables loading with the profile choices as they are now, and queues whatever is not
        settled. */
    void enable (int profileA, int profileB);

    /** The built-in profile a pedal is asked to play / plays (-1 before any). */
    int requestedProfile (int pedal) const noexcept { return requested[index (pedal)].load(); }
    int loadedProfile (int pedal) const noexcept { return loaded[index (pedal)].load(); }
    void setRequestedProfile (int pedal, int profileIndex) noexcept { requested[index (pedal)].store (profileIndex); }

    /** Queues loads and wakes the thread, while enabled. Takes the thread's mutex: never on
        the audio thread. */
    void request (uint32_t mask);
    /** Marks loads for the thread's next look, while enabled; atomics only, any thread. */
    void record (uint32_t mask) noexcept;
    /** Waits until every request is installed (or has failed); false after timeoutMs. */
    bool waitUntilIdle (int timeoutMs);

    /** True once what a pedal is asked to play is what it plays. */
    bool isPedalSettled (int pedal) const noexcept;

    /** Synchronous load and install of built-in profile `profileIndex` in a pedal. */
    void loadProfileNow (int pedal, int profileIndex, double sampleRate, int maxBlockSize);
    /** One ready-to-run model per channel for catalogue entry `profileIndex`; null models
        on any failure. Never throws. */
    PedalModels buildProfile (int profileIndex, double sampleRate, int maxBlockSize) const;

    /** Test seam: when set (before any load), supplies a catalogue entry's file bytes in
        place of the embedded resource. Read on the loader thread; never changed after. */
    std::function<std::string (int profileIndex)> profileBytesOverride;

private:
    static size_t index (int pedal) noexcept { return pedal == 0 ? 0 : 1; }

    void run() override;
    /** The work for one pedal: builds what it is asked to play and installs it;
        `synchronous` installs unconditionally (loader disabled). */
    void loadPedal (int pedal, unsigned generation, double sampleRate, int blockSize, bool synchronous);
    /** Builds a pedal's user file for request `serial`; false (models null) when the file
        fails, with the reason in `error`; `missing` when only a path is known and the file
        is gone (models null, success). Keeps the bytes it read with the request. */
    bool buildUserPedal (int pedal, int serial, double sampleRate, int blockSize, PedalModels& models,
                         bool& missing, juce::String& error);
    void buildCabinet();
    /** Compresses, once, the bytes of the files that play into the copies a saved state
        embeds, so that saving compresses nothing. When idle. */
    void makeEmbeddedCopies();
    bool allSettled() const noexcept;

    PedalModelSlots& slots;
    UserFileRequests& userFiles;
    CabinetRequests& cabinetRequests;
    CabinetStage& cabinet;
    const std::atomic<float>& builtInCabinet;
    std::function<void()> modelsChanged;

    std::atomic<bool> loaderEnabled { false };
    double loaderSampleRate = 44100.0; // under the swap lock
    int loaderBlockSize = 512;         // under the swap lock
    std::atomic<uint32_t> loadGeneration { 0 };
    std::atomic<uint32_t> pendingLoads { 0 };
    std::atomic<bool> loaderBusy { false };
    std::array<std::atomic<int>, 2> requested { -1, -1 };
    std::array<std::atomic<int>, 2> loaded { -1, -1 };
    juce::WaitableEvent loadsIdleEvent { false }; // auto-reset
};
} // namespace quenmar_sound
