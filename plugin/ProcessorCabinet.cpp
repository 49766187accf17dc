// The cabinet stage's source: the built-in choice or a user's IR file, requested from the
// editor, the host's parameter and saved states, built on the loader thread.
#include "PluginProcessor.h"

// Hands a user file, or nullopt for the built-in choice, to the loader thread; the candidate waits
// beside the current source until buildCabinet settles it.
void VexholmAudioProcessor::requestCabinet (std::optional<quenmar_sound::UserModelFile> file)
{
    {
        const juce::ScopedLock lock (userSlotLock);
        cabinetSlot.candidate = std::move (file);
        cabinetUserWanted.store (cabinetSlot.candidate.has_value());
    }
    // cabinetActions ties each error to the action that caused it; cabinetRequest is the count
    // that buildCabinet copies into cabinetBuilt once it has built.
    cabinetActions.fetch_add (1);
    cabinetRequest.fetch_add (1);
    // Mask bit 4 asks the loader for the cabinet.
    requestProfileLoad (4);
}

void VexholmAudioProcessor::loadCabinetFile (const juce::String& path)
{
    // Empty bytes make buildCabinet read the file from its path.
    requestCabinet (quenmar_sound::UserModelFile { path, {} });
}

void VexholmAudioProcessor::useBuiltInCabinet()
{
    requestCabinet (std::nullopt);
}

VexholmAudioProcessor::CabinetDisplay VexholmAudioProcessor::getCabinetDisplay() const
{
    CabinetDisplay display;
    const juce::ScopedLock lock (userSlotLock);
    // While a user request is unsettled the editor shows the candidate; otherwise it shows the
    // source in play.
    const auto& shown = cabinetUserWanted.load() && ! isCabinetSettled() ? cabinetSlot.candidate : cabinetSlot.current;
    if (shown.has_value())
    {
        display.userFile = true;
        display.path = shown->path;
        display.name = quenmar_sound::impulseResponseDisplayName (shown->path);
        // Only the current source can be marked missing, since a candidate has not been read yet.
        display.missing = &shown == &cabinetSlot.current && cabinetMissing.load();
    }
    // An error is shown only until another action: any later request or choice steps
    // cabinetActions past errorAction.
    if (cabinetSlot.errorAction == cabinetActions.load())
        display.error = cabinetSlot.error;
    return display;
}

void VexholmAudioProcessor::buildCabinet()
{
    // Read before building, so a request counted after this point leaves cabinetBuilt behind it.
    const int request = cabinetRequest.load();
    const bool wantUser = cabinetUserWanted.load();
    std::optional<quenmar_sound::UserModelFile> file;
    if (wantUser)
    {
        const juce::ScopedLock lock (userSlotLock);
        // A pending candidate wins; with none, the current file is built again.
        file = cabinetSlot.candidate.has_value() ? cabinetSlot.candidate : cabinetSlot.current;
    }

    quenmar_sound::ImpulseResponse response;
    bool built = false, missing = false;
    juce::String error;
    try
    {
        if (file.has_value())
        {
            // Bytes already held are decoded without reading the file; a failed read sets missing
            // or error.
            if (file->bytes.isEmpty())
                quenmar_sound::readImpulseResponseFile (file->path, file->bytes, missing, error);
            if (! file->bytes.isEmpty()
                && quenmar_sound::decodeImpulseResponse (file->bytes.getData(), file->bytes.getSize(), response, error))
            {
                quenmar_sound::levelImpulseResponse (response);
                built = true;
            }
        }
        else
        {
            built = quenmar_sound::builtInImpulseResponse (choiceIndex (raw.cabChoice->load()), response);
            if (! built)
                error = "The built-in cabinet could not be read";
        }
    }
    catch (...)
    {
        built = false;
        error = "Out of memory while reading the impulse response";
    }

    if (built)
        cabinet.offer (std::move (response));

    {
        const juce::ScopedLock lock (userSlotLock);
        if (built || missing)
        {
            // A file that has gone leaves the stage dry with its path kept; any other
            // failure leaves the stage as it was.
            cabinetSlot.current = file;
            cabinetMissing.store (missing);
            // The candidate is cleared only when it is the file just handled; a newer candidate
            // with another path stays for the next pass.
            if (file.has_value() && cabinetSlot.candidate.has_value() && cabinetSlot.candidate->path == file->path)
                cabinetSlot.candidate.reset();
        }
        else
        {
            // A failed candidate is dropped, and wanting a user file falls back to whether one is
            // already in play.
            cabinetSlot.candidate.reset();
            cabinetUserWanted.store (cabinetSlot.current.has_value());
        }
        if (! built)
        {
            cabinetSlot.error = error;
            cabinetSlot.errorAction = cabinetActions.load();
        }
    }
    // A request that came in meanwhile stays unsettled: the loader builds again.
    cabinetBuilt.store (request);
}
