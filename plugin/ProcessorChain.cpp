// The signal chain on the audio thread: input gain, input meters, gate, tight high-pass,
// Pedal A, Pedal B, tone EQ with output gain, DC blocker, output meters.
#include "PluginProcessor.h"

#include <nam/kernels/filter_kernels.h>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
constexpr float meterFloorDb = -60.0f;

// Bound of the chain signal after the input gain: +24 dBFS, the most a full-scale input
// reaches at the highest input gain, so no real signal is ever touched by it.
constexpr double chainLimit = 16.0;

float gainFromDb (float db) noexcept { return juce::Decibels::decibelsToGain (db, -100.0f); }

// chain[i] = in[i] · gain, bounded to ±chainLimit, and 0 where that is not finite; returns
// whether any finite sample was bounded. Two samples per step in vector lanes, with masks in
// place of branches (written out: under the default trapping-math rules the compiler keeps a
// comparison and select scalar). |x| <= max is false for NaN and for infinities alike, and
// min/max return their second operand when the first is NaN, so the mask decides.
bool enterChain (const float* in, double* chain, int n, double gain) noexcept
{
    int i = 0;
    bool anyOver = false;
#if defined(__SSE2__)
    const __m128d g = _mm_set1_pd (gain);
    const __m128d limit = _mm_set1_pd (chainLimit), negativeLimit = _mm_set1_pd (-chainLimit);
    const __m128d largest = _mm_set1_pd (std::numeric_limits<double>::max());
    const __m128d magnitudeBits = _mm_castsi128_pd (_mm_set1_epi64x (0x7fffffffffffffffLL));
    __m128d over = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2)
    {
        const __m128 pair = _mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (in + i)));
        const __m128d x = _mm_mul_pd (_mm_cvtps_pd (pair), g);
        const __m128d magnitude = _mm_and_pd (x, magnitudeBits);
        const __m128d finite = _mm_cmple_pd (magnitude, largest);
        over = _mm_or_pd (over, _mm_and_pd (finite, _mm_cmpgt_pd (magnitude, limit)));
        const __m128d bounded = _mm_max_pd (_mm_min_pd (x, limit), negativeLimit);
        _mm_storeu_pd (chain + i, _mm_and_pd (bounded, finite));
    }
    anyOver = _mm_movemask_pd (over) != 0;
#endif
    for (; i < n; ++i)
    {
        const double x = (double) in[i] * gain;
        const double magnitude = std::abs (x);
        const bool finite = magnitude <= std::numeric_limits<double>::max();
        anyOver |= finite & (magnitude > chainLimit);
        chain[i] = finite ? std::clamp (x, -chainLimit, chainLimit) : 0.0;
    }
    return anyOver;
}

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
    islandResponse = quenmar_sound::IslandLinearResponse::measure (sampleRate, quenmar_sound::FixedRateNamIsland::defaultModelRate);
    // Room for the response of any model a pedal may swap in later.
    const int maxLookBack = quenmar_sound::IslandLinearResponse::maxLookBackSamples (
        sampleRate, quenmar_sound::userModels::minModelRateHz);
    // Pieces of at most 1024 samples: longer blocks are processed in pieces, and the
    // history stays small (four paths per instance).
    for (auto& path : dryPaths)
        path.prepare (maxLookBack, std::min ((int) scratch[0].size(), 1024));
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
    for (int pedal = 0; pedal < 2; ++pedal)
        loadPedal (pedal, 0, sampleRate, currentBlockSize, true);
    // The cabinet's response is built here too, so the first block plays it.
    buildCabinet();
    cabinet.prepare (sampleRate, currentBlockSize);

    loaderEnabled.store (true);
    loadsIdleEvent.signal();

    // A choice changed while the models were being built goes to the loader.
    requestedProfileA.store (choiceIndex (raw.pedalAProfile->load()));
    requestedProfileB.store (choiceIndex (raw.pedalBProfile->load()));
    // Request mask: 1 = Pedal A, 2 = Pedal B, 4 = the cabinet.
    const uint32_t unsettled = (isPedalSettled (0) ? 0u : 1u) | (isPedalSettled (1) ? 0u : 2u)
                             | (isCabinetSettled() ? 0u : 4u);
    if (unsettled != 0)
    {
        loadsIdleEvent.reset();
        pendingLoads.fetch_or (unsettled);
        notify();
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
            bounded = enterChain (in, chain, n, inputGain) || bounded;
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
        raisePeak (peakDb[0], peakDbValue (inputRms[0].pushBlock (scratch[0].data(), n)));
        raisePeak (peakDb[1], peakDbValue (inputRms[1].pushBlock (meterRight, n)));
        rmsDb[0].store (rmsDbValue (inputRms[0].rms()));
        rmsDb[1].store (rmsDbValue (inputRms[1].rms()));

        // The tight filter reads the gate's output where the gate runs, and writes the chain.
        double* left = scratch[0].data();
        double* right = scratch[1].data();
        const double* gatedLeft = left;
        const double* gatedRight = right;
        if (raw.gateActive->load() > 0.5f)
        {
            double** gated = updateGate (raw.gateThreshold->load(), nProc, n);
            gatedLeft = gated[0];
            gatedRight = nProc == 2 ? gated[1] : right;
        }

        if (nProc == 2)
            RBJHighPass::processPair (tightFilters[0], tightFilters[1], gatedLeft, gatedRight, left, right, n);
        else
        {
            std::copy (gatedLeft, gatedLeft + n, left);
            tightFilters[0].process (scratch[0], n);
        }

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

        // Off, the cabinet stage leaves the chain untouched.
        double* cabinetChannels[2] = { left, right };
        cabinet.process (cabinetChannels, nProc, n, raw.cabActive->load() > 0.5f && ! cabinetMissing.load(),
                         raw.cabMix->load() * 0.01f);

        updateEqFilters();
        const float outputGain = gainFromDb (raw.output->load());
        const bool finite = toneAndOutput (buffer, nProc, n, outputGain);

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
        raisePeak (peakDb[2], peakDbValue (outputRms[0].pushBlock (outLeft, n)));
        raisePeak (peakDb[3], peakDbValue (outputRms[1].pushBlock (outRight, n)));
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

bool VexholmAudioProcessor::toneAndOutput (juce::AudioBuffer<float>& buffer, int channels, int n, float outputGain) noexcept
{
    // Tone section (low shelf, high shelf, peak), output gain and DC blocker in one pass over
    // the block, both channels and all four sections in the lanes of one vector (see the
    // filter kernels). A non-finite result is reported; the caller cleans up.
    if (n <= 0)
        return true;
    nam::kernels::StereoCascade cascade;
    const auto put = [&cascade] (int section, const auto& leftFilter, const auto& rightFilter) noexcept
    {
        for (int c = 0; c < 2; ++c)
        {
            const auto& f = c == 0 ? leftFilter : rightFilter;
            const int lane = 2 * section + c;
            cascade.b0[lane] = f.b0;
            cascade.b1[lane] = f.b1;
            cascade.b2[lane] = f.b2;
            cascade.a1[lane] = f.a1;
            cascade.a2[lane] = f.a2;
        }
    };
    put (0, eqFilters[0], eqFilters[1]);
    put (1, eqFilters[2], eqFilters[3]);
    put (2, eqFilters[4], eqFilters[5]);
    put (3, dcBlockers[0], dcBlockers[1]);
    for (int f = 0; f < 6; ++f)
    {
        cascade.s0[f] = eqFilters[(size_t) f].z1;
        cascade.s1[f] = eqFilters[(size_t) f].z2;
    }
    for (int c = 0; c < 2; ++c)
    {
        cascade.s0[6 + c] = dcBlockers[(size_t) c].s0;
        cascade.s1[6 + c] = dcBlockers[(size_t) c].s1;
    }

    const bool finite = nam::kernels::filter_kernels().stereo_cascade (
        cascade, scratch[0].data(), scratch[channels > 1 ? 1 : 0].data(), buffer.getWritePointer (0),
        channels > 1 ? buffer.getWritePointer (1) : nullptr, n, outputGain);

    for (int f = 0; f < 6; ++f)
    {
        eqFilters[(size_t) f].z1 = cascade.s0[f];
        eqFilters[(size_t) f].z2 = cascade.s1[f];
    }
    for (int c = 0; c < 2; ++c)
    {
        dcBlockers[(size_t) c].s0 = cascade.s0[6 + c];
        dcBlockers[(size_t) c].s1 = cascade.s1[6 + c];
    }
    return finite;
}

namespace
{
// out[i] = a[i] · ga + b[i] · gb, where a (and then b too) may be `out` itself. The
// compiler's vector loop checks that the arrays do not overlap and falls back to scalar code
// when they do, so the in-place cases get loops of their own.
void mixInto (double* out, const double* a, double ga, const double* b, double gb, int n) noexcept
{
    if (a == out && b == out)
        for (int i = 0; i < n; ++i)
            out[i] = out[i] * ga + out[i] * gb;
    else if (a == out)
        for (int i = 0; i < n; ++i)
            out[i] = out[i] * ga + b[i] * gb;
    else
        for (int i = 0; i < n; ++i)
            out[i] = a[i] * ga + b[i] * gb;
}
} // namespace

void VexholmAudioProcessor::runPedal (int pedal, int nProc, int n, ResamplingNAM* const* models)
{
    const bool bypassed = (pedal == 0 ? raw.pedalABypass : raw.pedalBBypass)->load() > 0.5f;
    const double mix = std::clamp ((double) (pedal == 0 ? raw.pedalAMix : raw.pedalBMix)->load(), 0.0, 1.0);

    for (int c = 0; c < nProc; ++c)
    {
        double* chain = scratch[(size_t) c].data();
        double* wet = scratch[(size_t) (2 + 2 * pedal + c)].data();
        double* dryScratch = scratch[(size_t) (6 + c)].data();

        // The dry path carries the island's delay whether the pedal runs or not, so the
        // plug-in's latency never changes; while a model runs it also matches the wet
        // path's fractional delay and roll-off, so partial mixes do not comb-filter.
        ResamplingNAM* model = models[c];
        const bool running = ! bypassed && model != nullptr;
        const auto& response = model != nullptr ? model->getDryResponse() : islandResponse;
        // Either `dry` or, with no delay to match, the chain itself: the mixes below read
        // each sample before writing it.
        const double* dry = dryPaths[(size_t) (2 * pedal + c)].process (response, chain, dryScratch, n, running);

        if (! running)
        {
            mixInto (chain, dry, 1.0 - mix, dry, mix, n);
            continue;
        }

        // The island writes every wet sample; a wrapper without an inner model writes none.
        if (auto* inner = model->getInnerModel())
            model->getIsland().process (*inner, chain, wet, n);
        else
            std::fill (wet, wet + n, 0.0);
        mixInto (chain, dry, 1.0 - mix, wet, mix * model->getLevelGain(), n);
    }
}

double** VexholmAudioProcessor::updateGate (double thresholdDb, int numChannels, int numFrames)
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

    // The gain reads the trigger's reduction in place: no copy of the input, none of the
    // matrix. Open throughout the block (a guitar being played), the gain is 1 everywhere:
    // the input is the output.
    gateTrigger.Analyse (gateChannelPointers, (size_t) numChannels, (size_t) numFrames);
    if (gateTrigger.WasFullyOpen())
        return gateChannelPointers;
    return gateGain.Process (gateTrigger.GetReductionDb(), gateChannelPointers, (size_t) numChannels, (size_t) numFrames);
}

void VexholmAudioProcessor::resetChainFilters() noexcept
{
    for (auto& f : tightFilters)
        f.reset();
    for (auto& f : eqFilters)
        f.reset();
    for (auto& f : dcBlockers)
        f.reset();
    // A value beyond float range reaching the cabinet would stay in its convolution's
    // history for the length of the response.
    cabinet.reset();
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
