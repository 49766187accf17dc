#pragma once

#include "files/ImpulseResponseFile.h"

#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// The cabinet stage: a speaker cabinet's impulse response convolved after the pedals, with a
// dry/wet mix, without latency. The response is resampled to the host rate and its
// convolution engine (dsp::PartitionedConvolution, one per channel) built off the audio
// thread; the audio thread swaps engines by pointer and cross-fades.
namespace quenmar_sound
{
namespace cabinet
{
/** Mix and on/off changes ramp over this long (seconds). */
inline constexpr double rampSeconds = 0.01;
/** A new response cross-fades from the old one over this long (seconds). */
inline constexpr double crossfadeSeconds = 0.02;
} // namespace cabinet

class CabinetStage
{
public:
    CabinetStage();
    ~CabinetStage();

    /** Offers the response the stage plays next; any thread but the audio thread. Once
        prepared, the engine is built here, for the prepared rate and block size; the audio
        thread takes it at its next block and cross-fades from the old response. An engine
        not yet taken is replaced; engines the audio thread has let go of are freed here. */
    void offer (ImpulseResponse response);

    /** Allocates for blocks of up to maxBlockSize samples of 1 or 2 channels and builds the
        last offered response for this rate, so the first block plays it. Outside processing
        (prepareToPlay); waits for an offer() that is building. */
    void prepare (double sampleRate, int maxBlockSize);

    /** Cabinet on `channels` (1 or 2) chain channels of n ≤ maxBlockSize samples, in place,
        at `mix` (0 ... 1) when `active`. Off and settled, the samples are not touched. No
        allocation, no lock, no free. */
    void process (double* const* channels, int numChannels, int n, bool active, float mix) noexcept;

    /** Restarts the convolution's history and the ramps (no allocation). */
    void reset() noexcept;

private:
    struct Engine;

    static std::unique_ptr<Engine> build (const ImpulseResponse& response, double rate, int maxBlockSize);
    void takeEngine() noexcept;
    void retire (Engine*& engine) noexcept;
    void freeRetired(); // under lock

    // offer() and prepare(); never taken by process().
    std::mutex lock;
    std::shared_ptr<const ImpulseResponse> source;  // the last response offered
    std::vector<std::unique_ptr<Engine>> engines;   // every engine not yet freed
    double preparedRate = 0.0;
    int preparedBlock = 0;
    bool prepared = false;

    std::atomic<Engine*> pending { nullptr };
    // Audio thread only (and prepare(), outside processing).
    Engine* current = nullptr;
    Engine* fading = nullptr; // the previous engine, while the cross-fade runs
    int fadeDone = 0, fadeLength = 1;
    juce::AudioBuffer<float> dry, wet, wetOld;
    juce::LinearSmoothedValue<float> gain; // wet share: 0 when off
    bool running = false;   // the engine has been fed since its last reset
    bool fresh = false;     // no block since prepare()
    int maxBlock = 0;
};
} // namespace quenmar_sound
