/*
 * Turns a model file's bytes into two independent host-rate models for a pedal's channels. It also
 * works out the output gain that brings a file's stated loudness to the built-ins' level. Every
 * refusal is a thrown exception.
 */
#include "sources/PedalModelBuilder.h"

#include "files/UserModelFile.h"
#include "island/FixedRateNamIsland.h"
#include "sources/ProfileDescription.h"

#include <nam/dsp.h>
#include <nam/get_dsp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quenmar_sound
{
double levellingGain (double loudnessDb) noexcept
{
    if (! std::isfinite (loudnessDb))
        return 1.0;
    // Example: a loudness of -22 dB gives -16.45 + 22 = 5.55 dB, a gain of about 1.89; -50 dB
    // would ask for 33.55 dB and is clamped to 24 dB.
    const double db = std::clamp (userModels::levelTargetLoudnessDb - loudnessDb, -userModels::maxLevelGainDb,
                                  userModels::maxLevelGainDb);
    return std::pow (10.0, db / 20.0);
}

std::array<std::unique_ptr<ResamplingNAM>, 2> buildPedalModels (const char* data, size_t size, double hostRate,
                                                                int maxBlock, bool levelToBuiltIns)
{
    if (data == nullptr || size == 0)
        throw std::runtime_error ("Model file is empty");

    // Exceptions are allowed and comments are not, so malformed JSON throws with the library's own
    // message.
    const auto root = nlohmann::json::parse (data, data + size, nullptr, true, false);
    const auto description = chooseProfileModelDescription (root);
    if (isEmptyModelDescription (description))
        throw std::runtime_error ("Model file describes no model");

    std::array<std::unique_ptr<ResamplingNAM>, 2> pair;
    // Each channel builds its own model from the same description, so the two never share one
    // instance.
    for (auto& channel : pair)
    {
        nam::DspLoadOptions options;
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
        // Written negated so that NaN, as well as zero or a negative rate, takes the default.
        if (! (modelRate > 0.0))
            modelRate = FixedRateNamIsland::defaultModelRate;
        if (modelRate < userModels::minModelRateHz)
            throw std::runtime_error ("Model file: sample rate " + juce::String (modelRate).toStdString()
                                      + " Hz is below the minimum of "
                                      + std::to_string ((int) userModels::minModelRateHz) + " Hz");

        if (auto* slimmable = dynamic_cast<nam::SlimmableModel*> (model.get()))
            slimmable->SetSlimmableSize (0.0);
        // Pre-warming on reset is off; the wrapper is pre-warmed once below, after it is sized for
        // the host rate and block.
        model->SetPrewarmOnReset (false);
        const double gain = levelToBuiltIns && model->HasLoudness() ? levellingGain (model->GetLoudness()) : 1.0;

        channel = std::make_unique<ResamplingNAM> (std::move (model), hostRate, modelRate, maxBlock);
        channel->prewarm();
        // Set after pre-warming. A model without loudness metadata keeps unity gain, and so does
        // every model when levelToBuiltIns is false.
        channel->setLevelGain (gain);
    }
    return pair;
}
} // namespace quenmar_sound
