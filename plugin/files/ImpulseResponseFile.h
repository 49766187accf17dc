#pragma once

#include "files/RegularFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

// Cabinet impulse response files: users' WAV and AIFF files (and the built-in set, which are
// WAV files too), read and checked on any thread but the audio thread. Shared by the plug-in
// and the command line.
namespace quenmar_sound
{
namespace cabinet
{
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

/** Reads the file at `path` into `bytes`: regular files only, up to cabinet::maxFileBytes
    (checked before reading). On failure the reason is a whole sentence. */
FileRead readImpulseResponseFile (const juce::String& path, juce::MemoryBlock& bytes);

/** Display name of a user IR file: its file name without extension. */
juce::String impulseResponseDisplayName (const juce::String& path);
} // namespace quenmar_sound
