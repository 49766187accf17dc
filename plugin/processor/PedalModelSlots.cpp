#include "processor/PedalModelSlots.h"

namespace quenmar_sound
{
ResamplingNAM* PedalModelSlots::active (int pedal, int channel) const noexcept
{
    if (channel < 0 || channel > 1)
        return nullptr;
    return activePointers[index (pedal)][(size_t) channel].load();
}

bool PedalModelSlots::areLoaded (int pedal) const noexcept
{
    return active (pedal, 0) != nullptr && active (pedal, 1) != nullptr;
}

void PedalModelSlots::install (int pedal, PedalModels newModels, const std::function<bool()>& abandonWait)
{
    PedalModels retired;
    uint64_t blockAtSwap = 0;
    {
        const juce::ScopedLock lock (modelSwapLock);
        blockAtSwap = swapLocked (pedal, newModels, retired);
    }
    retireAfterGracePeriod (retired, blockAtSwap, abandonWait);
}

bool PedalModelSlots::installIf (int pedal, PedalModels& newModels, const std::function<bool()>& stillWanted,
                                 const std::function<void()>& afterSwap, const std::function<bool()>& abandonWait)
{
    PedalModels retired;
    uint64_t blockAtSwap = 0;
    {
        // The check and the swap share one hold of the lock, so whatever makes a pair stale
        // under this lock (a prepareToPlay that disables loading) can never be overwritten
        // by an older pair.
        const juce::ScopedLock lock (modelSwapLock);
        if (! stillWanted())
            return false;
        blockAtSwap = swapLocked (pedal, newModels, retired);
        afterSwap();
    }
    retireAfterGracePeriod (retired, blockAtSwap, abandonWait);
    return true;
}

uint64_t PedalModelSlots::swapLocked (int pedal, PedalModels& newModels, PedalModels& retired) noexcept
{
    const auto p = index (pedal);
    installCounts[p].fetch_add (1);
    for (size_t c = 0; c < 2; ++c)
    {
        activePointers[p][c].store (newModels[c].get());
        retired[c] = std::move (models[p][c]);
        models[p][c] = std::move (newModels[c]);
    }
    return audioBlockCounter.load();
}

void PedalModelSlots::retireAfterGracePeriod (PedalModels& retired, uint64_t blockAtSwap,
                                              const std::function<bool()>& abandonWait)
{
    // A block that may still hold an old pointer has ended once none is in flight or one
    // has finished since the swap.
    while (audioCallbacksInFlight.load() != 0 && audioBlockCounter.load() == blockAtSwap && ! abandonWait())
        juce::Thread::sleep (1);

    retired[1].reset();
    retired[0].reset();
}
} // namespace quenmar_sound
