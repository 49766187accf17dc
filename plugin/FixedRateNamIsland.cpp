/*
 * Runs a neural amp model at its fixed model rate inside a host running at another rate. process()
 * splits host blocks into pieces of at most maxBlock. When the host rate is within half a hertz of
 * the model rate, the model runs directly. Otherwise processActive low-passes the signal,
 * Lagrange-resamples the input FIFO into model-rate frames, runs the model, filters again and
 * resamples the output FIFO back to the host rate. The FIFOs, interpolation positions and
 * histories, and filter cascades all persist between blocks. prepare() must run before process(),
 * and restart() returns to the freshly primed state after a non-finite sample; ResamplingNAM wraps
 * the island as a nam::DSP at the host rate.
 */
#include "FixedRateNamIsland.h"
#include "LagrangeInterpolation.h"

#include <algorithm>
#include <cmath>

namespace quenmar_sound
{
namespace
{
// Stage Qs of a fourth-order Butterworth low-pass built from two biquads.
constexpr float butterworthQ1 = 0.5411961f;
constexpr float butterworthQ2 = 1.3065629f;
constexpr float cutoffHz = 21500.0f;
// Starts the output FIFO with this many silent model-rate frames, so the first host blocks can be
// read out before the model has produced enough; this delay is part of the reported latency.
constexpr int primingSamples = 16; // model-rate samples of silence in the output FIFO
// compactAndAppend erases a FIFO's consumed prefix only once more than this many samples have been
// read from it.
constexpr size_t compactAfter = 4096;

// Both stages share one cutoff and differ only in Q; resetting clears any state left from an
// earlier design.
void designLowPass (std::array<juce::dsp::IIR::Filter<float>, 2>& cascade, double rate, float hz)
{
    cascade[0].coefficients = juce::dsp::IIR::Coefficients<float>::makeLowPass (rate, hz, butterworthQ1);
    cascade[1].coefficients = juce::dsp::IIR::Coefficients<float>::makeLowPass (rate, hz, butterworthQ2);
    cascade[0].reset();
    cascade[1].reset();
}
} // namespace

void FixedRateNamIsland::prepare (double newHostRate, int maxBlockSize)
{
    // A rate of 1 Hz or less is treated as the model rate, which leaves the island inactive.
    hostRate = newHostRate > 1.0 ? newHostRate : modelRate;
    // Rates within half a hertz count as equal: there is no resampling and the model sees host
    // samples directly.
    active = std::abs (hostRate - modelRate) > 0.5;
    maxBlock = std::max (1, maxBlockSize);

    // Fresh storage on every prepare: an island re-prepared for smaller blocks gives back
    // what its larger sizing reserved.
    std::vector<float>().swap (inputFifo);
    std::vector<float>().swap (outputFifo);
    inputReadPos = outputReadPos = 0;
    std::fill (std::begin (inputHistory), std::end (inputHistory), 0.0f);
    std::fill (std::begin (outputHistory), std::end (outputHistory), 0.0f);
    inputHistoryIndex = outputHistoryIndex = 0;
    inputPosition = outputPosition = 1.0;
    latencySamples = 0;
    hostAboveModelRate = hostBelowModelRate = false;
    std::vector<float> ((size_t) maxBlock, 0.0f).swap (work);

    if (! active)
    {
        std::vector<float>().swap (modelBufferF);
        std::vector<double>().swap (modelBufferD);
        return;
    }

    inputStep = hostRate / modelRate;
    outputStep = modelRate / hostRate;

    // Worked sizes for maxBlock 512 with the host at twice the model rate: c = 2048, inputStep = 2
    // and d = 1024, so each model buffer holds 1056 frames; blocks under 64 are sized as 64.
    const int c = 4 * std::max (maxBlock, 64);
    const size_t d = (size_t) std::ceil ((double) c / inputStep);
    std::vector<float> (d + 32, 0.0f).swap (modelBufferF);
    std::vector<double> (d + 32, 0.0).swap (modelBufferD);

    // Appending never reallocates in normal use: compaction keeps both FIFOs well inside.
    inputFifo.reserve ((size_t) (8 * c + 8192));
    outputFifo.reserve (8 * d + 8448);
    outputFifo.assign ((size_t) primingSamples, 0.0f);

    // With a faster host, the signal is low-passed at host rate before downsampling, and again
    // after upsampling to remove images. With a slower host, the model output is low-passed at
    // model rate, below 0.45 of the host rate, before it is downsampled.
    if (hostRate > modelRate)
    {
        hostAboveModelRate = true;
        designLowPass (inputAntiAlias, hostRate, cutoffHz);
        designLowPass (outputSmoothing, hostRate, cutoffHz);
    }
    else
    {
        hostBelowModelRate = true;
        designLowPass (modelRateAntiAlias, modelRate, std::min (cutoffHz, (float) (0.45 * hostRate)));
    }

    // The priming delay converted to host samples, plus an interpolator allowance. With the host
    // at twice the model rate: lround (16 · 2) + ceil (8) + 2 = 42. With the host at half the
    // model rate: lround (8) + 4 = 12.
    latencySamples = (int) std::lround (primingSamples * inputStep)
                   + (hostRate < modelRate ? 4 : (int) std::ceil (4.0 * inputStep) + 2);
}

void FixedRateNamIsland::process (nam::DSP& model, double* input, double* output, int n)
{
    if (n <= 0 || input == nullptr || output == nullptr)
        return;

    // Chunks of at most maxBlock keep every piece within work, which prepare() sized to maxBlock.
    for (int offset = 0; offset < n; offset += maxBlock)
    {
        const int k = std::min (maxBlock, n - offset);
        if (! active)
        {
            double* in[] = { input + offset };
            double* out[] = { output + offset };
            model.process (in, out, k);
            // On the direct path, non-finite model output is replaced by 0 sample by sample.
            for (int i = 0; i < k; ++i)
                if (! std::isfinite (output[offset + i]))
                    output[offset + i] = 0.0;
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
    // Counts the frames the FIFO can yield now. For example, 1000 unread samples at inputStep 2
    // give floor (996 / 2) = 498 frames, capped by the model buffer's size.
    const int m = (int) std::clamp (std::floor (available / inputStep), 0.0, (double) modelBufferF.size());

    if (m > 0)
    {
        inputReadPos += lagrangeResample (inputHistory, inputHistoryIndex, inputPosition, inputFifo.data() + inputReadPos,
                                     inputStep, modelBufferF.data(), m);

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
        for (int i = 0; i < m; ++i)
        {
            const float y = (float) modelBufferD[(size_t) i];
            finite = finite && std::isfinite (y);
            modelBufferF[(size_t) i] = y;
        }

        if (hostBelowModelRate)
            finite = runCascade (modelRateAntiAlias, modelBufferF.data(), m) && finite;

        compactAndAppend (outputFifo, outputReadPos, modelBufferF.data(), m);
    }

    // finite gathers the input filter, the model output and the model-rate filter. Any failure
    // zeroes the whole host block and restarts the island, even though the model has already run.
    if (! finite)
    {
        std::fill (samples, samples + n, 0.0f);
        restart();
        return;
    }

    // n host samples need about n · outputStep model frames; with fewer unread, the block is
    // silenced rather than read past the data.
    const size_t unread = outputFifo.size() - outputReadPos;
    if ((double) unread < std::ceil ((double) n * outputStep))
    {
        // Underrun: silence rather than stale samples. The priming normally prevents it.
        std::fill (samples, samples + n, 0.0f);
        return;
    }

    outputReadPos += lagrangeResample (outputHistory, outputHistoryIndex, outputPosition, outputFifo.data() + outputReadPos,
                                  outputStep, samples, n);

    // Smoothing runs after output resampling; a non-finite result here also silences the block and
    // restarts the island.
    if (hostAboveModelRate && ! runCascade (outputSmoothing, samples, n))
    {
        std::fill (samples, samples + n, 0.0f);
        restart();
    }
}

// Runs both biquads on each sample. A non-finite output is written as 0 and reported through the
// return value, and callers restart the island on false.
bool FixedRateNamIsland::runCascade (std::array<Filter, 2>& cascade, float* samples, int n) noexcept
{
    bool finite = true;
    for (int i = 0; i < n; ++i)
    {
        const float y = cascade[1].processSample (cascade[0].processSample (samples[i]));
        if (! std::isfinite (y))
        {
            finite = false;
            samples[i] = 0.0f;
            continue;
        }
        samples[i] = y;
    }
    return finite;
}

void FixedRateNamIsland::restart() noexcept
{
    inputFifo.clear();
    outputFifo.assign ((size_t) primingSamples, 0.0f); // inside the capacity prepare() reserved
    inputReadPos = outputReadPos = 0;
    std::fill (std::begin (inputHistory), std::end (inputHistory), 0.0f);
    std::fill (std::begin (outputHistory), std::end (outputHistory), 0.0f);
    inputHistoryIndex = outputHistoryIndex = 0;
    inputPosition = outputPosition = 1.0;
    // Cascades never designed for this rate direction have no coefficients and are skipped.
    for (auto* cascade : { &inputAntiAlias, &outputSmoothing, &modelRateAntiAlias })
        for (auto& filter : *cascade)
            if (filter.coefficients != nullptr)
                filter.reset();
}

void FixedRateNamIsland::compactAndAppend (std::vector<float>& fifo, size_t& readPos, const float* samples, int n)
{
    // Erases only when the read part exceeds compactAfter and outweighs the unread tail. Each
    // erase therefore moves fewer samples than it drops, and the FIFO stays within its reserved
    // capacity.
    if (readPos > compactAfter && fifo.size() < 2 * readPos)
    {
        fifo.erase (fifo.begin(), fifo.begin() + (long) readPos);
        readPos = 0;
    }
    fifo.insert (fifo.end(), samples, samples + n);
}
} // namespace quenmar_sound

//==============================================================================
namespace
{
double islandRate (double sampleRate) { return sampleRate > 1.0 ? sampleRate : quenmar_sound::FixedRateNamIsland::modelRate; }
} // namespace

// Copies loudness and level metadata from the inner model so the wrapper reports it. The island
// starts sized for 2048-sample blocks until Reset() supplies the real size.
ResamplingNAM::ResamplingNAM (std::unique_ptr<nam::DSP> innerModel, double sampleRate)
    : nam::DSP (1, 1, sampleRate), model (std::move (innerModel))
{
    if (model != nullptr)
    {
        if (model->HasLoudness())
            SetLoudness (model->GetLoudness());
        if (model->HasInputLevel())
            SetInputLevel (model->GetInputLevel());
        if (model->HasOutputLevel())
            SetOutputLevel (model->GetOutputLevel());
    }

    const double rate = islandRate (sampleRate);
    mExpectedSampleRate = rate;
    island.prepare (rate, 2048);
    resetInner (rate, 2048);
}

void ResamplingNAM::resetInner (double rate, int hostBlock)
{
    if (model == nullptr)
        return;
    model->SetPrewarmOnReset (false);
    // Gives the inner model's block size in model-rate frames. A host block of 512 at twice the
    // model rate gives 256; the result is never below 1.
    const int modelBlock = std::max (1, (int) std::ceil (hostBlock * quenmar_sound::FixedRateNamIsland::modelRate / rate));
    model->Reset (quenmar_sound::FixedRateNamIsland::modelRate, modelBlock);
}

void ResamplingNAM::Reset (double sampleRate, int maxBufferSize)
{
    const double rate = islandRate (sampleRate);
    mExpectedSampleRate = rate;
    const int n = std::max (1, maxBufferSize);
    island.prepare (rate, n);
    resetInner (rate, n);
}

void ResamplingNAM::prewarm()
{
    if (model != nullptr)
        model->prewarm();
}

void ResamplingNAM::process (double** input, double** output, int num_frames)
{
    // Only the first channel is processed.
    if (input != nullptr && output != nullptr && num_frames > 0)
        process (input[0], output[0], num_frames);
}

void ResamplingNAM::process (double* input, double* output, int num_frames)
{
    if (model != nullptr && input != nullptr && output != nullptr && num_frames > 0)
        island.process (*model, input, output, num_frames);
}
