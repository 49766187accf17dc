/*
 * Hands impulse responses from other threads to the audio thread and plays them through a JUCE
 * convolution blended into the chain's own samples. offer() allocates an Offer, keeps it in the
 * locked offers list and publishes it through the atomic pending pointer; takeOffer(), run by
 * prepare() and by every process(), swaps pending to null, moves the samples into the convolution
 * and marks the offer taken, so a later offer() frees it. process() ramps a wet share toward mix
 * (0 when inactive), copies at most maxBlock samples at a time into float buffers, convolves them
 * and mixes the result into the double channels in place. process() does nothing until prepare()
 * has run.
 */
#include "CabinetStage.h"

#include <algorithm>

namespace quenmar_sound
{
//==============================================================================
CabinetStage::CabinetStage() = default;

CabinetStage::~CabinetStage() = default;

void CabinetStage::offer (ImpulseResponse response)
{
    // Allocated before the lock is taken, so the lock is held only for the list and pointer
    // updates.
    auto next = std::make_unique<Offer>();
    next->response = std::move (response);
    const juce::ScopedLock lock (offerLock);
    auto* raw = next.get();
    offers.push_back (std::move (next));
    // An offer the audio thread never took is unreachable from it once replaced.
    if (auto* replaced = pending.exchange (raw))
        replaced->taken.store (true);
    // Offers are freed only here, under offerLock and off the audio thread.
    freeTakenOffers();
}

void CabinetStage::freeTakenOffers()
{
    offers.erase (std::remove_if (offers.begin(), offers.end(),
                                  [this] (const std::unique_ptr<Offer>& o)
                                  { return o->taken.load() && o.get() != pending.load(); }),
                  offers.end());
}

void CabinetStage::takeOffer() noexcept
{
    // Swapping in null means each published offer is taken at most once.
    auto* next = pending.exchange (nullptr);
    if (next == nullptr)
        return;
    // Moving the buffer into the convolution's command allocates nothing; its storage is
    // freed on the convolution's background thread once the engine is built.
    convolution.loadImpulseResponse (std::move (next->response.samples), next->response.sampleRate,
                                     juce::dsp::Convolution::Stereo::yes, juce::dsp::Convolution::Trim::no,
                                     juce::dsp::Convolution::Normalise::no);
    // Marked only after the samples have moved, so freeTakenOffers cannot free the offer before
    // the convolution has its buffer.
    next->taken.store (true);
}

void CabinetStage::prepare (double sampleRate, int maxBlockSize)
{
    // At least one frame, so the chunk loop in process() always advances.
    maxBlock = std::max (1, maxBlockSize);
    dry.setSize (2, maxBlock);
    wet.setSize (2, maxBlock);
    // Taken before convolution.prepare, so the offered response is built there and the first block
    // plays it.
    takeOffer();
    convolution.prepare ({ sampleRate, (juce::uint32) maxBlock, 2 });
    gain.reset (sampleRate, cabinet::rampSeconds);
    // The ramp starts silent; fresh makes the first block jump straight to its target instead.
    gain.setCurrentAndTargetValue (0.0f);
    running = false;
    prepared = true;
    fresh = true;
}

void CabinetStage::reset() noexcept
{
    // fresh stays cleared, so after a reset the wet share ramps up from 0 over rampSeconds.
    convolution.reset();
    gain.setCurrentAndTargetValue (0.0f);
    running = false;
}

void CabinetStage::process (double* const* channels, int numChannels, int n, bool active, float mix) noexcept
{
    if (! prepared || n <= 0 || numChannels < 1)
        return;
    takeOffer();

    // Example: active at mix 1.5 gives 1, at mix -0.2 gives 0; inactive gives 0 whatever the mix.
    const float target = active ? juce::jlimit (0.0f, 1.0f, mix) : 0.0f;
    // The first block after prepare() starts where the settings are: a render with the
    // stage on is wet from its first sample.
    if (fresh)
        gain.setCurrentAndTargetValue (target);
    else
        gain.setTargetValue (target);
    fresh = false;
    // Only a settled zero skips the work; a ramp down to zero still convolves until it finishes.
    if (! gain.isSmoothing() && gain.getCurrentValue() == 0.0f)
    {
        // Off (or at 0 % mix) and settled: the chain passes untouched, and the convolution
        // starts from silence when it next runs.
        if (running)
        {
            convolution.reset();
            running = false;
        }
        return;
    }

    // Only the first two channels are convolved and mixed; any further channels are left as they
    // are.
    const int channelsUsed = std::min (numChannels, 2);
    // Example: n = 700 with maxBlock 256 runs pieces of 256, 256 and 188 samples.
    for (int done = 0; done < n; done += maxBlock)
    {
        const int k = std::min (maxBlock, n - done);
        for (int ch = 0; ch < channelsUsed; ++ch)
        {
            float* d = dry.getWritePointer (ch);
            const double* x = channels[ch] + done;
            for (int i = 0; i < k; ++i)
                d[i] = (float) x[i];
        }
        juce::dsp::AudioBlock<float> in (dry.getArrayOfWritePointers(), (size_t) channelsUsed, (size_t) k);
        juce::dsp::AudioBlock<float> out (wet.getArrayOfWritePointers(), (size_t) channelsUsed, (size_t) k);
        convolution.process (juce::dsp::ProcessContextNonReplacing<float> (in, out));
        running = true;

        if (gain.isSmoothing())
        {
            for (int i = 0; i < k; ++i)
            {
                const double g = (double) gain.getNextValue();
                for (int ch = 0; ch < channelsUsed; ++ch)
                {
                    double& y = channels[ch][done + i];
                    // The same as (1 - g) * dry + g * wet; e.g. g 0.25, dry 1, wet 0 gives 0.75.
                    y += g * ((double) wet.getSample (ch, i) - y);
                }
            }
        }
        else
        {
            const double g = (double) gain.getCurrentValue();
            for (int ch = 0; ch < channelsUsed; ++ch)
            {
                double* y = channels[ch] + done;
                const float* w = wet.getReadPointer (ch);
                // At full wet share the dry sample is replaced outright.
                if (g == 1.0)
                    for (int i = 0; i < k; ++i)
                        y[i] = (double) w[i];
                else
                    for (int i = 0; i < k; ++i)
                        y[i] += g * ((double) w[i] - y[i]);
            }
        }
    }
}
} // namespace quenmar_sound
