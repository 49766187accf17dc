#include "sources/CabinetResponses.h"

#include "BinaryData.h"

#include <cmath>
#include <complex>

namespace quenmar_sound
{
namespace
{
// Levelling of user files, as the built-in set is levelled: the mean power gain over
// 200 Hz to 5 kHz (on a 50 Hz grid) is brought to 0 dB, whatever the file's scale (a float
// file may hold integer-range samples, or values near the float limit).
constexpr double levelLowHz = 200.0;
constexpr double levelHighHz = 5000.0;
constexpr double levelStepHz = 50.0;
// Below this mean power gain the band is silence and rounding (a gain of 10^-12).
constexpr double minBandPower = 1.0e-24;
// A levelled response whose samples reach beyond this (+24 dB) puts nearly all its energy
// outside the band: levelled, it would play far louder than any cabinet.
constexpr double maxLevelledPeak = 16.0;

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

std::optional<double> levelImpulseResponse (ImpulseResponse& response, juce::String& error)
{
    const double power = bandPowerGain (response.samples, response.sampleRate);
    if (! std::isfinite (power) || power <= minBandPower)
    {
        error = "The impulse response passes nothing between 200 Hz and 5 kHz";
        return std::nullopt;
    }
    // In double throughout: the gain of a response near the float limit is tiny, and its
    // product with each sample must not pass through an overflowing float.
    const double gain = 1.0 / std::sqrt (power);
    double peak = 0.0;
    for (int ch = 0; ch < response.samples.getNumChannels(); ++ch)
        for (int i = 0; i < response.samples.getNumSamples(); ++i)
            peak = std::max (peak, std::abs ((double) response.samples.getSample (ch, i) * gain));
    if (! (peak <= maxLevelledPeak))
    {
        error = "The impulse response would peak above +24 dB once levelled (its energy lies outside 200 Hz to 5 kHz)";
        return std::nullopt;
    }
    for (int ch = 0; ch < response.samples.getNumChannels(); ++ch)
    {
        float* h = response.samples.getWritePointer (ch);
        for (int i = 0; i < response.samples.getNumSamples(); ++i)
            h[i] = (float) ((double) h[i] * gain);
    }
    return -10.0 * std::log10 (power);
}
} // namespace quenmar_sound
