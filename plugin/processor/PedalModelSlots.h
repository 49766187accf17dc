#pragma once

#include "island/ResamplingNAM.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace quenmar_sound
{
/** The models each pedal plays, one per channel, and their lock-free hand-over to the audio
    thread. The audio thread reads the active pointers inside a block bracketed by
    beginBlock()/endBlock(); a swap publishes new pointers under the swap lock, and the old
    models are freed only after a grace period: no block in flight, or one block finished
    since the swap. Until then the audio thread keeps playing them. */
class PedalModelSlots
{
public:
    using PedalModels = std::array<std::unique_ptr<ResamplingNAM>, 2>;

    /** Audio thread: a block that reads the active models starts / has ended. */
    void beginBlock() noexcept { audioCallbacksInFlight.fetch_add (1); }
    void endBlock() noexcept
    {
        audioBlockCounter.fetch_add (1);
        audioCallbacksInFlight.fetch_sub (1);
    }

    /** The model the audio thread runs for a pedal (0 = A, 1 = B) and channel (0, 1). */
    ResamplingNAM* active (int pedal, int channel) const noexcept;
    /** Both channels of a pedal have a model. */
    bool areLoaded (int pedal) const noexcept;
    /** Model pairs installed into a pedal so far, failed loads (null pairs) included. */
    int installCount (int pedal) const noexcept { return installCounts[index (pedal)].load(); }
    /** The left model a pedal owns, or null; under swapLock() or while nothing installs. */
    const ResamplingNAM* installed (int pedal) const noexcept { return models[index (pedal)][0].get(); }

    /** Installs a pair (null models included) and waits out the grace period before the old
        pair is freed here. `abandonWait` ends the wait early (the loader is stopping). Not
        on the audio thread while it processes. */
    void install (int pedal, PedalModels newModels, const std::function<bool()>& abandonWait);

    /** The same, but only when `stillWanted` holds under the swap lock; `afterSwap` then
        runs under the same hold. A pair not installed stays in `newModels`. */
    bool installIf (int pedal, PedalModels& newModels, const std::function<bool()>& stillWanted,
                    const std::function<void()>& afterSwap, const std::function<bool()>& abandonWait);

    /** Guards installation, and whatever a loader must see change together with it. */
    juce::CriticalSection& swapLock() noexcept { return modelSwapLock; }

private:
    static size_t index (int pedal) noexcept { return pedal == 0 ? 0 : 1; }
    uint64_t swapLocked (int pedal, PedalModels& newModels, PedalModels& retired) noexcept;
    void retireAfterGracePeriod (PedalModels& retired, uint64_t blockAtSwap, const std::function<bool()>& abandonWait);

    std::array<PedalModels, 2> models;
    std::array<std::array<std::atomic<ResamplingNAM*>, 2>, 2> activePointers {};
    std::array<std::atomic<int>, 2> installCounts {};
    std::atomic<int> audioCallbacksInFlight { 0 };
    std::atomic<uint64_t> audioBlockCounter { 0 };
    juce::CriticalSection modelSwapLock;
};
} // namespace quenmar_sound
