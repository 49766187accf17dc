/*
 * Loads cabinet impulse responses from file bytes, from disk or from the built-in resources, and
 * levels user responses. readImpulseResponseFile reads the bytes at an absolute path after a size
 * check. decodeImpulseResponse turns bytes into an ImpulseResponse, rejecting bad rates, channel
 * counts, lengths, truncation, and non-finite or silent samples. builtInImpulseResponse finds a
 * named resource and decodes it the same way. levelImpulseResponse then scales a response by the
 * inverse of the mean band power that bandPowerGain measures, and each failure elsewhere is a
 * false return with a message.
 */
#include "ImpulseResponseFile.h"

#include "BinaryData.h"

#include <cmath>
#include <complex>

namespace quenmar_sound
{
namespace
{
// Host rates a file may declare (Hz): anything outside is a damaged or hostile header.
constexpr double minFileRate = 8000.0;
constexpr double maxFileRate = 768000.0;

// Levelling of user files, as the built-in set is levelled: the mean power gain over
// 200 Hz to 5 kHz (on a 50 Hz grid) is brought to 0 dB, by at most ±24 dB.
constexpr double levelLowHz = 200.0;
constexpr double levelHighHz = 5000.0;
constexpr double levelStepHz = 50.0;
constexpr double maxLevelGainDb = 24.0;

// Returns the mean of |H(f)|² over every channel and each frequency from 200 Hz to 5 kHz in 50 Hz
// steps. That is 97 frequencies per channel, so a stereo response averages 194 terms. The small
// tolerance keeps 5 kHz in despite rounding accumulated in hz.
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
                // Repeated multiplication lets the phasor's magnitude drift from 1; renormalising
                // every 1024 samples bounds that drift.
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

bool decodeImpulseResponse (const void* data, size_t size, ImpulseResponse& response, juce::String& error)
{
    try
    {
        if (data == nullptr || size == 0)
        {
            error = "The impulse response file is empty";
            return false;
        }
        juce::AudioFormatManager formats;
        // WAV is the default format. The stream does not copy data, which outlives the reader
        // because both are local to this call.
        formats.registerFormat (new juce::WavAudioFormat(), true);
        formats.registerFormat (new juce::AiffAudioFormat(), false);
        std::unique_ptr<juce::AudioFormatReader> reader (
            formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (data, size, false)));
        if (reader == nullptr)
        {
            error = "Not a readable WAV or AIFF file";
            return false;
        }
        const double rate = reader->sampleRate;
        if (! std::isfinite (rate) || rate < minFileRate || rate > maxFileRate)
        {
            error = "Unsupported sample rate in the impulse response file";
            return false;
        }
        if (reader->numChannels < 1 || reader->numChannels > 2)
        {
            error = "The impulse response has " + juce::String (reader->numChannels) + " channels; at most 2 are supported";
            return false;
        }
        const auto length = reader->lengthInSamples;
        if (length <= 0)
        {
            error = "The impulse response file holds no samples";
            return false;
        }
        if ((double) length > cabinet::maxSeconds * rate)
        {
            error = "The impulse response is longer than 10 seconds";
            return false;
        }
        // A header may promise more samples than the file holds: never size a buffer
        // beyond what the bytes can carry.
        const auto bytesPerFrame = (juce::int64) reader->numChannels * std::max (1, (int) reader->bitsPerSample / 8);
        if (length > (juce::int64) size / bytesPerFrame)
        {
            error = "The impulse response file is truncated";
            return false;
        }

        ImpulseResponse result;
        result.sampleRate = rate;
        result.samples.setSize ((int) reader->numChannels, (int) length);
        // The left channel is always read; the right one is read only for stereo files.
        if (! reader->read (&result.samples, 0, (int) length, 0, true, reader->numChannels > 1))
        {
            error = "The impulse response's samples are unreadable";
            return false;
        }
        float peak = 0.0f;
        for (int ch = 0; ch < result.samples.getNumChannels(); ++ch)
        {
            const float* x = result.samples.getReadPointer (ch);
            for (int i = 0; i < result.samples.getNumSamples(); ++i)
            {
                if (! std::isfinite (x[i]))
                {
                    error = "The impulse response contains samples that are not finite numbers";
                    return false;
                }
                peak = std::max (peak, std::abs (x[i]));
            }
        }
        // An all-zero response is refused.
        if (peak == 0.0f)
        {
            error = "The impulse response is silent";
            return false;
        }
        response = std::move (result);
        return true;
    }
    catch (...)
    {
        // Any exception from the format readers becomes a false return, which keeps the no-throw
        // contract.
        error = "The impulse response file could not be read";
        return false;
    }
}

bool readImpulseResponseFile (const juce::String& path, juce::MemoryBlock& bytes, bool& missing, juce::String& error)
{
    missing = false;
    const juce::File file (path);
    // Relative paths are reported as missing, the same as absent files.
    if (! juce::File::isAbsolutePath (path) || ! file.existsAsFile())
    {
        missing = true;
        error = "Impulse response file not found";
        return false;
    }
    // The size is checked before loading, so an oversized file is never read into memory.
    if (file.getSize() > cabinet::maxFileBytes)
    {
        error = "The impulse response file is too large";
        return false;
    }
    if (! file.loadFileAsData (bytes))
    {
        error = "The impulse response file could not be read";
        return false;
    }
    if (bytes.isEmpty())
    {
        error = "The impulse response file is empty";
        return false;
    }
    return true;
}

bool builtInImpulseResponse (int index, ImpulseResponse& response)
{
    const auto names = cabinet::builtInNames();
    if (index < 0 || index >= names.size())
        return false;
    // Resources are matched by their original file name, so index 1 looks for Wickmere.wav. The
    // decoding error text is dropped.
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
    // Zero, negative, NaN or infinite power leaves the response unchanged and returns 0 dB.
    if (! (power > 0.0) || ! std::isfinite (power))
        return 0.0;
    // Power 4 gives gainDb ≈ −6.02, a factor of about 0.5. Power 10⁻⁴ would need +40 dB and is
    // clamped to +24.
    const double gainDb = juce::jlimit (-maxLevelGainDb, maxLevelGainDb, -10.0 * std::log10 (power));
    response.samples.applyGain ((float) std::pow (10.0, gainDb / 20.0));
    return gainDb;
}

juce::String impulseResponseDisplayName (const juce::String& path)
{
    // The path is not validated; only its last component, without the extension, is returned.
    return juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
}
} // namespace quenmar_sound
