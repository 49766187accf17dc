#pragma once

#include "island/ResamplingNAM.h"

#include <array>
#include <cstddef>
#include <memory>

// Building a pedal's models from a model file's bytes, for the built-in profiles and for
// users' files alike, and the levelling that brings a user's file to the built-ins' level.
namespace quenmar_sound
{
namespace userModels
{
/** Loudness (dB) a user file is levelled to: the centre of the range every built-in
    profile's loudness is held to (-20.1 to -12.8 dB), where the built-in set is centred.
    Fixed rather than taken from the current files, so a retrained profile never shifts
    the level of users' captures. */
inline constexpr double levelTargetLoudnessDb = -16.45;

/** Levelling never changes a file's output by more than this (dB). */
inline constexpr double maxLevelGainDb = 24.0;
} // namespace userModels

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
