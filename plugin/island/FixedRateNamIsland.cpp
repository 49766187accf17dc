#include "island/FixedRateNamIsland.h"

#include "chain/RBJFilters.h"
#include "island/LagrangeInterpolation.h"

#include <kernels/filter_kernels.h>
#include <kernels/interpolation_kernels.h>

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
// Stage Qs of a fourth-order Butterworth low-pass built from two biquads.
constexpr float butterworthQ1 = 0.5411961f;
constexpr float butterworthQ2 = 1.3065629f;
constexpr float cutoffHz = 21500.0f;
constexpr int primingSamples = 16; // model-rate samples of silence in the output FIFO
constexpr size_t history = 5;      // consumed samples each interpolator reads back
constexpr size_t compactAfter = 4096;
} // namespace

namespace
{
// out[i] = (float) in[i]; whether every result is finite (a double beyond float range
// becomes an infinity). Two samples per SSE2 step with a mask in place of a branch: the
// compiler keeps a comparison feeding a flag scalar.
bool toFloatAllFinite (const double* in, float* out, int n) noexcept
{
    int i = 0;
    bool finite = true;
#if defined(__SSE2__)
    const __m128 magnitudeBits = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const __m128 largest = _mm_set1_ps (std::numeric_limits<float>::max());
    __m128 within = _mm_castsi128_ps (_mm_set1_epi32 (-1));
    for (; i + 2 <= n; i += 2)
    {
        const __m128 y = _mm_cvtpd_ps (_mm_loadu_pd (in + i)); // upper two lanes 0
        _mm_storel_pi (reinterpret_cast<__m64*> (out + i), y);
        within = _mm_and_ps (within, _mm_cmple_ps (_mm_and_ps (y, magnitudeBits), largest));
    }
    finite = _mm_movemask_ps (within) == 0xf;
#endif
    for (; i < n; ++i)
    {
        const float y = (float) in[i];
        finite = finite && std::abs (y) <= std::numeric_limits<float>::max();
        out[i] = y;
    }
    return finite;
}

// Every non-finite value to 0, in place, two per SSE2 step with a mask.
void zeroNonFinite (double* x, int n) noexcept
{
    int i = 0;
#if defined(__SSE2__)
    const __m128d magnitudeBits = _mm_castsi128_pd (_mm_set1_epi64x (0x7fffffffffffffffLL));
    const __m128d largest = _mm_set1_pd (std::numeric_limits<double>::max());
    for (; i + 2 <= n; i += 2)
    {
        const __m128d v = _mm_loadu_pd (x + i);
        _mm_storeu_pd (x + i, _mm_and_pd (v, _mm_cmple_pd (_mm_and_pd (v, magnitudeBits), largest)));
    }
#endif
    for (; i < n; ++i)
        if (! std::isfinite (x[i]))
            x[i] = 0.0;
}

// One section of the island's filters, stepped two samples at a time. With the section's
// transposed-direct-form state s = (s0, s1), one sample is
//     y = b0·x + s0,   s ← A·s + B·x,   A = [[−a1, 1], [−a2, 0]],   B = (b1 − a1·b0, b2 − a2·b0),
// and two samples take the state from s(n) to s(n+2) = A²·s(n) + A·B·x(n) + B·x(n+1). The
// pair's outputs and next state are then four values of one form,
//     v[j] = (p[j]·s0 + q[j]·s1) + (r[j]·x0 + t[j]·x1),
// read off the state without feeding back, so the recursion carries one multiply and two
// adds per two samples, and the four values (eight with the second section) fill the lanes
// of one vector in the filter kernels. Same filter, float rounding. Section k's values are
// lanes 4k … 4k + 3 of the paired cascade.
void designPairForm (kernels::PairedCascade& c, int k, const std::array<float, 6>& design)
{
    RBJBiquad f;
    f.setCoefficients (design);
    const float B0 = f.b1 - f.a1 * f.b0, B1 = f.b2 - f.a2 * f.b0;
    const float p[4] = { 1.0f, -f.a1, f.a1 * f.a1 - f.a2, f.a1 * f.a2 };
    const float q[4] = { 0.0f, 1.0f, -f.a1, -f.a2 };
    const float r[4] = { f.b0, B0, -f.a1 * B0 + B1, -f.a2 * B0 };
    const float t[4] = { 0.0f, f.b0, B0, B1 };
    for (int j = 0; j < 4; ++j)
    {
        c.p[4 * k + j] = p[j];
        c.q[4 * k + j] = q[j];
        c.r[4 * k + j] = r[j];
        c.t[4 * k + j] = t[j];
    }
}

template <typename Cascade>
void designLowPass (Cascade& cascade, double rate, float hz)
{
    designPairForm (cascade.filter, 0, rbj::lowPass (rate, hz, butterworthQ1));
    designPairForm (cascade.filter, 1, rbj::lowPass (rate, hz, butterworthQ2));
}

// Section k of a paired cascade, for the samples outside whole pairs: the kernels' form,
// rounded exactly as the kernels round it, so a block cut anywhere gives the same samples.
struct PairSection
{
    kernels::PairedCascade& c;
    int k;

    float value (int j, float x0, float x1) const noexcept
    {
        const int l = 4 * k + j;
        return (c.p[l] * c.s0[k] + c.q[l] * c.s1[k]) + (c.r[l] * x0 + c.t[l] * x1);
    }

    void pair (float x0, float x1, float& y0, float& y1) noexcept
    {
        y0 = value (0, x0, x1);
        y1 = value (1, x0, x1);
        const float n0 = value (2, x0, x1);
        c.s1[k] = value (3, x0, x1);
        c.s0[k] = n0;
    }

    // A pair's first output needs only the state at its start (t[0] is 0: the second
    // input does not enter it).
    float firstOutput (float x0) const noexcept { return value (0, x0, 0.0f); }
};
} // namespace

void FixedRateNamIsland::prepare (double newHostRate, int maxBlockSize, double newModelRate)
{
    modelRate = newModelRate > 1.0 ? newModelRate : defaultModelRate;
    hostRate = newHostRate > 1.0 ? newHostRate : modelRate;
    active = std::abs (hostRate - modelRate) > 0.5;
    maxBlock = std::max (1, maxBlockSize);

    // Fresh storage on every prepare: an island re-prepared for smaller blocks gives back
    // what its larger sizing reserved.
    std::vector<float>().swap (inputFifo);
    std::vector<float>().swap (outputFifo);
    inputReadPos = outputReadPos = 0;
    inputPosition = outputPosition = 1.0;
    latencySamples = 0;
    hostAboveModelRate = hostBelowModelRate = false;
    std::vector<float> ((size_t) maxBlock, 0.0f).swap (work);

    if (! active)
    {
        std::vector<float>().swap (modelBufferF);
        std::vector<double>().swap (modelBufferD);
        std::vector<int>().swap (inputStarts);
        std::vector<float>().swap (inputOffsets);
        std::vector<int>().swap (outputStarts);
        std::vector<float>().swap (outputOffsets);
        return;
    }

    inputStep = hostRate / modelRate;
    outputStep = modelRate / hostRate;

    const int c = 4 * std::max (maxBlock, 64);
    const size_t d = (size_t) std::ceil ((double) c / inputStep);
    std::vector<float> (d + 32, 0.0f).swap (modelBufferF);
    std::vector<double> (d + 32, 0.0).swap (modelBufferD);
    std::vector<int> (modelBufferF.size()).swap (inputStarts);
    std::vector<float> (modelBufferF.size()).swap (inputOffsets);
    std::vector<int> ((size_t) maxBlock).swap (outputStarts);
    std::vector<float> ((size_t) maxBlock).swap (outputOffsets);

    // Appending never reallocates in normal use: compaction keeps both FIFOs well inside.
    inputFifo.reserve ((size_t) (8 * c + 8192) + history);
    outputFifo.reserve (8 * d + 8448 + history);

    // Below both rates' Nyquist limits: 21.5 kHz for a 48 kHz model in any host at or above
    // it, 0.45 × the lower rate otherwise.
    const float cutoff = std::min (cutoffHz, (float) (0.45 * std::min (hostRate, modelRate)));
    if (hostRate > modelRate)
    {
        hostAboveModelRate = true;
        designLowPass (inputAntiAlias, hostRate, cutoff);
        designLowPass (outputSmoothing, hostRate, cutoff);
    }
    else
    {
        hostBelowModelRate = true;
        designLowPass (modelRateAntiAlias, modelRate, cutoff);
    }
    restart();

    latencySamples = (int) std::lround (primingSamples * inputStep)
                   + (hostRate < modelRate ? 4 : (int) std::ceil (4.0 * inputStep) + 2);
}

void FixedRateNamIsland::process (nam::DSP& model, double* input, double* output, int n)
{
    if (n <= 0 || input == nullptr || output == nullptr)
        return;

    for (int offset = 0; offset < n; offset += maxBlock)
    {
        const int k = std::min (maxBlock, n - offset);
        if (! active)
        {
            double* in[] = { input + offset };
            double* out[] = { output + offset };
            model.process (in, out, k);
            zeroNonFinite (output + offset, k);
            continue;
        }

        for (int i = 0; i < k; ++i)
            work[(size_t) i] = (float) input[offset + i];
        processActive (model, work.data(), k);
        for (int i = 0; i < k; ++i)
            output[offset + i] = (double) work[(size_t) i];
    }
}

void FixedRateNamIsland::processActive (nam::DSP& model, float* samples, int n)
{
    // The input is finite (the processor bounds it), but a filter fed by a finite extreme
    // can still overflow; NaN state would silence every later block.
    bool finite = true;
    if (hostAboveModelRate)
        finite = runCascade (inputAntiAlias, samples, n);

    compactAndAppend (inputFifo, inputReadPos, samples, n);

    // Keep 4 samples in hand so the interpolator never reads past what is known.
    const double available = (double) inputFifo.size() - (double) inputReadPos - 4.0;
    const int m = (int) std::clamp (std::floor (available / inputStep), 0.0, (double) modelBufferF.size());

    // Where both interpolators read depends only on how many samples each side has, not on
    // their values: both runs of positions are worked out here, together. The output side
    // runs only if the model's m new samples leave enough to read; otherwise the block is
    // an underrun and its position stays.
    const size_t unreadAfter = outputFifo.size() - outputReadPos + (size_t) m;
    const bool underrun = (double) unreadAfter < std::ceil ((double) n * outputStep);
    double nextOutputPosition = outputPosition;
    LagrangeRun inputRun { &inputPosition, inputStep, inputStarts.data(), inputOffsets.data(), m };
    LagrangeRun outputRun { &nextOutputPosition, outputStep, outputStarts.data(), outputOffsets.data(),
                            underrun ? 0 : n };
    lagrangePositionsTogether (inputRun, outputRun);
    const auto& interpolation = kernels::interpolation_kernels();

    if (m > 0)
    {
        interpolation.lagrange5 (inputFifo.data() + inputReadPos, (int) (inputFifo.size() - inputReadPos),
                                 inputStarts.data(), inputOffsets.data(), modelBufferF.data(), m);
        inputReadPos += inputRun.consumed;

        for (int i = 0; i < m; ++i)
            modelBufferD[(size_t) i] = (double) modelBufferF[(size_t) i];
        // The interpolator can deliver one frame more than the host block converts to, so
        // the model gets pieces no longer than the block size it was prepared for.
        const int modelMax = model.GetMaxBufferSize() > 0 ? model.GetMaxBufferSize() : m;
        for (int done = 0; done < m; done += modelMax)
        {
            double* io[] = { modelBufferD.data() + done };
            model.process (io, io, std::min (modelMax, m - done));
        }
        finite = toFloatAllFinite (modelBufferD.data(), modelBufferF.data(), m) && finite;

        if (hostBelowModelRate)
            finite = runCascade (modelRateAntiAlias, modelBufferF.data(), m) && finite;

        compactAndAppend (outputFifo, outputReadPos, modelBufferF.data(), m);
    }

    if (! finite)
    {
        std::fill (samples, samples + n, 0.0f);
        restart();
        return;
    }

    if (underrun)
    {
        // Silence rather than stale samples. The priming normally prevents it.
        std::fill (samples, samples + n, 0.0f);
        return;
    }

    interpolation.lagrange5 (outputFifo.data() + outputReadPos, (int) (outputFifo.size() - outputReadPos),
                             outputStarts.data(), outputOffsets.data(), samples, n);
    outputReadPos += outputRun.consumed;
    outputPosition = nextOutputPosition;

    if (hostAboveModelRate && ! runCascade (outputSmoothing, samples, n))
    {
        std::fill (samples, samples + n, 0.0f);
        restart();
    }
}


bool FixedRateNamIsland::runCascade (Cascade& cascade, float* samples, int n) noexcept
{
    // Both sections in one pass, the whole pairs in the filter kernels. A non-finite result
    // makes the running sum of y · 0 non-finite: one check after the block.
    if (n <= 0)
        return true;
    PairSection first { cascade.filter, 0 }, second { cascade.filter, 1 };
    float poison = 0.0f;
    bool pairsFinite = true;
    int i = 0;
    if (cascade.holding)
    {
        // The pair begun by the last block's final sample: its first output went out then,
        // and comes out the same again here.
        float a0, a1, y0, y1;
        first.pair (cascade.heldInput, samples[0], a0, a1);
        second.pair (a0, a1, y0, y1);
        poison += y1 * 0.0f;
        samples[0] = y1;
        cascade.holding = false;
        i = 1;
    }
    if (const int pairs = (n - i) / 2; pairs > 0)
    {
        pairsFinite = kernels::filter_kernels().paired_cascade (cascade.filter, samples + i, pairs);
        i += 2 * pairs;
    }
    if (i < n)
    {
        cascade.heldInput = samples[i];
        cascade.holding = true;
        const float y = second.firstOutput (first.firstOutput (samples[i]));
        poison += y * 0.0f;
        samples[i] = y;
    }
    if (poison == 0.0f && pairsFinite)
        return true;
    for (int j = 0; j < n; ++j)
        if (! std::isfinite (samples[j]))
            samples[j] = 0.0f;
    return false;
}

void FixedRateNamIsland::restart() noexcept
{
    // Both FIFOs start with the interpolators' five samples of silent history; the output
    // FIFO then holds the priming delay. Inside the capacity prepare() reserved.
    inputFifo.assign (history, 0.0f);
    outputFifo.assign (history + (size_t) primingSamples, 0.0f);
    inputReadPos = outputReadPos = history;
    inputPosition = outputPosition = 1.0;
    for (auto* cascade : { &inputAntiAlias, &outputSmoothing, &modelRateAntiAlias })
        cascade->reset();
}

void FixedRateNamIsland::compactAndAppend (std::vector<float>& fifo, size_t& readPos, const float* samples, int n)
{
    // Erase what has been consumed, but for the interpolator's history.
    if (readPos > compactAfter + history && fifo.size() < 2 * readPos)
    {
        fifo.erase (fifo.begin(), fifo.begin() + (long) (readPos - history));
        readPos = history;
    }
    fifo.insert (fifo.end(), samples, samples + n);
}
} // namespace quenmar_sound
