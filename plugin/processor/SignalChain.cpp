#include "processor/SignalChain.h"

#include "files/UserModelFile.h"
#include "island/FixedRateNamIsland.h"
#include "island/ResamplingNAM.h"
#include "processor/ParameterLayout.h"
#include "processor/PedalModelSlots.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenmar_sound
{
namespace
{
float gainFromDb (float db) noexcept { return juce::Decibels::decibelsToGain (db, -100.0f); }

// Bound of the chain signal after the input gain: +24 dBFS, the most a full-scale input
// reaches at the highest input gain, so no real signal is ever touched by it.
constexpr double chainLimit = 16.0;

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

SignalChain::SignalChain (std::array<std::atomic<float>, 4>& peaks, std::array<std::atomic<float>, 4>& rmsLevels)
    : peakDb (peaks), rmsDb (rmsLevels)
{
    prepareScratch (minScratchSize);
}

void SignalChain::prepareScratch (int n)
{
    for (auto& s : scratch)
        s.assign ((size_t) std::max (n, 1), 0.0);
    gateChannelPointers[0] = scratch[0].data();
    gateChannelPointers[1] = scratch[1].data();
}

void SignalChain::prepare (double sampleRate, int maxBlockSize, int numChannels, const ParameterAtomics& parameters)
{
    prepareScratch (std::max (maxBlockSize, minScratchSize));
    defaultResponse = IslandLinearResponse::measure (sampleRate, FixedRateNamIsland::defaultModelRate);
    // Room for the response of any model a pedal may swap in later.
    const int maxLookBack = IslandLinearResponse::maxLookBackSamples (sampleRate, userModels::minModelRateHz);
    // Pieces of at most 1024 samples: longer blocks are processed in pieces, and the
    // history stays small (four paths per instance).
    for (auto& path : dryPaths)
        path.prepare (maxLookBack, std::min (capacity(), 1024));
    gate.prepare (sampleRate, juce::jlimit (1, 2, numChannels), capacity());
    tight.prepare (sampleRate, parameters.tight->load());
    inputMeter.prepare (sampleRate);
    outputMeter.prepare (sampleRate);
    tone.prepare (sampleRate, parameters.tone->load(), parameters.mid->load(), parameters.shape->load());
}

void SignalChain::resetDryPaths() noexcept
{
    for (auto& path : dryPaths)
        path.reset();
}

void SignalChain::process (juce::AudioBuffer<float>& buffer, int numIn, int numOut, const ParameterAtomics& raw,
                           PedalModelSlots& models, bool cabinetFileMissing) noexcept
{
    const int n = buffer.getNumSamples();

    tight.update (raw.tight->load());

    const int nCh = std::min (numIn, numOut);
    if (nCh <= 0)
        return;
    const int nProc = std::min (nCh, 2);

    models.beginBlock();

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
            resetFilters();
        inputWasBounded = bounded;

        inputMeter.measure (scratch[0].data(), scratch[nProc == 2 ? 1 : 0].data(), n, &peakDb[0], &rmsDb[0]);

        // The tight filter reads the gate's output where the gate runs, and writes the chain.
        double* left = scratch[0].data();
        double* right = scratch[1].data();
        const double* gatedLeft = left;
        const double* gatedRight = right;
        if (raw.gateActive->load() > 0.5f)
        {
            double** gated = gate.process (raw.gateThreshold->load(), gateChannelPointers, nProc, n);
            gatedLeft = gated[0];
            gatedRight = nProc == 2 ? gated[1] : right;
        }
        tight.process (gatedLeft, gatedRight, left, right, nProc, n);

        // The models for this whole block; they stay alive until the block's counters step.
        ResamplingNAM* pedalA[2] = { models.active (0, 0), nullptr };
        ResamplingNAM* pedalB[2] = { models.active (1, 0), nullptr };
        if (nProc == 2)
        {
            pedalA[1] = models.active (0, 1);
            pedalB[1] = models.active (1, 1);
        }
        runPedal (0, nProc, n, pedalA, raw.pedalABypass->load() > 0.5f, raw.pedalAMix->load());
        runPedal (1, nProc, n, pedalB, raw.pedalBBypass->load() > 0.5f, raw.pedalBMix->load());

        // Off, the cabinet stage leaves the chain untouched.
        double* cabinetChannels[2] = { left, right };
        cabinet.process (cabinetChannels, nProc, n, raw.cabActive->load() > 0.5f && ! cabinetFileMissing,
                         raw.cabMix->load() * 0.01f);

        tone.update (raw.tone->load(), raw.mid->load(), raw.shape->load());
        const float outputGain = gainFromDb (raw.output->load());
        const bool finite = tone.process (scratch[0].data(), scratch[nProc > 1 ? 1 : 0].data(), buffer.getWritePointer (0),
                                          nProc > 1 ? buffer.getWritePointer (1) : nullptr, n, outputGain);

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
            resetFilters();
        }

        outputMeter.measure (buffer.getReadPointer (0), buffer.getReadPointer (numOut > 1 ? 1 : 0), n, &peakDb[2],
                             &rmsDb[2]);
    }
    catch (...)
    {
        for (int ch = 0; ch < numOut; ++ch)
            buffer.clear (ch, 0, n);
    }

    models.endBlock();
}

void SignalChain::runPedal (int pedal, int nProc, int n, ResamplingNAM* const* pedalModels, bool bypassed, double mixValue)
{
    const double mix = std::clamp (mixValue, 0.0, 1.0);

    for (int c = 0; c < nProc; ++c)
    {
        double* chain = scratch[(size_t) c].data();
        double* wet = scratch[(size_t) (2 + 2 * pedal + c)].data();
        double* dryScratch = scratch[(size_t) (6 + c)].data();

        // The dry path carries the island's delay whether the pedal runs or not, so the
        // plug-in's latency never changes; while a model runs it also matches the wet
        // path's fractional delay and roll-off, so partial mixes do not comb-filter.
        ResamplingNAM* model = pedalModels[c];
        const bool running = ! bypassed && model != nullptr;
        const auto& response = model != nullptr ? model->getDryResponse() : defaultResponse;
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

void SignalChain::resetFilters() noexcept
{
    tight.reset();
    tone.reset();
    // A value beyond float range reaching the cabinet would stay in its convolution's
    // history for the length of the response.
    cabinet.reset();
}
} // namespace quenmar_sound
