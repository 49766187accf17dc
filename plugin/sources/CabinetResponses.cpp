#include "sources/CabinetResponses.h"

#include "BinaryData.h"

#include <cmath>
#include <complex>

namespace quenmar_sound
{
namespace
{
// Levelling of user files, as the built-in set is levelled: the mean power gain over
// 200 Hz to 5 kHz (on a 50 Hz grid) is brought to 0 dB, by at most ±24 dB.
constexpr double levelLowHz = 200.0;
constexpr double levelHighHz = 5000.0;
constexpr double levelStepHz = 50.0;
constexpr double maxLevelGainDb = 24.0;

double bandPowerGain (const juce::AudioBuffer<float>& ir, double rate)
{
    double sum = 0.0;
    int count = 0;
    for (int ch = 0; ch < ir.getNumChannels(); ++ch)
    {
        const float* h = ir.getReadPointer (ch);
        for (double hz = levelLowHz; hz <= levelHighHz + 1.0e-9; hz += levelStepHz)
        {
            // The response at hz by a rotating phasor, renormalised every 1024 samples.
            const std::complex<double> step = std::polar (1.0, -2.0 * M_PI * hz / rate);
            std::complex<double> phasor = 1.0, response = 0.0;
            for (int i = 0; i < ir.getNumSamples(); ++i)
            {
                response += (double) h[i] * phasor;
                phasor *= step;
                if ((i & 1023) == 1023)
                    phasor /= std::abs (phasor);
            }
            sum += std::norm (response);
            ++count;
        }
    }
    return count > 0 ? sum / count : 0.0;
}
} // namespace

juce::StringArray cabinet::builtInNames()
{
    return { "Harrowdene", "Wickmere",    "Fernhollow", "Tallowcroft", "Gravelholt",
             "Mossbury",   "Bramblecote", "Larkspire",  "Pipwren" };
}

bool builtInImpulseResponse (int index, ImpulseResponse& response)
{
    const auto names = cabinet::builtInNames();
    if (index < 0 || index >= names.size())
        return false;
    const auto wanted = names[index] + ".wav";
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        if (juce::String (BinaryData::originalFilenames[i]) == wanted)
        {
            int size = 0;
            const char* data = BinaryData::getNamedResource (BinaryData::namedResourceList[i], size);
            juce::String error;
            return data != nullptr && size > 0 && decodeImpulseResponse (data, (size_t) size, response, error);
        }
    }
    return false;
}

double levelImpulseResponse (ImpulseResponse& response)
{
    const double power = bandPowerGain (response.samples, response.sampleRate);
    if (! (power > 0.0) || ! std::isfinite (power))
        return 0.0;
    const double gainDb = juce::jlimit (-maxLevelGainDb, maxLevelGainDb, -10.0 * std::log10 (power));
    response.samples.applyGain ((float) std::pow (10.0, gainDb / 20.0));
    return gainDb;
}
} // namespace quenmar_sound
