#include "conditioning/partitioned_convolution.h"

#include "conditioning/fourier_tables.h"
#include "kernels/spectrum_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace dsp
{
namespace
{
using kernels::spectrum_alignment;

// Estimated cost per output sample (nanoseconds on a current x86-64 core at AVX2 or above,
// measured when the transforms were FFTW's; the kernels' own are cheaper but grow alike with
// the hop): one forward and one inverse real transform per hop, and one complex
// multiply-add per bin per partition.
double transformCost (int hop)
{
    return 4.0 + 0.12 * std::log2 ((double) hop);
}
constexpr double partitionCost = 0.1;

// Hops are powers of two from the block size up to this: the longest transform (twice
// this) bounds the work of the one call in which a level's hop completes.
constexpr int maxHop = 16384;
constexpr int minHop = 64;

int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

// The packed spectra of a hop's transforms (2·hop samples) have hop floats per part: the
// hop is the spectrum kernels' stride.
static_assert (minHop % spectrum_alignment() == 0, "every hop is a valid spectrum stride");

// Every array a transform or product touches starts on a cache line: vector loads never
// straddle two.
constexpr size_t arrayAlignment = 64;

float* allocateAligned (size_t floats)
{
    const size_t bytes = (sizeof (float) * std::max<size_t> (floats, 1) + arrayAlignment - 1) / arrayAlignment
                         * arrayAlignment;
    auto* p = static_cast<float*> (std::aligned_alloc (arrayAlignment, bytes));
    if (p == nullptr)
        throw std::bad_alloc();
    std::memset (p, 0, bytes);
    return p;
}

struct AlignedFree
{
    void operator() (float* p) const noexcept { std::free (p); }
};

// Levels as (hop, partitions), cheapest estimated first level on.
struct Schedule
{
    std::vector<std::pair<int, int>> levels;
    double cost = 0.0;
};

// The cheapest levels covering taps [start, length), the first with this hop; start is 0
// for level 0 and the level's own hop for the others.
Schedule planFrom (int hop, long start, long length)
{
    Schedule best;
    const int allParts = (int) ((length - start + hop - 1) / hop);
    best.levels = { { hop, allParts } };
    best.cost = transformCost (hop) + partitionCost * allParts;
    for (long next = 2L * hop; next <= maxHop && next < length; next *= 2)
    {
        Schedule rest = planFrom ((int) next, next, length);
        const int parts = (int) ((next - start) / hop);
        const double cost = transformCost (hop) + partitionCost * parts + rest.cost;
        if (cost < best.cost)
        {
            best.cost = cost;
            best.levels = { { hop, parts } };
            best.levels.insert (best.levels.end(), rest.levels.begin(), rest.levels.end());
        }
    }
    return best;
}

} // namespace

struct PartitionedConvolution::Level
{
    int hop = 0;      // N: partition length, samples between transforms, and the floats
                      // of each part (real, imaginary) of a packed spectrum
    int parts = 0;    // P
    int newest = 0;   // history slot of the current hop's spectrum
    int fill = 0;     // samples of the current hop received
    const kernels::FourierTables* tables = nullptr; // real transforms of 2N samples
    float* frame = nullptr;    // 2N: the previous hop's input, then the current one's (zeros beyond fill)
    float* response = nullptr; // P packed spectra of the partitions, scaled by 1 / 2N
    float* history = nullptr;  // P packed spectra of the last hops' frames, a ring
    float* output = nullptr;   // level 0: Σ over partitions ≥ 1 for the current hop (packed);
                               // levels ≥ 1: their N outputs for the current hop
    std::vector<const float*> slots; // P, filled before each product

    size_t spectrumFloats() const noexcept { return 2 * (size_t) hop; }
    /** The history's spectrum of the hop `age` hops before the current one. */
    float* spectrumOf (int age) const noexcept
    {
        return history + spectrumFloats() * (size_t) ((newest - age + parts) % parts);
    }
};

struct PartitionedConvolution::Storage
{
    std::vector<std::unique_ptr<float, AlignedFree>> blocks;
    float* work = nullptr; // the transforms' work space for the largest hop
    float* time = nullptr; // twice the largest hop
    float* acc = nullptr;  // packed, for the largest hop
    const kernels::SpectrumKernels* kernels = nullptr;

    float* allocate (size_t floats)
    {
        blocks.emplace_back (allocateAligned (floats));
        return blocks.back().get();
    }
};

PartitionedConvolution::PartitionedConvolution() = default;
PartitionedConvolution::~PartitionedConvolution() = default;

void PartitionedConvolution::Prepare (const float* response, int length, int maxBlock)
{
    const int firstHop = std::clamp (nextPowerOfTwo (std::max (1, maxBlock)), minHop, maxHop);
    const long taps = std::max (1, length);
    const Schedule schedule = planFrom (firstHop, 0, taps);

    auto next = std::make_unique<Storage>();
    std::vector<Level> built (schedule.levels.size());
    int largestHop = 0;
    for (const auto& [hop, parts] : schedule.levels)
        largestHop = std::max (largestHop, hop);
    next->work = next->allocate ((size_t) kernels::fourier_work_floats (largestHop));
    next->time = next->allocate (2 * (size_t) largestHop);
    next->acc = next->allocate (2 * (size_t) largestHop);
    next->kernels = &kernels::spectrum_kernels();

    long offset = 0;
    for (size_t l = 0; l < built.size(); ++l)
    {
        Level& level = built[l];
        level.hop = schedule.levels[l].first;
        level.parts = schedule.levels[l].second;
        level.tables = &fourierTables (level.hop);
        const size_t spectrumFloats = level.spectrumFloats();
        level.frame = next->allocate (2 * (size_t) level.hop);
        level.response = next->allocate (spectrumFloats * (size_t) level.parts);
        level.history = next->allocate (spectrumFloats * (size_t) level.parts);
        level.output = next->allocate (l == 0 ? spectrumFloats : (size_t) level.hop);
        level.slots.assign ((size_t) level.parts, nullptr);

        // Level 0 starts at tap 0, level L ≥ 1 at its own hop: its first products reach
        // the outputs one hop after the input they transform, which is when they are due.
        offset = l == 0 ? 0 : level.hop;
        const float scale = 1.0f / (float) (2 * level.hop);
        for (int p = 0; p < level.parts; ++p)
        {
            std::fill (next->time, next->time + 2 * level.hop, 0.0f);
            const long first = offset + (long) p * level.hop;
            const long count = std::clamp<long> ((long) length - first, 0, level.hop);
            for (long i = 0; i < count; ++i)
                next->time[i] = response[first + i] * scale;
            next->kernels->real_forward (*level.tables, next->time, level.response + spectrumFloats * (size_t) p,
                                         next->work);
        }
    }
    levels = std::move (built);
    storage = std::move (next);
}

void PartitionedConvolution::Reset() noexcept
{
    for (size_t l = 0; l < levels.size(); ++l)
    {
        Level& level = levels[l];
        const size_t spectrumFloats = level.spectrumFloats();
        std::fill (level.frame, level.frame + 2 * level.hop, 0.0f);
        std::fill (level.history, level.history + spectrumFloats * (size_t) level.parts, 0.0f);
        std::fill (level.output, level.output + (l == 0 ? spectrumFloats : (size_t) level.hop), 0.0f);
        level.newest = 0;
        level.fill = 0;
    }
}

void PartitionedConvolution::Process (const float* in, float* out, int n) noexcept
{
    if (levels.empty())
    {
        std::fill (out, out + std::max (n, 0), 0.0f);
        return;
    }
    const int firstHop = levels[0].hop;
    while (n > 0)
    {
        // Every hop is a multiple of the first, and all levels started together: a piece
        // that ends at the first level's hop boundary ends at every level's boundary.
        const int k = std::min (n, firstHop - levels[0].fill);
        for (size_t l = 1; l < levels.size(); ++l)
            std::copy (in, in + k, levels[l].frame + levels[l].hop + levels[l].fill);
        runLevelZero (in, out, k); // reads all of `in` before writing `out`
        for (size_t l = 1; l < levels.size(); ++l)
        {
            Level& level = levels[l];
            const float* add = level.output + level.fill;
            for (int i = 0; i < k; ++i)
                out[i] += add[i];
            level.fill += k;
            if (level.fill == level.hop)
                completeHop (level);
        }
        in += k;
        out += k;
        n -= k;
    }
}

// The current hop becomes the previous one; the next starts empty in the next history slot.
void PartitionedConvolution::nextHop (Level& level) noexcept
{
    std::copy (level.frame + level.hop, level.frame + 2 * level.hop, level.frame);
    std::fill (level.frame + level.hop, level.frame + 2 * level.hop, 0.0f);
    level.newest = (level.newest + 1) % level.parts;
    level.fill = 0;
}

void PartitionedConvolution::runLevelZero (const float* in, float* out, int k) noexcept
{
    Level& level = levels[0];
    Storage& s = *storage;
    const int hop = level.hop;
    const size_t spectrumFloats = level.spectrumFloats();
    std::copy (in, in + k, level.frame + hop + level.fill);

    // The current hop as far as it has arrived, against the first partition; the later
    // partitions' sum over earlier hops was made when the previous hop completed.
    float* current = level.spectrumOf (0);
    s.kernels->real_forward (*level.tables, level.frame, current, s.work);
    if (level.parts > 1)
        std::copy (level.output, level.output + spectrumFloats, s.acc);
    level.slots[0] = current;
    s.kernels->multiply_accumulate (level.slots.data(), level.response, 1, hop, s.acc, level.parts > 1);
    s.kernels->real_inverse (*level.tables, s.acc, s.time, s.work);
    std::copy (s.time + hop + level.fill, s.time + hop + level.fill + k, out);

    level.fill += k;
    if (level.fill < hop)
        return;
    nextHop (level);
    if (level.parts > 1)
    {
        for (int p = 1; p < level.parts; ++p)
            level.slots[(size_t) p - 1] = level.spectrumOf (p);
        s.kernels->multiply_accumulate (level.slots.data(), level.response + spectrumFloats, level.parts - 1, hop,
                                        level.output, false);
    }
}

void PartitionedConvolution::completeHop (Level& level) noexcept
{
    Storage& s = *storage;
    const int hop = level.hop;
    s.kernels->real_forward (*level.tables, level.frame, level.spectrumOf (0), s.work);
    for (int p = 0; p < level.parts; ++p)
        level.slots[(size_t) p] = level.spectrumOf (p);
    s.kernels->multiply_accumulate (level.slots.data(), level.response, level.parts, hop, s.acc, false);
    s.kernels->real_inverse (*level.tables, s.acc, s.time, s.work);
    std::copy (s.time + hop, s.time + 2 * hop, level.output);
    nextHop (level);
}

std::vector<int> PartitionedConvolution::LevelHops() const
{
    std::vector<int> hops;
    for (const auto& level : levels)
        hops.push_back (level.hop);
    return hops;
}
} // namespace dsp
