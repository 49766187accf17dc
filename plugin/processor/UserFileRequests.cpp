/*
 * Holds, for each pedal, a candidate request and a current request under one lock. Atomics carry
 * the requested serial, the loaded serial and a count of the player's actions, so other threads
 * can read them without the lock. request() fills the candidate and publishes its serial; the
 * loader fetches the file with fileOf(), may add its bytes with keepContents(), then reports to
 * finish(), which promotes the candidate or falls the request back. An error shows only until the
 * player's next action.
 */
#include "processor/UserFileRequests.h"

namespace quenmar_sound
{
int UserFileRequests::request (int pedal, UserModelFile file)
{
    const auto p = index (pedal);
    // fetch_add returns the old count, so serials start at 1 and never take 0, which stands for
    // the built-in profile.
    const int serial = serialCounter.fetch_add (1) + 1;
    {
        const juce::ScopedLock scoped (lock);
        // Overwrites any candidate still loading; fileOf() then returns false for that older
        // serial.
        slots[p].candidate = { serial, std::move (file), false };
    }
    actions[p].fetch_add (1);
    // Published after the slot is filled, so a reader that sees this serial finds its file under
    // the lock.
    requested[p].store (serial);
    return serial;
}

void UserFileRequests::chooseBuiltIn (int pedal) noexcept
{
    const auto p = index (pedal);
    actions[p].fetch_add (1);
    requested[p].store (0);
}

bool UserFileRequests::fileOf (int pedal, int serial, UserModelFile& file) const
{
    const juce::ScopedLock scoped (lock);
    const auto& slot = slots[index (pedal)];
    const auto* request = slot.candidate.serial == serial ? &slot.candidate
                        : slot.current.serial == serial   ? &slot.current
                                                          : nullptr;
    if (request == nullptr)
        return false;
    file = request->file;
    return true;
}

void UserFileRequests::keepContents (int pedal, int serial, juce::MemoryBlock bytes, EmbeddedCopy copy)
{
    const juce::ScopedLock scoped (lock);
    auto& slot = slots[index (pedal)];
    // Only a request still holding this serial takes the bytes, and fields it already has are
    // kept; a serial found in neither slot drops them.
    for (auto* request : { &slot.candidate, &slot.current })
    {
        if (request->serial != serial)
            continue;
        if (request->file.bytes.getSize() == 0 && bytes.getSize() > 0)
            request->file.bytes = std::move (bytes);
        if (request->file.copy.isEmpty() && ! copy.isEmpty())
            request->file.copy = std::move (copy);
        return;
    }
}

bool UserFileRequests::lacksEmbeddedCopy (int pedal, size_t maxEmbeddedBytes) const
{
    const juce::ScopedLock scoped (lock);
    const auto& current = slots[index (pedal)].current;
    const auto size = current.file.bytes.getSize();
    return current.serial != 0 && size > 0 && size <= maxEmbeddedBytes && current.file.copy.isEmpty();
}

void UserFileRequests::finish (int pedal, int serial, bool installed, bool missing, const juce::String& error)
{
    const auto p = index (pedal);
    const juce::ScopedLock scoped (lock);
    auto& slot = slots[p];
    if (installed)
    {
        if (slot.candidate.serial == serial)
        {
            slot.current = std::move (slot.candidate);
            slot.candidate = {};
        }
        if (slot.current.serial == serial)
            slot.current.missing = missing;
        if (missing && error.isNotEmpty())
        {
            slot.error = error;
            // Stamps the error with the current action count; display() shows it until the next
            // request or chooseBuiltIn() changes that count.
            slot.errorAction = actions[p].load();
        }
        return;
    }

    slot.error = error;
    slot.errorAction = actions[p].load();
    if (slot.candidate.serial == serial)
        slot.candidate = {};
    // The pedal plays on what it had; the request falls back to that unless a newer one came.
    // Should what it had fail itself (rebuilt for a new rate), the built-in profile follows.
    const int playing = loaded[p].load();
    int expected = serial;
    // Swaps only while the request is still this serial, so a newer request made meanwhile wins.
    // Example: with 3 loaded and request 5 failing, requested goes from 5 to 3; had 3 itself
    // failed while loaded, it goes to 0.
    requested[p].compare_exchange_strong (expected, playing == serial ? 0 : playing);
}

SourceDisplay UserFileRequests::display (int pedal) const
{
    const auto p = index (pedal);
    const int serial = requested[p].load();
    SourceDisplay shown;
    const juce::ScopedLock scoped (lock);
    const auto& slot = slots[p];
    if (serial != 0)
    {
        const auto& request = slot.current.serial == serial ? slot.current : slot.candidate;
        shown.userFile = true;
        shown.path = request.file.path;
        shown.name = userModelDisplayName (request.file.path);
        shown.missing = slot.current.serial == serial && slot.current.missing;
    }
    if (slot.errorAction == actions[p].load())
        shown.error = slot.error;
    return shown;
}

void UserFileRequests::withRequestedFile (int pedal, const std::function<void (const UserModelFile&)>& use) const
{
    const int serial = requested[index (pedal)].load();
    if (serial == 0)
        return;
    const juce::ScopedLock scoped (lock);
    const auto& slot = slots[index (pedal)];
    const auto* request = slot.current.serial == serial ? &slot.current
                        : slot.candidate.serial == serial ? &slot.candidate
                                                          : nullptr;
    if (request != nullptr)
        use (request->file);
}
} // namespace quenmar_sound
