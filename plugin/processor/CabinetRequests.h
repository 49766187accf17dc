#pragma once

#include "files/UserModelFile.h"
#include "processor/SourceDisplay.h"

#include <atomic>
#include <functional>
#include <optional>

namespace quenmar_sound
{
class CabinetStage;

/** What the cabinet stage is asked to play: its built-in choice or a user's IR file. The
    user file asked for (candidate) and the one playing (current, when the stage plays a
    user file) are kept under a lock; requests count up from any thread, and the loader
    builds the latest and records it as built.

    Threads: requests from the message thread, chooseBuiltIn() from any thread (atomics
    only), build() on the loader thread (or prepareToPlay while the loader is disabled),
    isMissing() on the audio thread. */
class CabinetRequests
{
public:
    /** Asks for a user file, or for the built-in choice when `file` is empty. */
    void request (std::optional<UserModelFile> file);

    /** The built-in choice changed (an action of the player): a user file is set aside.
        Atomics only. */
    void chooseBuiltIn() noexcept;

    /** True once the latest request has been built (or has failed). */
    bool isSettled() const noexcept { return built.load() == requestCount.load(); }

    /** The user file is gone: the stage passes its input. Any thread. */
    bool isMissing() const noexcept { return missing.load(); }

    /** Reads and checks what the stage is asked to play (built-in cabinet `builtInIndex`
        unless a user file is wanted), levels it and offers it to `stage`. A file that has
        gone leaves the stage dry with its path kept; any other failure leaves the stage as
        it was and records the reason. */
    void build (int builtInIndex, CabinetStage& stage);

    /** Compresses, once, the playing file's bytes into the copy a saved state embeds.
        Loader thread, when idle. */
    void makeEmbeddedCopy();

    /** What the editor shows for the cabinet. */
    SourceDisplay display() const;

    /** Calls `use` with the user IR file the stage is asked to play, if any (also one still
        loading or one that has gone), under the requests' lock. */
    void withRequestedFile (const std::function<void (const UserModelFile&)>& use) const;

private:
    std::optional<UserModelFile> candidate, current; // guarded by lock
    juce::String error;                              // guarded by lock
    int errorAction = -1;                            // guarded by lock
    juce::CriticalSection lock;                      // message and loader threads

    std::atomic<int> requestCount { 0 }, built { 0 };
    std::atomic<bool> userWanted { false };
    std::atomic<bool> missing { false };
    std::atomic<int> actions { 0 };
};
} // namespace quenmar_sound
