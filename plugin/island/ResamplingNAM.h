#pragma once

#include "island/FixedRateNamIsland.h"
#include "island/IslandLinearResponse.h"

#include <nam/dsp.h>

#include <memory>

// A host-rate model: owns an inner model running at its own rate (48 kHz unless told
// otherwise) and the island that adapts it, and presents the pair as one single-channel
// nam::DSP. Loudness and levels are those of the inner model. It also carries what a pedal
// needs beside the model, so that one hand-over swaps all of it: the island's linear
// response at the current pair of rates (the pedal's dry path and latency) and the gain
// that levels the model's output.
class ResamplingNAM : public nam::DSP
{
public:
    /** Takes the model and prepares the island for `sampleRate` (≤ 1 means the model rate),
        host blocks of up to maxBlock samples and `modelRate` (≤ 1 means 48 kHz): as Reset()
        would, so a wrapper built for the host needs no Reset, whose second sizing of the
        model's histories would cost as much again. The inner model may be null; processing
        then does nothing. Measures the island's response: allocates. */
    ResamplingNAM (std::unique_ptr<nam::DSP> model, double sampleRate,
                   double modelRate = quenmar_sound::FixedRateNamIsland::defaultModelRate, int maxBlock = 2048);
    ~ResamplingNAM() override;

    void prewarm() override;
    void process (double** input, double** output, int num_frames) override;
    /** Prepares the island and resets the inner model for the matching block size at its
        rate, without prewarming. Not on the audio thread. */
    void Reset (double sampleRate, int maxBufferSize) override;

    void process (double* input, double* output, int num_frames);
    int getLatency() const noexcept { return island.getLatencySamples(); }
    double getEncapsulatedSampleRate() const noexcept { return modelRate; }

    nam::DSP* getInnerModel() noexcept { return model.get(); }
    quenmar_sound::FixedRateNamIsland& getIsland() noexcept { return island; }

    /** The island's linear response at the rates of the last Reset (or construction). */
    const quenmar_sound::IslandLinearResponse& getDryResponse() const noexcept { return *dryResponse; }

    /** Linear gain the pedal applies to this model's output (1 unless levelled). */
    double getLevelGain() const noexcept { return levelGain; }
    void setLevelGain (double gain) noexcept { levelGain = gain; }

private:
    void resetInner (double rate, int hostBlock);
    void measureDryResponse (double rate);

    std::unique_ptr<nam::DSP> model;
    double modelRate;
    quenmar_sound::FixedRateNamIsland island;
    std::shared_ptr<const quenmar_sound::IslandLinearResponse> dryResponse;
    double dryResponseHostRate = 0.0;
    double levelGain = 1.0;
};
