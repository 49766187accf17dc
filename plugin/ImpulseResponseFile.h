#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// Cabinet impulse responses: the built-in set and users' WAV and AIFF files, read and checked
// on any thread but the audio thread. Shared by the plug-in and the command line.
namespace quenmar_sound
{
namespace cabinet
{
/** The built-in cabinets in the order of the "cabChoice" parameter. Each is the resource
    file of the same name + ".wav", 48 kHz mono. */
juce::StringArray builtInNames();

/** Longest impulse response a file may hold (seconds). */
inline constexpr double maxSeconds = 10.0;

/** Files above this size are refused before they are read (bytes): ten seconds of stereo
    64-bit samples at 384 kHz, with room for the header. */
inline constexpr juce::int64 maxFileBytes = juce::int64 { 64 } << 20;

/** A saved state embeds a user IR file's bytes up to this size (bytes, uncompressed); a
    larger file is saved by its path alone. */
inline constexpr size_t maxEmbeddedBytes = size_t { 16 } << 20;
} // namespace cabinet

/** An impulse response ready for the stage: one or two channels at its own rate. */
struct ImpulseResponse
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
};

/** Reads a WAV or AIFF file's bytes as an impulse response. False, with the reason in
    `error`, for unreadable headers and other formats, no samples, more than two channels,
    more than cabinet::maxSeconds, or a sample that is not finite. Never throws. */
bool decodeImpulseResponse (const void* data, size_t size, ImpulseResponse& response, juce::String& error);

/** Reads the file at `path` (size-checked first) into `bytes`. False with the reason; sets
    `missing` when the file does not exist. */
bool readImpulseResponseFile (const juce::String& path, juce::MemoryBlock& bytes, bool& missing, juce::String& error);

/** The built-in cabinet `index` (0 ... builtInNames().size() − 1) from the resources. */
bool builtInImpulseResponse (int index, ImpulseResponse& response);

/** Scales a user's response so that its mean power gain over 200 Hz to 5 kHz is 0 dB, as
    the built-in set is levelled, by at most ±24 dB. Returns the gain applied (dB). */
double levelImpulseResponse (ImpulseResponse& response);

/** Display name of a user IR file: its file name without extension. */
juce::String impulseResponseDisplayName (const juce::String& path);
} // namespace quenmar_sound
