#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

// The published parameters, and the raw values the audio thread reads each block.
namespace quenmar_sound
{
/** The parameters in their published order, every ID with version hint 1: the signal
    chain's fourteen, then the cabinet stage's three, so that earlier states and automation
    keep their meaning. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** Each parameter's raw (denormalised) value, looked up once. Read with load() on any
    thread; choices hold their index as a float, switches 0 or 1. */
struct ParameterAtomics
{
    explicit ParameterAtomics (juce::AudioProcessorValueTreeState& parameters);

    std::atomic<float>* input = nullptr;
    std::atomic<float>* pedalAProfile = nullptr;
    std::atomic<float>* pedalAMix = nullptr;
    std::atomic<float>* pedalABypass = nullptr;
    std::atomic<float>* pedalBProfile = nullptr;
    std::atomic<float>* pedalBMix = nullptr;
    std::atomic<float>* pedalBBypass = nullptr;
    std::atomic<float>* gateThreshold = nullptr;
    std::atomic<float>* gateActive = nullptr;
    std::atomic<float>* tight = nullptr;
    std::atomic<float>* tone = nullptr;
    std::atomic<float>* mid = nullptr;
    std::atomic<float>* shape = nullptr;
    std::atomic<float>* output = nullptr;
    std::atomic<float>* cabActive = nullptr;
    std::atomic<float>* cabChoice = nullptr;
    std::atomic<float>* cabMix = nullptr;

    /** Rounds a choice parameter's raw value to its index. */
    static int choiceIndex (float rawValue) noexcept { return static_cast<int> (rawValue + 0.5f); }
};
} // namespace quenmar_sound
