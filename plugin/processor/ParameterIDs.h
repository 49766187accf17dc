#pragma once

// Every parameter ID of the plug-in, named once. The IDs are what hosts store in projects
// and automation, what saved states carry and what the command line's --set takes: never
// change one.
namespace quenmar_sound::parameterIDs
{
inline constexpr const char* input = "input";
inline constexpr const char* pedalAProfile = "pedalAProfile";
inline constexpr const char* pedalAMix = "pedalAMix";
inline constexpr const char* pedalABypass = "pedalABypass";
inline constexpr const char* pedalBProfile = "pedalBProfile";
inline constexpr const char* pedalBMix = "pedalBMix";
inline constexpr const char* pedalBBypass = "pedalBBypass";
inline constexpr const char* gateThreshold = "gateThreshold";
inline constexpr const char* gateActive = "gateActive";
inline constexpr const char* tight = "tight";
inline constexpr const char* tone = "tone";
inline constexpr const char* mid = "mid";
inline constexpr const char* shape = "shape";
inline constexpr const char* output = "output";
inline constexpr const char* cabActive = "cabActive";
inline constexpr const char* cabChoice = "cabChoice";
inline constexpr const char* cabMix = "cabMix";

/** A pedal's profile choice: 0 = Pedal A, anything else Pedal B. */
inline constexpr const char* pedalProfile (int pedal) noexcept { return pedal == 0 ? pedalAProfile : pedalBProfile; }
} // namespace quenmar_sound::parameterIDs
