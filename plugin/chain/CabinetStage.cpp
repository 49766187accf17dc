#include "chain/CabinetStage.h"

#include "conditioning/partitioned_convolution.h"

#include <algorithm>
#include <array>

namespace quenmar_sound
{
// One response at one host rate: a convolution per chain channel (a mono response feeds
// both, a stereo one each its own side).
struct CabinetStage::Engine
{
    std::array<dsp::PartitionedConvolution, 2> channels;
    std::atomic<bool> retired { false }; // the audio thread no longer uses it
};

namespace
{
// The response at the host rate: JUCE's resampling audio source over the whole response,
// scaled by the rate ratio so that the response keeps its gain at every rate.
juce::AudioBuffer<float> resampledFor (const ImpulseResponse& response, double hostRate)
{
    const auto& original = response.samples;
    if (response.sampleRate == hostRate || response.sampleRate <= 0.0)
        return original;
    const double factor = response.sampleRate / hostRate;
    juce::AudioBuffer<float> copy (original);
    juce::MemoryAudioSource memory (copy, false);
    juce::ResamplingAudioSource resampler (&memory, false, copy.getNumChannels());
    const int length = juce::roundToInt (std::max (1.0, copy.getNumSamples() / factor));
    resampler.setResamplingRatio (factor);
    resampler.prepareToPlay (length, response.sampleRate);
    juce::AudioBuffer<float> result (copy.getNumChannels(), length);
    resampler.getNextAudioBlock ({ &result, 0, length });
    result.applyGain ((float) factor);
    return result;
}
} // namespace

//==============================================================================
CabinetStage::CabinetStage() = default;

CabinetStage::~CabinetStage() = default;

std::unique_ptr<CabinetStage::Engine> CabinetStage::build (const ImpulseResponse& response, double rate,
                                                          int maxBlockSize)
{
    const auto samples = resampledFor (response, rate);
    auto engine = std::make_unique<Engine>();
    for (int ch = 0; ch < 2; ++ch)
    {
        const int from = std::min (ch, samples.getNumChannels() - 1);
        // The channels run staggered: their longest steps never fall on the same block.
        engine->channels[(size_t) ch].Prepare (from >= 0 ? samples.getReadPointer (from) : nullptr,
                                               from >= 0 ? samples.getNumSamples() : 0, maxBlockSize, ch);
    }
    return engine;
}

void CabinetStage::offer (ImpulseResponse response)
{
    auto next = std::make_shared<const ImpulseResponse> (std::move (response));
    const std::lock_guard<std::mutex> guard (lock);
    source = next;
    freeRetired();
    if (! prepared)
        return;
    engines.push_back (build (*source, preparedRate, preparedBlock));
    // An engine the audio thread never took is unreachable from it once replaced.
    if (auto* replaced = pending.exchange (engines.back().get()))
        replaced->retired.store (true);
}

void CabinetStage::freeRetired()
{
    engines.erase (std::remove_if (engines.begin(), engines.end(),
                                   [] (const std::unique_ptr<Engine>& e) { return e->retired.load(); }),
                   engines.end());
}

void CabinetStage::retire (Engine*& engine) noexcept
{
    if (engine != nullptr)
        engine->retired.store (true);
    engine = nullptr;
}

void CabinetStage::takeEngine() noexcept
{
    auto* next = pending.exchange (nullptr);
    if (next == nullptr)
        return;
    // Playing: the old engine fades out (one already fading stops at once). Silent: the
    // new one simply takes over.
    retire (fading);
    if (running && current != nullptr)
    {
        fading = current;
        fadeDone = 0;
    }
    else
        retire (current);
    current = next;
}

void CabinetStage::prepare (double sampleRate, int maxBlockSize)
{
    maxBlock = std::max (1, maxBlockSize);
    dry.setSize (2, maxBlock);
    wet.setSize (2, maxBlock);
    wetOld.setSize (2, maxBlock);
    {
        // No block runs now: every engine may go, the current one is built afresh.
        const std::lock_guard<std::mutex> guard (lock);
        pending.store (nullptr);
        current = fading = nullptr;
        engines.clear();
        preparedRate = sampleRate;
        preparedBlock = maxBlock;
        prepared = true;
        if (source != nullptr)
        {
            engines.push_back (build (*source, sampleRate, maxBlock));
            current = engines.back().get();
        }
    }
    fadeLength = std::max (1, juce::roundToInt (cabinet::crossfadeSeconds * sampleRate));
    gain.reset (sampleRate, cabinet::rampSeconds);
    gain.setCurrentAndTargetValue (0.0f);
    running = false;
    fresh = true;
}

void CabinetStage::reset() noexcept
{
    if (current != nullptr)
        for (auto& c : current->channels)
            c.Reset();
    retire (fading);
    gain.setCurrentAndTargetValue (0.0f);
    running = false;
}

void CabinetStage::process (double* const* channels, int numChannels, int n, bool active, float mix) noexcept
{
    if (maxBlock == 0 || n <= 0 || numChannels < 1)
        return;
    takeEngine();
    if (current == nullptr)
        return;

    const float target = active ? juce::jlimit (0.0f, 1.0f, mix) : 0.0f;
    // The first block after prepare() starts where the settings are: a render with the
    // stage on is wet from its first sample.
    if (fresh)
        gain.setCurrentAndTargetValue (target);
    else
        gain.setTargetValue (target);
    fresh = false;
    if (! gain.isSmoothing() && gain.getCurrentValue() == 0.0f)
    {
        // Off (or at 0 % mix) and settled: the chain passes untouched, and the convolution
        // starts from silence when it next runs.
        if (running)
            reset();
        return;
    }

    const int channelsUsed = std::min (numChannels, 2);
    for (int done = 0; done < n; done += maxBlock)
    {
        const int k = std::min (maxBlock, n - done);
        for (int ch = 0; ch < channelsUsed; ++ch)
        {
            float* d = dry.getWritePointer (ch);
            const double* x = channels[ch] + done;
            for (int i = 0; i < k; ++i)
                d[i] = (float) x[i];
            float* w = wet.getWritePointer (ch);
            current->channels[(size_t) ch].Process (d, w, k);
            if (fading != nullptr)
            {
                // Linear cross-fade from the old response's output to the new one's.
                float* old = wetOld.getWritePointer (ch);
                fading->channels[(size_t) ch].Process (d, old, k);
                const float step = 1.0f / (float) fadeLength;
                for (int i = 0; i < k; ++i)
                {
                    const float t = std::min (1.0f, (float) (fadeDone + i) * step);
                    w[i] = old[i] + t * (w[i] - old[i]);
                }
            }
        }
        running = true;
        if (fading != nullptr)
        {
            fadeDone += k;
            if (fadeDone >= fadeLength)
                retire (fading);
        }

        if (gain.isSmoothing())
        {
            for (int i = 0; i < k; ++i)
            {
                const double g = (double) gain.getNextValue();
                for (int ch = 0; ch < channelsUsed; ++ch)
                {
                    double& y = channels[ch][done + i];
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
