/*
 * Presents an inner model that runs at its own rate as one host-rate, single-channel nam::DSP.
 * Construction and Reset() take the same steps in the same order: clamp the rates, prepare the
 * island, resize the inner model for the matching block, then fetch the island's linear response.
 * After construction dryResponse is always set, so getDryResponse() has something to return.
 * Processing hands each block to the island together with the inner model, and does nothing when
 * there is none.
 */
#include "island/ResamplingNAM.h"

#include <algorithm>
#include <cmath>

namespace
{
// Rates of 1 or below, including zero and negatives, count as unset. For example, positiveOr (0,
// 48000) gives 48000.
double positiveOr (double rate, double fallback) { return rate > 1.0 ? rate : fallback; }
} // namespace

ResamplingNAM::ResamplingNAM (std::unique_ptr<nam::DSP> innerModel, double sampleRate, double innerRate, int maxBlock)
    : nam::DSP (1, 1, sampleRate), model (std::move (innerModel)),
      modelRate (positiveOr (innerRate, quenmar_sound::FixedRateNamIsland::defaultModelRate))
{
    if (model != nullptr)
    {
        // The wrapper reports the inner model's loudness and levels as its own.
        if (model->HasLoudness())
            SetLoudness (model->GetLoudness());
        if (model->HasInputLevel())
            SetInputLevel (model->GetInputLevel());
        if (model->HasOutputLevel())
            SetOutputLevel (model->GetOutputLevel());
    }

    // An unset host rate falls back to the model rate, which is the pair at which the island is
    // inactive.
    const double rate = positiveOr (sampleRate, modelRate);
    mExpectedSampleRate = rate;
    const int n = std::max (1, maxBlock);
    island.prepare (rate, n, modelRate);
    resetInner (rate, n);
    measureDryResponse (rate);
}

ResamplingNAM::~ResamplingNAM() = default;

void ResamplingNAM::measureDryResponse (double rate)
{
    // At an unchanged host rate the shared response is kept, so a repeated Reset does not take the
    // shared lock again.
    if (dryResponse != nullptr && dryResponseHostRate == rate)
        return;
    dryResponse = quenmar_sound::IslandLinearResponse::shared (rate, modelRate);
    dryResponseHostRate = rate;
}

void ResamplingNAM::resetInner (double rate, int hostBlock)
{
    if (model == nullptr)
        return;
    // Prewarming stays a separate step (prewarm()), so Reset only resizes.
    model->SetPrewarmOnReset (false);
    // Rounds up so that one host block never yields more model samples than the model was sized
    // for. For example, 512 at 44100 into 48000 gives 557.28, which rounds up to 558.
    const int modelBlock = std::max (1, (int) std::ceil (hostBlock * modelRate / rate));
    model->Reset (modelRate, modelBlock);
}

void ResamplingNAM::Reset (double sampleRate, int maxBufferSize)
{
    const double rate = positiveOr (sampleRate, modelRate);
    mExpectedSampleRate = rate;
    const int n = std::max (1, maxBufferSize);
    island.prepare (rate, n, modelRate);
    resetInner (rate, n);
    measureDryResponse (rate);
}

void ResamplingNAM::prewarm()
{
    if (model != nullptr)
        model->prewarm();
}

void ResamplingNAM::process (double** input, double** output, int num_frames)
{
    if (input != nullptr && output != nullptr && num_frames > 0)
        process (input[0], output[0], num_frames);
}

void ResamplingNAM::process (double* input, double* output, int num_frames)
{
    if (model != nullptr && input != nullptr && output != nullptr && num_frames > 0)
        island.process (*model, input, output, num_frames);
}
