/*
 * Turns an impulse response file's bytes into an ImpulseResponse through a chain of checks, reads
 * such a file with the cabinet's size cap, and derives its display name. Each failed check leaves
 * a whole sentence in `error` and returns false. Every header check runs before any sample buffer
 * is sized, and the decoded result reaches `response` only after all checks pass.
 */
#include "files/ImpulseResponseFile.h"

#include <cmath>

namespace quenmar_sound
{
namespace
{
// Host rates a file may declare (Hz): anything outside is a damaged or hostile header.
constexpr double minFileRate = 8000.0;
constexpr double maxFileRate = 768000.0;
} // namespace

// Checks go from cheapest to costliest: header facts, then the byte count, then reading, then
// every sample. The catch turns any exception, such as a failed allocation, into false with a
// reason.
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
        // WAV is registered as the default format, and createReaderFor tries each registered
        // format on the stream.
        formats.registerFormat (new juce::WavAudioFormat(), true);
        formats.registerFormat (new juce::AiffAudioFormat(), false);
        // The reader owns the memory stream, but the stream does not copy `data`, so `data` must
        // stay alive while the reader is used.
        std::unique_ptr<juce::AudioFormatReader> reader (
            formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (data, size, false)));
        if (reader == nullptr)
        {
            error = "Not a readable WAV or AIFF file";
            return false;
        }
        const double rate = reader->sampleRate;
        // A NaN rate fails isfinite. A rate of 44100 passes, while 1000 or 2000000 is refused.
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
        // Compared in double: at 48000 Hz the limit is 480000 frames, so a length of 480001 is
        // refused.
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
        // The int casts cannot overflow, since length is at most 10 s × 768000 Hz = 7680000
        // frames.
        result.samples.setSize ((int) reader->numChannels, (int) length);
        // The last two arguments read the reader's left channel, and its right channel only when
        // there are two.
        if (! reader->read (&result.samples, 0, (int) length, 0, true, reader->numChannels > 1))
        {
            error = "The impulse response's samples are unreadable";
            return false;
        }
        // Every sample is scanned: any NaN or infinity refuses the file, and the largest magnitude
        // tells an all-zero response from a real one.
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
        if (peak == 0.0f)
        {
            error = "The impulse response is silent";
            return false;
        }
        // The result is moved only after every check, so `response` keeps its old value on any
        // failure.
        response = std::move (result);
        return true;
    }
    catch (...)
    {
        error = "The impulse response file could not be read";
        return false;
    }
}

FileRead readImpulseResponseFile (const juce::String& path, juce::MemoryBlock& bytes)
{
    // A missing file gets its own sentence. Any other reason is a sentence ending such as "is a
    // pipe, not a file", which becomes "The impulse response file is a pipe, not a file".
    auto result = readRegularFile (path, cabinet::maxFileBytes, bytes);
    if (! result.ok())
        result.reason = result.outcome == FileRead::Outcome::missing ? juce::String ("Impulse response file not found")
                                                                     : "The impulse response file " + result.reason;
    return result;
}

juce::String impulseResponseDisplayName (const juce::String& path)
{
    // This is string work only: the path is not checked, so a file that has gone still has a name.
    return juce::File::createFileWithoutCheckingPath (path).getFileNameWithoutExtension();
}
} // namespace quenmar_sound
