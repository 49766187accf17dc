#include "island/IslandLinearResponse.h"

#include "island/FixedRateNamIsland.h"

#include <nam/dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>

namespace quenmar_sound
{
namespace
{
constexpr int measureBlock = 512;
constexpr int impulseCount = 64;
constexpr double probeHz = 1000.0;

// Taps that hold the island's response: its Lagrange kernels and anti-alias filters ring
// for a fixed time, so the length grows with the host rate (32 at 44.1 kHz, 64 at 96 kHz,
// 128 at 192 kHz). Shorter windows miss the 1 kHz delay by more than 0.05 sample at 192 kHz.
int tapsForRate (double hostRate)
{
    return std::clamp (8 * (int) std::ceil (hostRate / 12000.0), 24, 256);
}

// Host samples per measuring slot: long enough for the island's response to die out.
int slotLength (double hostRate, double modelRate)
{
    return measureBlock * (int) std::ceil (std::max (1.0, hostRate / modelRate));
}
} // namespace

std::shared_ptr<const IslandLinearResponse> IslandLinearResponse::shared (double hostRate, double modelRate)
{
    // A handful of rate pairs per process (the host's rate by a few model rates): the
    // oldest entry goes once the list is full.
    struct Entry
    {
        double hostRate, modelRate;
        std::shared_ptr<const IslandLinearResponse> response;
    };
    static std::mutex lock;
    static std::vector<Entry> entries;
    constexpr size_t maxEntries = 16;

    const std::lock_guard<std::mutex> scoped (lock);
    for (const auto& entry : entries)
        if (entry.hostRate == hostRate && entry.modelRate == modelRate)
            return entry.response;
    auto response = std::make_shared<const IslandLinearResponse> (measure (hostRate, modelRate));
    if (entries.size() == maxEntries)
        entries.erase (entries.begin());
    entries.push_back ({ hostRate, modelRate, response });
    return response;
}

IslandLinearResponse IslandLinearResponse::measure (double hostRate, double modelRate)
{
    IslandLinearResponse response;
    FixedRateNamIsland island;
    island.prepare (hostRate, measureBlock, modelRate);
    if (! island.isActive())
        return response;

    // The base model passes its input through: the island alone is measured.
    nam::DSP identity (1, 1, island.getModelRate());

    // Slots long enough for any island's response to die out; impulse j sits j samples into
    // its slot, so the impulses meet the resampling grid at different phases whatever the
    // ratio of the rates (at 96 kHz, for instance, the grid repeats every two samples).
    const int slot = slotLength (hostRate, island.getModelRate());
    const int length = slot * (impulseCount + 2);
    std::vector<double> x ((size_t) length, 0.0), y ((size_t) length, 0.0);
    for (int j = 0; j < impulseCount; ++j)
        x[(size_t) (slot * (j + 1) + j)] = 1.0;
    for (int start = 0; start < length; start += measureBlock)
        island.process (identity, x.data() + start, y.data() + start, std::min (measureBlock, length - start));

    std::vector<double> mean ((size_t) slot, 0.0);
    for (int j = 0; j < impulseCount; ++j)
        for (int k = 0; k < slot; ++k)
            mean[(size_t) k] += y[(size_t) (slot * (j + 1) + j + k)] / impulseCount;

    // The window of the chosen length that holds the most energy.
    const int count = std::min (tapsForRate (hostRate), slot);
    double windowEnergy = 0.0;
    for (int k = 0; k < count; ++k)
        windowEnergy += mean[(size_t) k] * mean[(size_t) k];
    double bestEnergy = windowEnergy;
    int first = 0;
    for (int start = 1; start + count <= slot; ++start)
    {
        windowEnergy += mean[(size_t) (start + count - 1)] * mean[(size_t) (start + count - 1)]
                      - mean[(size_t) (start - 1)] * mean[(size_t) (start - 1)];
        if (windowEnergy > bestEnergy)
        {
            bestEnergy = windowEnergy;
            first = start;
        }
    }
    response.firstTap = first;
    response.taps.assign (mean.begin() + first, mean.begin() + first + count);

    // Phase delay at 1 kHz. The energy centroid picks the branch: the phase alone is
    // ambiguous once the delay exceeds half a period (host rates below about 12 kHz).
    double energy = 0.0, moment = 0.0;
    for (int k = 0; k < count; ++k)
    {
        const double e = response.taps[(size_t) k] * response.taps[(size_t) k];
        energy += e;
        moment += e * (first + k);
    }
    const double centroid = energy > 0.0 ? moment / energy : (double) first;
    const double omega = 2.0 * M_PI * probeHz / hostRate;
    std::complex<double> h = 0.0;
    for (int k = 0; k < count; ++k)
        h += response.taps[(size_t) k] * std::polar (1.0, -omega * (first + k - centroid));
    response.delaySamples = centroid - std::arg (h) / omega;
    return response;
}

int IslandLinearResponse::latencySamples() const noexcept
{
    return (int) std::lround (delaySamples);
}

int IslandLinearResponse::lookBackSamples() const noexcept
{
    if (taps.empty())
        return 0;
    return std::max ({ 0, latencySamples(), firstTap + (int) taps.size() - 1 });
}

int IslandLinearResponse::maxLookBackSamples (double hostRate, double minModelRate)
{
    // The taps lie inside one slot; the 1 kHz phase delay is within half a period of their
    // energy centroid.
    const double modelRate = minModelRate > 1.0 ? minModelRate : FixedRateNamIsland::defaultModelRate;
    return slotLength (std::max (hostRate, 1.0), modelRate) + (int) std::ceil (std::max (hostRate, 1.0) / (2.0 * probeHz)) + 1;
}
} // namespace quenmar_sound
