#include "conditioning/noise_gate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace dsp::noise_gate
{
namespace
{
constexpr double minLevelPower = 1.0e-12; // -120 dB
constexpr double maxLevelPower = 1000.0;  // +30 dB
constexpr double floorDb = -120.0;
// Reduction counted as fully open. The gain is 10^(v/10), so the last step to exactly 0 dB
// changes the level by 0.023 %, 73 dB below the signal, while the open state (and with it
// the hold) starts about a dozen samples after the halving steps begin.
constexpr double openToleranceDb = 1.0e-3;
// Opening from deep closure (digital silence, or a floor far below the threshold): the full
// range at the opening rate takes several milliseconds (250 dB at a -70 dB threshold, 5 ms),
// which swallowed the pick attack of every note that starts from silence. Below this
// reduction the gain instead rises linearly, from what it is (about nothing) to 1 within
// fastOpenSeconds: the note is there at once, and the ramp's slope adds at most half of a
// 440 Hz tone's own sample-to-sample change at any rate, so it never clicks.
constexpr double deepClosureDb = -30.0;
constexpr double fastOpenSeconds = 0.0008;

double _LevelToDB (double level) { return 10.0 * std::log10 (level); }
double _DBToLevel (double db) { return std::pow (10.0, db / 10.0); }
} // namespace

double Trigger::GetMaxReductionDb() const noexcept
{
    if (settings.thresholdDb <= floorDb)
        return 0.0;
    const double distance = floorDb - settings.thresholdDb;
    return -settings.ratio * distance * distance;
}

void Trigger::Prepare (size_t numChannels, size_t maxFrames)
{
    DSP::Prepare (numChannels, maxFrames);
    // Capacity only for the detector's state: its size stays, so the next block still
    // sees a new layout (and starts closed) or the same one (and goes on). The matrix is
    // rewritten by every block: its rows are emptied and sized for the largest.
    state.reserve (numChannels);
    levelPower.reserve (numChannels);
    lastReductionDb.reserve (numChannels);
    heldTime.reserve (numChannels);
    fastOpening.reserve (numChannels);
    reductionDb.resize (numChannels);
    for (auto& row : reductionDb)
    {
        row.clear();
        row.reserve (maxFrames);
    }
}

void Trigger::_PrepareBuffers (size_t numChannels, size_t numFrames)
{
    const size_t oldChannels = state.size();
    const size_t oldFrames = reductionDb.empty() ? 0 : reductionDb.front().size();
    DSP::_PrepareBuffers (numChannels, numFrames);
    if (oldChannels == numChannels && oldFrames == numFrames)
        return;

    const double maxReductionDb = GetMaxReductionDb();

    // A new channel layout restarts every channel closed.
    if (oldChannels != numChannels)
    {
        reductionDb.resize (numChannels);
        lastReductionDb.assign (numChannels, maxReductionDb);
        state.assign (numChannels, State::Adjusting);
        levelPower.assign (numChannels, minLevelPower);
        heldTime.assign (numChannels, 0.0);
        fastOpening.assign (numChannels, 0);
    }

    for (auto& row : reductionDb)
        row.assign (numFrames, maxReductionDb);
}

namespace
{
// One channel's detector state, and one sample of its update. The block loop below runs
// the channels' samples interleaved, so their recursions (the level's smoothing, the
// reduction's steps) overlap instead of running one channel after the other.
struct ChannelState
{
    double level, last, held;
    Trigger::State s;
    bool fast; // opening from deep closure
    const double* in;
    double* reduction;
    bool open; // every reduction so far 0 dB
};

struct StepConstants
{
    double alpha, maxReductionDb, maxOpenStepDb, fastOpenGainStep, maxCloseStepDb, threshold, secondsPerSample, surelyAbove,
        ratio, holdTime;
};

inline __attribute__ ((always_inline)) void step (ChannelState& ch, const StepConstants& k, size_t j) noexcept
{
    using State = Trigger::State;
    double& level = ch.level;
    double& last = ch.last;
    double& held = ch.held;
    State& s = ch.s;
    const double alpha = k.alpha, maxReductionDb = k.maxReductionDb, maxOpenStepDb = k.maxOpenStepDb,
                 maxCloseStepDb = k.maxCloseStepDb, threshold = k.threshold, secondsPerSample = k.secondsPerSample,
                 surelyAbove = k.surelyAbove;
    const double* in = ch.in;
    double* reduction = ch.reduction;
    const double x = in[j];
    level = std::clamp (alpha * level + (1.0 - alpha) * x * x, minLevelPower, maxLevelPower);
    const bool above = level > surelyAbove;
    const double levelDb = above ? threshold : _LevelToDB (level); // exact whenever it matters

    if (s == State::OpenHold)
    {
        reduction[j] = 0.0;
        last = 0.0;
        if (! above && levelDb < threshold)
        {
            held += secondsPerSample;
            if (held >= k.holdTime)
                s = State::Adjusting; // closing starts with the next sample
        }
        else
        {
            held = 0.0;
        }
        return;
    }

    const double below = levelDb - threshold;
    const double target = ! above && levelDb < threshold ? -k.ratio * below * below : 0.0;
    double v = last;
    const double half = 0.5 * (target - v);

    if (target > v)
    {
        if (v < deepClosureDb && target > deepClosureDb)
            ch.fast = true;
        if (ch.fast)
            v = std::min (target, 10.0 * std::log10 (std::min (1.0, std::pow (10.0, 0.1 * v) + k.fastOpenGainStep)));
        else
            v += std::max (0.0, std::min (half, maxOpenStepDb));
        // Halving the distance would reach 0 dB only through underflow, about a
        // thousand samples later, and the hold would start only then (26 ms after
        // the onset at 48 kHz: short notes got none). Within openToleranceDb the
        // gain is counted as open.
        if (v >= -openToleranceDb)
        {
            v = 0.0;
            s = State::OpenHold;
            held = 0.0;
            ch.fast = false;
        }
        last = v;
    }
    else if (target < v)
    {
        ch.fast = false;
        v += std::min (0.0, std::max (half, maxCloseStepDb));
        if (v < maxReductionDb)
            v = maxReductionDb;
        last = v;
    }
    reduction[j] = v;
    ch.open = ch.open && v == 0.0;
}

template <size_t N>
void stepChannels (ChannelState* channels, const StepConstants& k, size_t numFrames) noexcept
{
    ChannelState local[N];
    for (size_t c = 0; c < N; ++c)
        local[c] = channels[c];
    for (size_t j = 0; j < numFrames; ++j)
        for (size_t c = 0; c < N; ++c)
            step (local[c], k, j);
    for (size_t c = 0; c < N; ++c)
        channels[c] = local[c];
}
} // namespace

double** Trigger::Process (double** inputs, size_t numChannels, size_t numFrames)
{
    Analyse (inputs, numChannels, numFrames);

    for (auto* gain : listeners)
        gain->SetGainReductionDB (reductionDb);

    for (size_t c = 0; c < numChannels; ++c)
        std::copy (inputs[c], inputs[c] + numFrames, outputs[c].begin());
    return _GetPointers();
}

void Trigger::Analyse (double** inputs, size_t numChannels, size_t numFrames)
{
    _PrepareBuffers (numChannels, numFrames);

    StepConstants k;
    k.alpha = std::pow (2.0, -1.0 / (settings.timeConstant * sampleRate));
    k.maxReductionDb = GetMaxReductionDb();
    k.maxOpenStepDb = -k.maxReductionDb / (settings.openTime * sampleRate);
    k.fastOpenGainStep = 1.0 / (fastOpenSeconds * sampleRate);
    k.maxCloseStepDb = k.maxReductionDb / (settings.closeTime * sampleRate);
    k.threshold = settings.thresholdDb;
    k.secondsPerSample = 1.0 / sampleRate;
    // Levels this far above the threshold's power are above the threshold in decibels too,
    // whatever the rounding of log10: the common case of a playing guitar then needs no
    // logarithm. Closer levels take the exact path.
    k.surelyAbove = std::pow (10.0, k.threshold / 10.0) * 1.001;
    k.ratio = settings.ratio;
    k.holdTime = settings.holdTime;

    fullyOpen = true;
    for (size_t first = 0; first < numChannels; first += 2)
    {
        const size_t count = std::min<size_t> (2, numChannels - first);
        ChannelState channels[2];
        for (size_t i = 0; i < count; ++i)
        {
            const size_t c = first + i;
            channels[i] = { levelPower[c], lastReductionDb[c], heldTime[c], state[c], fastOpening[c] != 0,
                            inputs[c], reductionDb[c].data(), true };
        }
        if (count == 2)
            stepChannels<2> (channels, k, numFrames);
        else
            stepChannels<1> (channels, k, numFrames);
        for (size_t i = 0; i < count; ++i)
        {
            const size_t c = first + i;
            levelPower[c] = channels[i].level;
            lastReductionDb[c] = channels[i].last;
            heldTime[c] = channels[i].held;
            fastOpening[c] = channels[i].fast ? 1 : 0;
            state[c] = channels[i].s;
            fullyOpen = fullyOpen && channels[i].open;
        }
    }
}

void Gain::SetGainReductionDB (const std::vector<std::vector<double>>& newReductionDb)
{
    // Row-wise assignment keeps each row's storage once it is large enough.
    reductionDb.resize (newReductionDb.size());
    for (size_t c = 0; c < newReductionDb.size(); ++c)
        reductionDb[c].assign (newReductionDb[c].begin(), newReductionDb[c].end());
}

double** Gain::Process (double** inputs, size_t numChannels, size_t numFrames)
{
    return Process (reductionDb, inputs, numChannels, numFrames);
}

double** Gain::Process (const std::vector<std::vector<double>>& matrix, double** inputs, size_t numChannels,
                        size_t numFrames)
{
    DSP::_PrepareBuffers (numChannels, numFrames);

    if (numChannels != matrix.size())
        throw std::runtime_error ("Gain module expected to operate on " + std::to_string (matrix.size())
                                  + "channels, but " + std::to_string (numChannels) + " were provided.");
    if (matrix.empty() && numFrames != 0)
        throw std::runtime_error ("No channels expected by gain module, yet " + std::to_string (numFrames)
                                  + " were provided?");
    if (! matrix.empty() && numFrames != matrix.front().size())
        throw std::runtime_error ("Gain module expected to operate on " + std::to_string (matrix.front().size())
                                  + "frames, but " + std::to_string (numFrames) + " were provided.");

    // Fully open (0 dB, a factor of exactly 1) and fully closed (one constant) need no power
    // of ten per sample; the result is the same as computing it.
    for (size_t c = 0; c < numChannels; ++c)
    {
        const double* reduction = matrix[c].data();
        const double* in = inputs[c];
        double* out = outputs[c].data();
        double lastDb = 0.0, lastFactor = 1.0;
        for (size_t i = 0; i < numFrames; ++i)
        {
            const double db = reduction[i];
            if (db != lastDb)
            {
                lastDb = db;
                lastFactor = _DBToLevel (db);
            }
            out[i] = in[i] * lastFactor;
        }
    }
    return _GetPointers();
}
} // namespace dsp::noise_gate
