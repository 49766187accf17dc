#pragma once

#include "FixedRateNamIsland.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <memory>

// What a pedal plays besides its built-in profiles: a user's model file. The pedal's
// profile parameter chooses a built-in profile; a user file, once loaded, plays instead
// until a built-in profile is chosen again. Building a pedal's models from a file's bytes is
// shared by both kinds of source.
namespace quenmar_sound
{
namespace userModels
{
/** Files above this size are refused before they are read (bytes). The largest model the
    runtime's limits admit, written as JSON text, stays well below it. */
inline constexpr juce::int64 maxFileBytes = juce::int64 { 128 } << 20;

/** A saved state embeds a file's bytes up to this size (bytes, uncompressed); a larger
    file is saved by its path alone. */
inline constexpr size_t maxEmbeddedBytes = size_t { 16 } << 20;

/** Lowest model rate a pedal runs (Hz). The dry paths are sized at prepareToPlay for the
    island delay of a model at this rate, so any model swaps in without allocating. */
inline constexpr double minModelRateHz = 8000.0;

/** Loudness (dB) a user file is levelled to: the centre of the range every built-in
    profile's loudness is held to (-20.1 to -12.8 dB), where the built-in set is centred.
    Fixed rather than taken from the current files, so a retrained profile never shifts
    the level of users' captures. */
inline constexpr double levelTargetLoudnessDb = -16.45;

/** Levelling never changes a file's output by more than this (dB). */
inline constexpr double maxLevelGainDb = 24.0;
} // namespace userModels

/** A user's model file as a pedal holds it: where it came from and its contents. */
struct UserModelFile
{
    juce::String path;       ///< full path as chosen; kept when the file has gone
    juce::MemoryBlock bytes; ///< the file's contents; empty when only the path is known

    UserModelFile() = default;
    UserModelFile (const UserModelFile&) = default;
    UserModelFile (UserModelFile&&) = default;
    UserModelFile& operator= (UserModelFile&&) = default;
    UserModelFile& operator= (const UserModelFile& other)
    {
        // juce::MemoryBlock's copy assignment calls memcpy even for an empty source, with
        // a null pointer (undefined behaviour): an empty source empties instead.
        if (this != &other)
        {
            path = other.path;
            if (other.bytes.isEmpty())
                bytes.reset();
            else
                bytes = other.bytes;
        }
        return *this;
    }
};

/** The file name without its extension, what the editor shows for a user file. */
juce::String userModelDisplayName (const juce::String& path);

/** Reads a model file whole. On failure returns false with a one-line reason: the file is
    missing (`missing` set), too large, or unreadable. Loader thread. */
bool readUserModelFile (const juce::String& path, juce::MemoryBlock& bytes, bool& missing, juce::String& error);

/** One ready-to-run host-rate model per channel of a pedal from a model file's bytes: parsed,
    built by the runtime (a container or a slimmable model plays its smallest form), checked
    to be mono-in/mono-out and to run at a supported rate, run at the rate the file declares
    (48 kHz when it declares none), sized for host blocks of up to maxBlock samples and
    pre-warmed. With levelToBuiltIns, a file with a loudness in its metadata is levelled to
    userModels::levelTargetLoudnessDb. Throws std::exception carrying the runtime's own
    message (or the pedal's for its own rules). Allocates: loader threads only. */
std::array<std::unique_ptr<ResamplingNAM>, 2> buildPedalModels (const char* data, size_t size, double hostRate,
                                                                int maxBlock, bool levelToBuiltIns);

/** Linear output gain that levels a model of the given loudness (dB), within
    ±userModels::maxLevelGainDb; 1 for a non-finite loudness. */
double levellingGain (double loudnessDb) noexcept;
} // namespace quenmar_sound
