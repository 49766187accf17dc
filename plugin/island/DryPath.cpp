/*
 * Keeps one channel's past input in a sliding history and writes either an FIR-filtered or a
 * whole-sample-delayed copy of each block. prepare() sizes the history, and reset() zeroes it.
 * process() copies each piece of up to maxBlock samples in, then reads taps or delayed samples
 * back from behind it.
 */
#include "island/DryPath.h"

#include <algorithm>
#include <cstring>

namespace quenmar_sound
{
void DryPath::prepare (int maxLookBack, int maxBlockSize)
{
    capacity = std::max (0, maxLookBack);
    maxBlock = std::max (1, maxBlockSize);
    // The newest `capacity` samples move back to the front when a piece would run past
    // the end: about once every (capacity + 2 · maxBlock) / block samples.
    history.assign ((size_t) (2 * capacity + 2 * maxBlock), 0.0);
    // The first block starts with capacity zeros behind it, so look-back reads stay inside the
    // vector.
    position = capacity;
}

void DryPath::reset() noexcept
{
    std::fill (history.begin(), history.end(), 0.0);
    position = capacity;
}

const double* DryPath::process (const IslandLinearResponse& response, const double* in, double* out, int n,
                               bool matchWet) noexcept
{
    const int lookBack = response.lookBackSamples();
    // A response reaching past the kept history is treated as identity and its taps are not used.
    const bool identity = response.taps.empty() || lookBack > capacity;
    if (history.empty())
        return in;

    const int wholeDelay = identity ? 0 : std::max (0, response.latencySamples());
    const bool filtered = matchWet && ! identity;
    for (int done = 0; done < n; done += maxBlock)
    {
        const int k = std::min (maxBlock, n - done);
        // Only the newest capacity samples are kept; older ones cannot be read by any allowed
        // response.
        if (position + k > (int) history.size())
        {
            std::memmove (history.data(), history.data() + position - capacity, sizeof (double) * (size_t) capacity);
            position = capacity;
        }
        double* now = history.data() + position;
        std::copy (in + done, in + done + k, now);

        double* y = out + done;
        if (filtered)
        {
            // One pass over the block per tap: contiguous runs the compiler vectorises.
            std::fill (y, y + k, 0.0);
            for (size_t t = 0; t < response.taps.size(); ++t)
            {
                const double c = response.taps[t];
                // The sample firstTap + t behind each output; lookBack ≤ capacity keeps this in
                // range.
                const double* x = now - response.firstTap - (int) t;
                for (int i = 0; i < k; ++i)
                    y[i] += c * x[i];
            }
        }
        else if (wholeDelay > 0)
        {
            std::copy (now - wholeDelay, now - wholeDelay + k, y);
        }
        position += k;
    }
    // When `in` is returned, `out` is left unwritten.
    return filtered || wholeDelay > 0 ? out : in;
}
} // namespace quenmar_sound
