// User model files in the pedals: requests from the editor and saved states, building on the
// loader thread, and what the editor shows.
#include "PluginProcessor.h"

void VexholmAudioProcessor::requestUserFile (int pedal, quenmar_sound::UserModelFile file)
{
    const auto p = (size_t) (pedal == 0 ? 0 : 1);
    const int serial = userSerialCounter.fetch_add (1) + 1;
    {
        const juce::ScopedLock lock (userSlotLock);
        userSlots[p].candidate = { serial, std::move (file), false };
    }
    pedalActions[p].fetch_add (1);
    requestedUserSerial[p].store (serial);
    requestProfileLoad (p == 0 ? 1 : 2);
}

void VexholmAudioProcessor::loadUserModelFile (int pedal, const juce::String& path)
{
    requestUserFile (pedal, { path, {} });
}

void VexholmAudioProcessor::useBuiltInProfile (int pedal)
{
    const auto p = (size_t) (pedal == 0 ? 0 : 1);
    pedalActions[p].fetch_add (1);
    requestedUserSerial[p].store (0);
    if (! isPedalSettled ((int) p))
        requestProfileLoad (p == 0 ? 1 : 2);
}

VexholmAudioProcessor::PedalDisplay VexholmAudioProcessor::getPedalDisplay (int pedal) const
{
    const auto p = (size_t) (pedal == 0 ? 0 : 1);
    const int serial = requestedUserSerial[p].load();
    PedalDisplay display;
    const juce::ScopedLock lock (userSlotLock);
    const auto& slot = userSlots[p];
    if (serial != 0)
    {
        const auto& request = slot.current.serial == serial ? slot.current : slot.candidate;
        display.userFile = true;
        display.path = request.file.path;
        display.name = quenmar_sound::userModelDisplayName (request.file.path);
        display.missing = slot.current.serial == serial && slot.current.missing;
    }
    if (slot.errorAction == pedalActions[p].load())
        display.error = slot.error;
    return display;
}

bool VexholmAudioProcessor::buildUserPedal (int pedal, int serial, double sampleRate, int blockSize,
                                            PedalModels& models, bool& missing, juce::String& error)
{
    const auto p = (size_t) pedal;
    quenmar_sound::UserModelFile file;
    {
        const juce::ScopedLock lock (userSlotLock);
        const auto& slot = userSlots[p];
        const auto* request = slot.candidate.serial == serial ? &slot.candidate
                            : slot.current.serial == serial   ? &slot.current
                                                              : nullptr;
        if (request == nullptr)
        {
            error = "Model file request was replaced";
            return false;
        }
        file = request->file;
    }

    missing = false;
    try
    {
        if (file.bytes.getSize() == 0)
        {
            if (! quenmar_sound::readUserModelFile (file.path, file.bytes, missing, error))
            {
                // A file that has gone leaves the pedal dry with its path kept; any other
                // reason leaves the pedal as it was.
                models = {};
                return missing;
            }
        }
        models = quenmar_sound::buildPedalModels (static_cast<const char*> (file.bytes.getData()), file.bytes.getSize(),
                                                  sampleRate, blockSize, true);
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

    // The bytes read now are what a saved state embeds.
    const juce::ScopedLock lock (userSlotLock);
    auto& slot = userSlots[p];
    if (slot.candidate.serial == serial && slot.candidate.file.bytes.getSize() == 0)
        slot.candidate.file.bytes = std::move (file.bytes);
    return true;
}

void VexholmAudioProcessor::finishUserRequest (int pedal, int serial, bool installed, bool missing,
                                               const juce::String& error)
{
    const auto p = (size_t) pedal;
    const juce::ScopedLock lock (userSlotLock);
    auto& slot = userSlots[p];
    if (installed)
    {
        if (slot.candidate.serial == serial)
        {
            slot.current = std::move (slot.candidate);
            slot.candidate = {};
        }
        if (slot.current.serial == serial)
            slot.current.missing = missing;
        return;
    }

    slot.error = error;
    slot.errorAction = pedalActions[p].load();
    if (slot.candidate.serial == serial)
        slot.candidate = {};
    // The pedal plays on what it had; the request falls back to that unless a newer one came.
    // Should what it had fail itself (rebuilt for a new rate), the built-in profile follows.
    const int loaded = loadedUserSerial[p].load();
    int expected = serial;
    requestedUserSerial[p].compare_exchange_strong (expected, loaded == serial ? 0 : loaded);
}
