/*
 * Keeps track of which cabinet response is wanted and which one plays. request() and
 * chooseBuiltIn() raise the counters from other threads. build() on the loader reads the latest
 * wish, decodes and levels it, offers it to the stage, and then stores the request count it read
 * first as built. candidate, current and error change only under the lock. userWanted, missing and
 * the counters are atomics, so isSettled() and isMissing() take no lock. Each recorded error is
 * tagged with the action count, so any newer action hides it.
 */
#include "processor/CabinetRequests.h"

#include "chain/CabinetStage.h"
#include "files/UserFileContents.h"
#include "files/UserModelState.h"
#include "sources/CabinetResponses.h"

#include <cxxabi.h>

namespace quenmar_sound
{
void CabinetRequests::request (std::optional<UserModelFile> file)
{
    {
        const juce::ScopedLock scoped (lock);
        candidate = std::move (file);
        userWanted.store (candidate.has_value());
    }
    // actions gates whether an error is shown; requestCount is compared with built to tell whether
    // the request has settled.
    actions.fetch_add (1);
    requestCount.fetch_add (1);
}

void CabinetRequests::chooseBuiltIn() noexcept
{
    userWanted.store (false);
    actions.fetch_add (1);
    requestCount.fetch_add (1);
}

SourceDisplay CabinetRequests::display() const
{
    SourceDisplay shown;
    const juce::ScopedLock scoped (lock);
    // While a user file is wanted and its request is still unbuilt, the editor shows the
    // candidate; otherwise it shows what plays. Only the playing file can be marked missing.
    const auto& file = userWanted.load() && ! isSettled() ? candidate : current;
    if (file.has_value())
    {
        shown.userFile = true;
        shown.path = file->path;
        shown.name = impulseResponseDisplayName (file->path);
        shown.missing = &file == &current && missing.load();
    }
    // An error shows only until the next request or built-in choice.
    if (errorAction == actions.load())
        shown.error = error;
    return shown;
}

void CabinetRequests::withRequestedFile (const std::function<void (const UserModelFile&)>& use) const
{
    const juce::ScopedLock scoped (lock);
    const auto& file = userWanted.load() && candidate.has_value() ? candidate : current;
    if (userWanted.load() && file.has_value())
        use (*file);
}

void CabinetRequests::build (int builtInIndex, CabinetStage& stage)
{
    // Read before the file is taken. If a request arrives during the build, built then lags
    // requestCount and the loader builds again.
    const int requestNow = requestCount.load();
    const bool wantUser = userWanted.load();
    std::optional<UserModelFile> file;
    if (wantUser)
    {
        const juce::ScopedLock scoped (lock);
        // A pending candidate wins. Once a build settles, the candidate is reset and the playing
        // file is used.
        file = candidate.has_value() ? candidate : current;
    }

    ImpulseResponse response;
    bool ready = false, gone = false;
    juce::String reason;
    try
    {
        if (file.has_value())
        {
            const auto contents = fillContents (*file, cabinet::maxEmbeddedBytes, readImpulseResponseFile, reason);
            // A file that cannot be read from a project (kept) is treated as gone, the same as a
            // missing one.
            gone = contents == ContentsOutcome::missing || contents == ContentsOutcome::kept;
            ready = contents == ContentsOutcome::ready
                 && decodeImpulseResponse (file->bytes.getData(), file->bytes.getSize(), response, reason)
                 && levelImpulseResponse (response, reason).has_value();
        }
        else
        {
            ready = builtInImpulseResponse (builtInIndex, response);
            if (! ready)
                reason = "The built-in cabinet could not be read";
        }
    }
    catch (const abi::__forced_unwind&)
    {
        throw; // the thread is being cancelled: never swallowed
    }
    catch (...)
    {
        ready = false;
        reason = "Out of memory while reading the impulse response";
    }

    if (ready)
        stage.offer (std::move (response));

    {
        const juce::ScopedLock scoped (lock);
        if (ready || gone)
        {
            // A file that has gone leaves the stage dry with its path kept; any other
            // failure leaves the stage as it was.
            current = file;
            missing.store (gone);
            // The candidate is cleared only if it is the file just built; a newer one with another
            // path stays pending.
            if (file.has_value() && candidate.has_value() && candidate->path == file->path)
                candidate.reset();
        }
        else
        {
            // On failure the candidate is dropped, and a user file stays wanted only if one still
            // plays. A failed first user file therefore returns to the built-in choice.
            candidate.reset();
            userWanted.store (current.has_value());
        }
        if (! ready)
        {
            error = reason;
            errorAction = actions.load();
        }
    }
    // A request that came in meanwhile stays unsettled: the loader builds again.
    built.store (requestNow);
}

void CabinetRequests::makeEmbeddedCopy()
{
    UserModelFile file;
    {
        const juce::ScopedLock scoped (lock);
        // Nothing is done when no file plays, a copy already exists, there are no bytes, or the
        // bytes exceed the embedding limit.
        if (! current.has_value() || ! current->copy.isEmpty() || current->bytes.getSize() == 0
            || current->bytes.getSize() > cabinet::maxEmbeddedBytes)
            return;
        file = *current;
    }
    try
    {
        auto copy = userModelState::makeCopy (file.bytes, cabinet::maxEmbeddedBytes);
        const juce::ScopedLock scoped (lock);
        // Compression ran without the lock, so the copy is stored only if the same bytes still
        // play with no copy yet; otherwise it is dropped.
        if (current.has_value() && current->copy.isEmpty()
            && current->bytes.matches (file.bytes.getData(), file.bytes.getSize()))
            current->copy = std::move (copy);
    }
    catch (const std::bad_alloc&)
    {
        // Without a copy, a save compresses the bytes itself.
    }
}
} // namespace quenmar_sound
