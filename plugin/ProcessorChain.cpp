// The signal chain on the audio thread: input gain, input meters, gate, tight high-pass,
// Pedal A, Pedal B, tone EQ with output gain, DC blocker, output meters.
#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float meterFloorDb = -60.0f;

// Bound of the chain signal after the input gain: +24 dBFS, the most a full-scale input
// reaches at the highest input gain, so no real signal is ever touched by it.
constexpr double chainLimit = 16.0;

float gainFromDb (float db) noexcept { return juce::Decibels::decibelsToGain (db, -100.0f); }

float peakDbValue (float peak) noexcept
{
    if (peak <= 1.0e-12f)
        return meterFloorDb;
    return std::max (meterFloorDb, std::max (-100.0f, 20.0f * std::log10 (peak)));
}

// +3.0103 dB makes a sine's RMS read like its peak.
float rmsDbValue (double rms) noexcept
{
    if (rms <= 1.0e-12)
        return meterFloorDb;
    return std::max (meterFloorDb, (float) std::max (-100.0, 20.0 * std::log10 (rms)) + 3.0103f);
}

// Raises a published peak, never lowers it; the editor's read resets it.
void raisePeak (std::atomic<float>& published, float value) noexcept
{
    float current = published.load();
    while (current < value && ! published.compare_exchange_weak (current, value))
    {
    }
}

template <typename Sample>
float largestMagnitude (const Sample* x, int n) noexcept
{
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = std::max (peak, std::abs ((float) x[i]));
    return peak;
}

template <typename Sample>
void feedRms (RollingRmsDetector& detector, const Sample* x, int n) noexcept
{
    detector.pushBlock (x, n);
}
} // namespace

void VexholmAudioProcessor::prepareScratch (int n)
{
    for (auto& s : scratch)
        s.assign ((size_t) std::max (n, 1), 0.0);
    gateChannelPointers[0] = scratch[0].data();
    gateChannelPointers[1] = scratch[1].data();
}

void VexholmAudioProcessor::disableLoader() noexcept
{
    loaderEnabled.store (false);
    loadGeneration.fetch_add (1);
    pendingLoads.store (0);
}

void VexholmAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    {
        // Under the swap lock, so a loader that is installing finishes first and one that
        // starts later sees the new generation and the new rate together.
        const juce::ScopedLock lock (modelSwapLock);
        disableLoader();
        currentSampleRate = loaderSampleRate = sampleRate;
        currentBlockSize = loaderBlockSize = std::max (1, samplesPerBlock);
    }

    prepareScratch (std::max (samplesPerBlock, minScratchSize));
    islandResponse = quenmar_sound::IslandLinearResponse::measure (sampleRate);
    for (auto& path : dryPaths)
        path.prepare (islandResponse, (int) scratch[0].size());
    gateTrigger.SetSampleRate (sampleRate);

    for (auto& f : tightFilters)
        f.reset();
    lastTight = -1.0f;
    updateTightFilterIfNeeded();

    for (auto& f : dcBlockers)
        f.reset();
    for (auto& f : eqFilters)
        f.reset();

    const auto windowLength = (size_t) std::max (1L, std::lround (0.3 * sampleRate));
    for (auto* side : { &inputRms, &outputRms })
        for (auto& detector : *side)
            detector.reset (windowLength);

    lastEqSampleRate = -1.0;
    updateEqFilters();

    for (auto& f : dcBlockers)
        f.design (*juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, 20.0f));

    requestedProfileA.store (choiceIndex (raw.pedalAProfile->load()));
    requestedProfileB.store (choiceIndex (raw.pedalBProfile->load()));
    loadPedalAProfile (requestedProfileA.load(), sampleRate, currentBlockSize);
    loadPedalBProfile (requestedProfileB.load(), sampleRate, currentBlockSize);

    loaderEnabled.store (true);
    loadsIdleEvent.signal();

    // A choice changed while the models were being built goes to the loader.
    requestedProfileA.store (choiceIndex (raw.pedalAProfile->load()));
    requestedProfileB.store (choiceIndex (raw.pedalBProfile->load()));
    const std::pair<const std::atomic<int>*, const std::atomic<int>*> pedals[] = {
        { &requestedProfileA, &loadedProfileA }, { &requestedProfileB, &loadedProfileB }
    };
    for (uint32_t bit = 0; bit < 2; ++bit)
    {
        if (pedals[bit].first->load() != pedals[bit].second->load())
        {
            loadsIdleEvent.reset();
            pendingLoads.fetch_or (1u << bit);
            notify();
        }
    }
}

void VexholmAudioProcessor::releaseResources()
{
    disableLoader();
    notify();
}

void VexholmAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int numIn = getTotalNumInputChannels();
    const int numOut = std::min (getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int ch = numIn; ch < numOut; ++ch)
        buffer.clear (ch, 0, n);

    if (n <= 0 || numOut <= 0)
        return;

    const int capacity = (int) scratch[0].size();
    if (capacity < n)
    {
        // More samples than announced and than the scratch holds: process in pieces that
        // refer to the host's channels (no copy, no allocation for up to 32 channels).
        for (int offset = 0; offset < n; offset += capacity)
        {
            juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), offset,
                                            std::min (capacity, n - offset));
            processBlock (piece, midi);
        }
        return;
    }

    processChunk (buffer, std::min (numIn, buffer.getNumChannels()), numOut);
}

void VexholmAudioProcessor::processChunk (juce::AudioBuffer<float>& buffer, int numIn, int numOut)
{
    const int n = buffer.getNumSamples();

    updateTightFilterIfNeeded();

    const int nCh = std::min (numIn, numOut);
    if (nCh <= 0)
        return;
    const int nProc = std::min (nCh, 2);

    audioCallbacksInFlight.fetch_add (1);

    // An exception must never reach the host's audio thread: the block goes out silent and
    // the counters step exactly as after a normal block, so the loader never waits on it.
    try
    {
        const double inputGain = (double) gainFromDb (raw.input->load());
        bool bounded = false;
        for (int c = 0; c < nProc; ++c)
        {
            const float* in = buffer.getReadPointer (c);
            double* chain = scratch[(size_t) c].data();
            // A non-finite sample would poison every filter and model history behind it: it
            // enters the chain as silence. A finite extreme is bounded, so that no filter or
            // model state downstream can hold more than a real signal could put there.
            for (int i = 0; i < n; ++i)
            {
                const double x = (double) in[i] * inputGain;
                if (! std::isfinite (x))
                {
                    chain[i] = 0.0;
                    continue;
                }
                bounded = bounded || std::abs (x) > chainLimit;
                chain[i] = std::clamp (x, -chainLimit, chainLimit);
            }
        }
        // Even bounded, a stretch of extreme input with a DC part leaves the 1 Hz tight
        // filter holding an offset that takes seconds to decay and shifts the models'
        // operating point. When the input comes back within the bound, the chain's filters
        // restart from silence; the model histories flush themselves within their
        // receptive field.
        if (inputWasBounded && ! bounded)
            resetChainFilters();
        inputWasBounded = bounded;

        const double* meterRight = scratch[nProc == 2 ? 1 : 0].data();
        raisePeak (peakDb[0], peakDbValue (largestMagnitude (scratch[0].data(), n)));
        raisePeak (peakDb[1], peakDbValue (largestMagnitude (meterRight, n)));
        feedRms (inputRms[0], scratch[0].data(), n);
        feedRms (inputRms[1], meterRight, n);
        rmsDb[0].store (rmsDbValue (inputRms[0].rms()));
        rmsDb[1].store (rmsDbValue (inputRms[1].rms()));

        if (raw.gateActive->load() > 0.5f)
            updateGate (raw.gateThreshold->load(), nProc, n);

        if (nProc == 2)
            RBJHighPass::processPair (tightFilters[0], tightFilters[1], scratch[0].data(), scratch[1].data(), n);
        else
            tightFilters[0].process (scratch[0], n);

        // The models for this whole block; they stay alive until the block's counters step.
        ResamplingNAM* pedalA[2] = { pedalAActive[0].load(), nullptr };
        ResamplingNAM* pedalB[2] = { pedalBActive[0].load(), nullptr };
        if (nProc == 2)
        {
            pedalA[1] = pedalAActive[1].load();
            pedalB[1] = pedalBActive[1].load();
        }
        runPedal (0, nProc, n, pedalA);
        runPedal (1, nProc, n, pedalB);

        updateEqFilters();
        const float outputGain = gainFromDb (raw.output->load());
        bool finite = true;
        if (nProc == 2)
            finite = toneAndOutput<2> (buffer, n, outputGain);
        else
            finite = toneAndOutput<1> (buffer, n, outputGain);

        for (int ch = nProc; ch < numOut; ++ch)
            buffer.clear (ch, 0, n);

        // Finite but enormous input can still overflow a filter. The host never receives a
        // non-finite sample, and the filters restart so the next block is clean again.
        if (! finite)
        {
            for (int ch = 0; ch < nProc; ++ch)
            {
                float* out = buffer.getWritePointer (ch);
                for (int i = 0; i < n; ++i)
                    if (! std::isfinite (out[i]))
                        out[i] = 0.0f;
            }
            resetChainFilters();
        }

        const float* outLeft = buffer.getReadPointer (0);
        const float* outRight = buffer.getReadPointer (numOut > 1 ? 1 : 0);
        raisePeak (peakDb[2], peakDbValue (largestMagnitude (outLeft, n)));
        raisePeak (peakDb[3], peakDbValue (largestMagnitude (outRight, n)));
        feedRms (outputRms[0], outLeft, n);
        feedRms (outputRms[1], outRight, n);
        rmsDb[2].store (rmsDbValue (outputRms[0].rms()));
        rmsDb[3].store (rmsDbValue (outputRms[1].rms()));
    }
    catch (...)
    {
        for (int ch = 0; ch < numOut; ++ch)
            buffer.clear (ch, 0, n);
    }

    audioBlockCounter.fetch_add (1);
    audioCallbacksInFlight.fetch_sub (1);
}

template <int channels>
bool VexholmAudioProcessor::toneAndOutput (juce::AudioBuffer<float>& buffer, int n, float outputGain) noexcept
{
    // Tone section, output gain and DC blocker in one pass over the block, every channel in
    // the same loop: each section's recursion is a chain of dependent operations, and
    // independent channels fill the gaps. The sections' state stays in registers for the
    // block (the output buffer could otherwise alias it). False if a result was not finite.
    RBJBiquad lowShelf[channels], highShelf[channels], peak[channels];
    SecondOrderSection dc[channels];
    const double* chain[channels];
    float* out[channels];
    for (int c = 0; c < channels; ++c)
    {
        lowShelf[c] = eqFilters[(size_t) c];
        highShelf[c] = eqFilters[(size_t) (2 + c)];
        peak[c] = eqFilters[(size_t) (4 + c)];
        dc[c] = dcBlockers[(size_t) c];
        chain[c] = scratch[(size_t) c].data();
        out[c] = buffer.getWritePointer (c);
    }
    bool finite = true;
    for (int i = 0; i < n; ++i)
    {
        for (int c = 0; c < channels; ++c)
        {
            const float y = dc[c].process (outputGain * peak[c].process (highShelf[c].process (lowShelf[c].process ((float) chain[c][i]))));
            finite = finite && std::isfinite (y);
            out[c][i] = y;
        }
    }
    for (int c = 0; c < channels; ++c)
    {
        eqFilters[(size_t) c] = lowShelf[c];
        eqFilters[(size_t) (2 + c)] = highShelf[c];
        eqFilters[(size_t) (4 + c)] = peak[c];
        dcBlockers[(size_t) c] = dc[c];
    }
    return finite;
}

void VexholmAudioProcessor::runPedal (int pedal, int nProc, int n, ResamplingNAM* const* models)
{
    const bool bypassed = (pedal == 0 ? raw.pedalABypass : raw.pedalBBypass)->load() > 0.5f;
    const double mix = std::clamp ((double) (pedal == 0 ? raw.pedalAMix : raw.pedalBMix)->load(), 0.0, 1.0);

    for (int c = 0; c < nProc; ++c)
    {
        double* chain = scratch[(size_t) c].data();
        double* wet = scratch[(size_t) (2 + 2 * pedal + c)].data();
        double* dry = scratch[(size_t) (6 + c)].data();

        // The dry path carries the island's delay whether the pedal runs or not, so the
        // plug-in's latency never changes; while a model runs it also matches the wet
        // path's fractional delay and roll-off, so partial mixes do not comb-filter.
        ResamplingNAM* model = models[c];
        const bool running = ! bypassed && model != nullptr;
        dryPaths[(size_t) (2 * pedal + c)].process (chain, dry, n, running);

        if (! running)
        {
            for (int i = 0; i < n; ++i)
                chain[i] = dry[i] * (1.0 - mix) + dry[i] * mix;
            continue;
        }

        // The island writes every wet sample; a wrapper without an inner model writes none.
        if (auto* inner = model->getInnerModel())
            model->getIsland().process (*inner, chain, wet, n);
        else
            std::fill (wet, wet + n, 0.0);
        for (int i = 0; i < n; ++i)
            chain[i] = dry[i] * (1.0 - mix) + wet[i] * mix;
    }
}

void VexholmAudioProcessor::updateGate (double thresholdDb, int numChannels, int numFrames)
{
    dsp::noise_gate::TriggerSettings settings;
    settings.timeConstant = 0.01;
    settings.thresholdDb = thresholdDb;
    settings.ratio = 0.1;
    settings.openTime = 0.005;
    settings.holdTime = 0.01;
    settings.closeTime = 0.05;
    gateTrigger.SetSettings (settings);
    gateTrigger.SetSampleRate (currentSampleRate);

    gateTrigger.Process (gateChannelPointers, (size_t) numChannels, (size_t) numFrames);
    double** gated = gateGain.Process (gateChannelPointers, (size_t) numChannels, (size_t) numFrames);
    for (int c = 0; c < numChannels; ++c)
        std::copy (gated[c], gated[c] + numFrames, scratch[(size_t) c].begin());
}

void VexholmAudioProcessor::resetChainFilters() noexcept
{
    for (auto& f : tightFilters)
        f.reset();
    for (auto& f : eqFilters)
        f.reset();
    for (auto& f : dcBlockers)
        f.reset();
}

void VexholmAudioProcessor::updateTightFilterIfNeeded()
{
    const float t = raw.tight->load();
    if (std::abs (t - lastTight) <= 1.0e-5f)
        return;

    if (currentSampleRate > 0.0)
    {
        // "tight" is the cutoff in kHz; at 0 the design floors at a 1 Hz high-pass.
        for (auto& f : tightFilters)
            f.setParams (currentSampleRate, (double) t * 1000.0, 0.7071);
    }
    lastTight = t;
}

void VexholmAudioProcessor::updateEqFilters()
{
    const float tone = raw.tone->load();
    const float mid = raw.mid->load();
    const float shape = raw.shape->load();

    if (tone == lastTone && mid == lastMid && shape == lastShape && currentSampleRate == lastEqSampleRate)
        return;

    lastTone = tone;
    lastMid = mid;
    lastShape = shape;
    lastEqSampleRate = currentSampleRate;

    // ±100 % tilt is ±6 dB: highs above 2 kHz up, lows below 500 Hz down by the same.
    const float tiltDb = std::clamp (tone * 0.06f, -6.0f, 6.0f);
    using Coefficients = juce::dsp::IIR::ArrayCoefficients<float>;
    const auto lowShelf = Coefficients::makeLowShelf (currentSampleRate, 500.0f, 0.7071f, gainFromDb (-tiltDb));
    const auto highShelf = Coefficients::makeHighShelf (currentSampleRate, 2000.0f, 0.7071f, gainFromDb (tiltDb));
    const auto peak = Coefficients::makePeakFilter (currentSampleRate, 850.0f, std::clamp (shape, 0.35f, 4.0f),
                                                    gainFromDb (mid));

    eqFilters[0].setCoefficients (lowShelf);
    eqFilters[1].setCoefficients (lowShelf);
    eqFilters[2].setCoefficients (highShelf);
    eqFilters[3].setCoefficients (highShelf);
    eqFilters[4].setCoefficients (peak);
    eqFilters[5].setCoefficients (peak);
}
