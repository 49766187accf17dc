#pragma once

#include "files/UserModelFile.h"
#include "processor/SourceDisplay.h"

#include <array>
#include <atomic>
#include <functional>

namespace quenmar_sound
{
/** The user model files the two pedals are asked to play, and play. A request is a serial
    number, counted up from 1; 0 means the pedal's built-in profile. Each pedal has the
    request being loaded (candidate) and the one installed (current), the error of its last
    failed file and a count of the player's actions, which clears that error.

    Threads: requests come from the message thread; the loader reads them and reports the
    outcome; chooseBuiltIn() may run on any thread (a host's automation arrives on its
    audio thread) and touches atomics only. */
class UserFileRequests
{
public:
    /** Starts a request for `file` in a pedal (0 = A, 1 = B) and returns its serial.
        Message thread. */
    int request (int pedal, UserModelFile file);

    /** Asks for the built-in profile again (an action of the player). Atomics only. */
    void chooseBuiltIn (int pedal) noexcept;
    /** Asks for the built-in profile without counting an action (prepareToPlay's loads). */
    void playBuiltIn (int pedal) noexcept { requested[index (pedal)].store (0); }

    /** The request a pedal is asked to play (0: the built-in profile). */
    int requestedSerial (int pedal) const noexcept { return requested[index (pedal)].load(); }
    /** The request a pedal plays (0: the built-in profile). */
    int loadedSerial (int pedal) const noexcept { return loaded[index (pedal)].load(); }
    void setLoadedSerial (int pedal, int serial) noexcept { loaded[index (pedal)].store (serial); }

    /** The file of request `serial`, candidate or current; false when it has been replaced. */
    bool fileOf (int pedal, int serial, UserModelFile& file) const;

    /** Keeps the bytes read for request `serial` and their embedded copy, each where the
        request has none yet, so that a saved state embeds them. */
    void keepContents (int pedal, int serial, juce::MemoryBlock bytes, EmbeddedCopy copy);

    /** True when the file a pedal plays has bytes small enough to embed but no copy yet. */
    bool lacksEmbeddedCopy (int pedal, size_t maxEmbeddedBytes) const;

    /** Records the outcome of request `serial`: installed (the file now plays, or is
        `missing` and the pedal is dry; `error` then says why when the file is there but
        unreadable) or failed with `error`. A failed request falls back
        to what the pedal played, unless a newer request came meanwhile. Loader thread. */
    void finish (int pedal, int serial, bool installed, bool missing, const juce::String& error);

    /** What the editor shows for a pedal. */
    SourceDisplay display (int pedal) const;

    /** Calls `use` with the file the pedal is asked to play, if it is a user file (also one
        still loading or one that has gone), under the requests' lock. */
    void withRequestedFile (int pedal, const std::function<void (const UserModelFile&)>& use) const;

private:
    static size_t index (int pedal) noexcept { return pedal == 0 ? 0 : 1; }

    struct Request
    {
        int serial = 0;
        UserModelFile file;
        bool missing = false; // current only: the file is gone and the pedal is dry
    };
    struct Slot
    {
        Request candidate, current;
        juce::String error;
        int errorAction = -1; // the pedal action the error belongs to
    };
    std::array<Slot, 2> slots;                // guarded by lock
    juce::CriticalSection lock;               // message and loader threads, never the audio thread
    std::array<std::atomic<int>, 2> requested {};
    std::array<std::atomic<int>, 2> loaded {};
    std::array<std::atomic<int>, 2> actions {}; // any thread; clears an error
    std::atomic<int> serialCounter { 0 };
};
} // namespace quenmar_sound
