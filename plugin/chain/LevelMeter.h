#pragma once

#include "chain/RollingRmsDetector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace quenmar_sound
{
/** One side (input or output) of the level meters: block peaks and 300 ms rolling RMS of
    two channels, published in dB (floor -60) to the atomics the editor reads. A peak is
    only ever raised here; the editor's read resets it. Audio thread once prepared. */
class LevelMeter
{
public:
    static constexpr float floorDb = -60.0f;

    /** Sizes the RMS windows for the rate (Hz). Allocates: prepareToPlay only. */
    void prepare (double sampleRate)
    {
        const auto windowLength = (size_t) std::max (1L, std::lround (0.3 * sampleRate));
        for (auto& detector : detectors)
            detector.prepare (windowLength);
    }

    /** Measures n samples of each channel and publishes peak and RMS: peak[0..1], rms[0..1]. */
    template <typename Sample>
    void measure (const Sample* left, const Sample* right, int n, std::atomic<float>* peak,
                  std::atomic<float>* rms) noexcept
    {
        raise (peak[0], peakDb (detectors[0].pushBlock (left, n)));
        raise (peak[1], peakDb (detectors[1].pushBlock (right, n)));
        rms[0].store (rmsDb (detectors[0].rms()));
        rms[1].store (rmsDb (detectors[1].rms()));
    }

private:
    static float peakDb (float peakValue) noexcept
    {
        if (peakValue <= 1.0e-12f)
            return floorDb;
        return std::max (floorDb, std::max (-100.0f, 20.0f * std::log10 (peakValue)));
    }

    // +3.0103 dB makes a sine's RMS read like its peak.
    static float rmsDb (double rmsValue) noexcept
    {
        if (rmsValue <= 1.0e-12)
            return floorDb;
        return std::max (floorDb, (float) std::max (-100.0, 20.0 * std::log10 (rmsValue)) + 3.0103f);
    }

    static void raise (std::atomic<float>& published, float value) noexcept
    {
        float current = published.load();
        while (current < value && ! published.compare_exchange_weak (current, value))
        {
        }
    }

    std::array<RollingRmsDetector, 2> detectors;
};
} // namespace quenmar_sound
