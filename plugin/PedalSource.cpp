/*
 * Reads a user's model file into memory, refusing missing, non-regular or oversized files, and
 * turns such bytes into one ready-to-run model per channel of a pedal. readUserModelFile reports
 * why a file fails through its `missing` flag and `error` text, and leaves `bytes` empty on any
 * failure. buildPedalModels parses the JSON, builds a model for each channel, checks its shape and
 * rate, and wraps it for the host rate. It then levels the model's output to the built-ins with
 * levellingGain.
 */
#include "PedalSource.h"
#include "ProfileDescription.h"

#include <nam/dsp.h>
#include <nam/get_dsp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace quenmar_sound
{
juce::String userModelDisplayName (const juce::String& path)
{
    return juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
}

bool readUserModelFile (const juce::String& path, juce::MemoryBlock& bytes, bool& missing, juce::String& error)
{
    missing = false;
    bytes.reset();
    // A relative path is handled like a missing file, so it sets `missing` rather than failing on
    // a read.
    const auto file = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    if (file == juce::File() || ! file.exists())
    {
        missing = true;
        error = "Model file not found: " + path;
        return false;
    }
    // Only regular files: a device or a pipe named in a damaged state could be read forever.
    std::error_code ec;
    // The error_code overload throws nothing; a failed check also ends here, with `missing` left
    // false.
    if (! std::filesystem::is_regular_file (file.getFullPathName().toStdString(), ec))
    {
        error = "Model file is not a regular file: " + path;
        return false;
    }
    const auto size = file.getSize();
    // The size is checked before any read: a 200 MiB file is refused without reading one byte.
    if (size > userModels::maxFileBytes)
    {
        error = "Model file: size " + juce::String (size) + " bytes exceeds the limit of "
              + juce::String (userModels::maxFileBytes);
        return false;
    }
    juce::FileInputStream in (file);
    // A short read, for example from a file that shrank after getSize, counts as a failure, and
    // the block is emptied so a caller never sees partial contents.
    if (! in.openedOk() || in.readIntoMemoryBlock (bytes, (juce::pointer_sized_int) size) != (size_t) size)
    {
        bytes.reset();
        error = "Model file cannot be read: " + path;
        return false;
    }
    return true;
}

double levellingGain (double loudnessDb) noexcept
{
    // Non-finite loudness gives unity gain, so the model's level is not changed.
    if (! std::isfinite (loudnessDb))
        return 1.0;
    // Example: a loudness of -28.45 dB gives -16.45 - (-28.45) = 12 dB, a gain of about 3.98. A
    // loudness of -50 dB gives 33.55 dB, which is clamped to 24 dB, a gain of about 15.85.
    const double db = std::clamp (userModels::levelTargetLoudnessDb - loudnessDb, -userModels::maxLevelGainDb,
                                  userModels::maxLevelGainDb);
    return std::pow (10.0, db / 20.0);
}

std::array<std::unique_ptr<ResamplingNAM>, 2> buildPedalModels (const char* data, size_t size, double hostRate,
                                                                int maxBlock, bool levelToBuiltIns)
{
    if (data == nullptr || size == 0)
        throw std::runtime_error ("Model file is empty");

    // Exceptions are on and comments are not allowed, so malformed JSON throws a parse error,
    // which the caller receives as a std::exception.
    const auto root = nlohmann::json::parse (data, data + size, nullptr, true, false);
    const auto description = chooseProfileModelDescription (root);
    if (isEmptyModelDescription (description))
        throw std::runtime_error ("Model file describes no model");

    std::array<std::unique_ptr<ResamplingNAM>, 2> pair;
    // Each channel gets its own separately built model, so left and right keep separate state.
    for (auto& channel : pair)
    {
        nam::DspLoadOptions options;
        // Prewarming is left to the explicit prewarm() below, which runs after Reset has applied
        // the final rate and block size.
        options.prewarm_on_reset = false;
        auto model = nam::get_dsp (description, options);
        if (model == nullptr)
            throw std::runtime_error ("Model file describes no model");

        if (model->NumInputChannels() != 1 || model->NumOutputChannels() != 1)
            throw std::runtime_error ("Model file: a pedal plays mono-in, mono-out models; this one has "
                                      + std::to_string (model->NumInputChannels()) + " input and "
                                      + std::to_string (model->NumOutputChannels()) + " output channels");

        // A file without a rate (or with a meaningless one) runs at the built-ins' rate.
        double modelRate = model->GetExpectedSampleRate();
        // The negated comparison also catches NaN, along with zero and negative rates.
        if (! (modelRate > 0.0))
            modelRate = FixedRateNamIsland::defaultModelRate;
        // Example: a file that declares 4000 Hz is refused, while one at 8000 Hz passes.
        if (modelRate < userModels::minModelRateHz)
            throw std::runtime_error ("Model file: sample rate " + juce::String (modelRate).toStdString()
                                      + " Hz is below the minimum of "
                                      + std::to_string ((int) userModels::minModelRateHz) + " Hz");

        if (auto* slimmable = dynamic_cast<nam::SlimmableModel*> (model.get()))
            slimmable->SetSlimmableSize (0.0);
        model->SetPrewarmOnReset (false);
        // Unity gain applies unless levelling is asked for and the file's metadata carries a
        // loudness.
        const double gain = levelToBuiltIns && model->HasLoudness() ? levellingGain (model->GetLoudness()) : 1.0;

        // If any step throws, the partly filled pair is destroyed with the stack, so the caller
        // gets both channels or an exception.
        channel = std::make_unique<ResamplingNAM> (std::move (model), hostRate, modelRate);
        channel->Reset (hostRate, maxBlock);
        channel->prewarm();
        channel->setLevelGain (gain);
    }
    return pair;
}
} // namespace quenmar_sound
