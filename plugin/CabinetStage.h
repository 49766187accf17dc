#pragma once

#include "ImpulseResponseFile.h"

#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>
#include <vector>

// The cabinet stage: a speaker cabinet's impulse response convolved after the pedals, with a
// dry/wet mix. The convolution is JUCE's zero-latency partitioned one, which resamples the
// response to the host rate and builds its engines on its own background thread; the
// stage adds no latency.
namespace quenmar_sound
{
namespace cabinet
{
/** Mix and on/off changes ramp over this long (seconds); a new response cross-fades over
    JUCE's own 50 ms. */
inline constexpr double rampSeconds = 0.01;
} // namespace cabinet

class CabinetStage
{
public:
    CabinetStage();
    ~CabinetStage();

    /** Offers the response the stage plays next; any thread but the audio thread. The
        audio thread takes it at its next block and the convolution's background thread
        builds it for the host rate; the stage then cross-fades from the old response
        (JUCE's cross-fade, 50 ms). An offer not yet taken is replaced (and freed here). */
    void offer (ImpulseResponse response);

    /** Allocates for blocks of up to maxBlockSize samples of 1 or 2 channels and builds the
        offered response synchronously, so the first block plays it. Audio thread, outside
        processing (prepareToPlay). */
    void prepare (double sampleRate, int maxBlockSize);

    /** Cabinet on `channels` (1 or 2) chain channels of n ≤ maxBlockSize samples, in place,
        at `mix` (0 ... 1) when `active`. Off and settled, the samples are not touched. No
        allocation, no lock, no free. */
    void process (double* const* channels, int numChannels, int n, bool active, float mix) noexcept;

    /** Restarts the convolution's history and the ramps (no allocation). */
    void reset() noexcept;

private:
    struct Offer
    {
        ImpulseResponse response;
        std::atomic<bool> taken { false };
    };

    void takeOffer() noexcept;
    void freeTakenOffers();

    juce::dsp::Convolution convolution;
    std::atomic<Offer*> pending { nullptr };
    std::vector<std::unique_ptr<Offer>> offers; // under offerLock; the audio thread only marks them taken
    juce::CriticalSection offerLock;            // never taken by process()

    juce::AudioBuffer<float> dry, wet;
    juce::LinearSmoothedValue<float> gain; // wet share: 0 when off
    bool prepared = false;
    bool running = false; // the convolution has been fed since its last reset
    bool fresh = false;   // no block since prepare()
    int maxBlock = 0;
};
} // namespace quenmar_sound
