#pragma once

#include "chain/CabinetStage.h"
#include "chain/LevelMeter.h"
#include "chain/NoiseGateStage.h"
#include "chain/TightFilter.h"
#include "chain/ToneSection.h"
#include "island/DryPath.h"
#include "island/IslandLinearResponse.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <vector>

class ResamplingNAM;
struct ProcessorTestAccess;

namespace quenmar_sound
{
class PedalModelSlots;
struct ParameterAtomics;

/** The processor's signal chain on the audio thread: input gain, input meters, gate, tight
    high-pass, Pedal A, Pedal B (each through its island with a dry path that follows it),
    the cabinet, the tone section with output gain and DC blocker, output meters. It owns
    the stages and the working buffers; the models come from the pedal slots and the
    settings from the parameters, both read once per block. */
class SignalChain
{
public:
    /** Working buffers hold at least this many samples; larger host blocks are chunked. */
    static constexpr int minScratchSize = 4096;

    /** `peakDb` and `rmsDb`: the four published meter values (input L, input R, output L,
        output R). */
    SignalChain (std::array<std::atomic<float>, 4>& peakDb, std::array<std::atomic<float>, 4>& rmsDb);

    /** Sizes every buffer for the host's rate and largest block, clears the filters and
        designs them for the parameters as they are; numChannels is what both buses have
        (the chain runs at most two). Allocates; outside processing. The cabinet is
        prepared separately (prepareCabinet) once its response is built. */
    void prepare (double sampleRate, int maxBlockSize, int numChannels, const ParameterAtomics& parameters);
    void prepareCabinet (double sampleRate, int maxBlockSize) { cabinet.prepare (sampleRate, maxBlockSize); }

    /** Samples one call of process() takes at most. */
    int capacity() const noexcept { return (int) scratch[0].size(); }

    /** Processes a host block of at most capacity() samples in place: `numIn` input
        channels, `numOut` output channels. `cabinetFileMissing`: the cabinet's user file is
        gone, so the stage passes its input. Never throws, never allocates. */
    void process (juce::AudioBuffer<float>& buffer, int numIn, int numOut, const ParameterAtomics& parameters,
                  PedalModelSlots& models, bool cabinetFileMissing) noexcept;

    /** The islands' linear response at the current rate, for a pedal without a model. */
    const IslandLinearResponse& islandResponse() const noexcept { return defaultResponse; }

    /** Clears the dry paths' histories; only while the audio thread is stopped. */
    void resetDryPaths() noexcept;

    CabinetStage& getCabinet() noexcept { return cabinet; }

private:
    friend struct ::ProcessorTestAccess; // tests mark the filters' coefficients

    void prepareScratch (int n);
    void runPedal (int pedal, int nProc, int n, ResamplingNAM* const* pedalModels, bool bypassed, double mix);
    /** Clears the tight, tone and DC-blocker filter states and the cabinet's history (no
        allocation once prepared). */
    void resetFilters() noexcept;

    std::array<std::atomic<float>, 4>& peakDb;
    std::array<std::atomic<float>, 4>& rmsDb;

    // 0/1 chain L/R, 2/3 Pedal A wet L/R, 4/5 Pedal B wet L/R, 6/7 delayed dry L/R.
    std::array<std::vector<double>, 8> scratch;
    double* gateChannelPointers[2] = { nullptr, nullptr };
    // Pedal A L, Pedal A R, Pedal B L, Pedal B R: each carries the wet path's true delay
    // and high-frequency roll-off, so partial mixes do not comb-filter.
    std::array<DryPath, 4> dryPaths;
    // The islands' linear response at the current rate; written by prepare() while the
    // loader is disabled.
    IslandLinearResponse defaultResponse;
    LevelMeter inputMeter, outputMeter;
    NoiseGateStage gate;
    TightFilter tight;
    ToneSection tone;
    CabinetStage cabinet;

    bool inputWasBounded = false; // the last block's input exceeded the chain's bound
};
} // namespace quenmar_sound
