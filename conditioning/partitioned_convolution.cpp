#include "conditioning/partitioned_convolution.h"

#include "conditioning/fourier_tables.h"
#include "kernels/spectrum_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dsp
{
namespace
{
using kernels::spectrum_alignment;

// Hops are powers of two from minHop to maxHop. The first level's hop is minHop, or
// transformedHeadHop for calls of that many samples or more, and the head covers the taps
// before it, twice that. The longest hop bounds the memory a level needs beyond its spectra
// (about eleven hops of floats).
constexpr int minHop = 64;
constexpr int maxHop = 16384;

// With typical calls of at least this many samples, this is the first hop, and a piece of
// half of it or more runs the head by transforms instead of directly: one forward and one
// inverse transform of twice this many samples per piece cost less than the direct form
// from there on, and the first level's products join that inverse. Shorter hops gain
// nothing: their transforms cost as much as the direct form of twice their taps.
constexpr int transformedHeadHop = 128;

// The head's delay line holds each sample twice, lineLength apart, so the taps of any output
// are one contiguous run. A multiple of every first hop: pieces that end on the first
// level's hop boundaries never cross its end.
constexpr int lineLength = 512;
static_assert (lineLength % transformedHeadHop == 0 && lineLength >= 2 * transformedHeadHop,
               "the head's window fits the line");

// The head's taps are whole vectors at every level.
constexpr long headGranule = kernels::pass_granule() / 2;

// The packed spectra of a hop's transforms (2·hop samples) have hop floats per part: the
// hop is the spectrum kernels' stride.
static_assert (minHop % spectrum_alignment() == 0, "every hop is a valid spectrum stride");

// Each sample received earns each level this much more than its share of the work, so that
// every level finishes its frame before its hop ends rather than just at it.
constexpr double paceMargin = 1.0625;

// A staggered instance starts each frame owing this share of it: its steps run that much
// later than an unstaggered one's (well within the margin), so that the two do not start
// the same pass, whose memory is the slowest to come, in the same call.
constexpr double staggerShare = 0.03;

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

// The pace's unit is the time of one radix-2 butterfly of the complex transforms; each
// element of the other passes costs about this many of them (measured on an AVX-512 core,
// where the transforms' passes run at 0.1 to 0.4 ns an element). A product multiplies one
// bin of one partition: about half a butterfly while a level's spectra stay in the
// second-level cache, about one when they stream from memory.
constexpr double gatherWeight = 0.45, butterflyWeight = 1.0, splitWeight = 0.8, unpackWeight = 0.45,
                 mergeWeight = 0.8, outputWeight = 0.4;
constexpr double cachedProductWeight = 0.5, streamedProductWeight = 1.0;
constexpr size_t cachedSpectraBytes = 256 * 1024;

// Bins of products asked for ahead of the steps (see prefetchProducts), enough to cover the
// memory's latency when steps follow each other closely, and at most this many per step:
// a few dozen lines of memory, what the core can have in flight at once (past that, a
// prefetch waits, and a burst of them costs as much as the misses it avoids).
constexpr long prefetchAhead = 1024;
constexpr long prefetchBins = 64;

// The bookkeeping around each step of a pass, in butterflies: a level runs at least one
// step per pass and frame.
constexpr double passOverhead = 8.0;

// Estimated cost of a level per sample, in butterflies: its frame's passes (both
// transforms: about 2.7 elements' weight per sample plus half a butterfly per stage each),
// their bookkeeping, and its products.
double productWeight (long hop, long parts)
{
    return 2 * 2 * (size_t) hop * sizeof (float) * (size_t) parts <= cachedSpectraBytes ? cachedProductWeight
                                                                                         : streamedProductWeight;
}
double levelCost (long hop, long parts, bool transformsShared)
{
    const double stages = std::log2 ((double) hop);
    const double transforms = transformsShared ? 0.0 : 2.7 + stages + passOverhead * (2 * stages + 5) / (double) hop;
    return transforms + productWeight (hop, parts) * (double) parts;
}

// Levels as (hop, partitions).
struct Schedule
{
    std::vector<std::pair<int, int>> levels;
    double cost = 0.0;
};

// The cheapest levels covering taps [2·hop, length), the first with this hop; a first level
// whose transforms the head shares costs its products only.
Schedule planFrom (int hop, long length, bool transformsShared = false)
{
    const long start = 2L * hop;
    Schedule best;
    const int allParts = (int) ((length - start + hop - 1) / hop);
    best.levels = { { hop, allParts } };
    best.cost = levelCost (hop, allParts, transformsShared);
    for (long next = 2L * hop; next <= maxHop && 2 * next < length; next *= 2)
    {
        Schedule rest = planFrom ((int) next, length);
        const int parts = (int) ((2 * next - start) / hop);
        const double cost = levelCost (hop, parts, transformsShared) + rest.cost;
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

// One part of a frame's work: a pass of a transform over its elements, or the products.
struct PartitionedConvolution::Phase
{
    enum class Kind
    {
        forward,
        products,
        inverse
    };
    Kind kind = Kind::forward;
    int pass = 0;         // the transform's pass
    long first = 0;       // its first element (the inverse's output pass starts halfway)
    long elements = 0;    // elements of the pass; products: bins of each partition
    long granule = 0;     // a step's elements are a multiple of this
    long split = 0;       // no step crosses this element (the gather's two hops), or 0
    double weight = 0.0;  // cost of an element, in butterflies
    double perWeight = 0.0; // 1 / weight
    bool cached = false;  // products: the spectra stay in the cache, several partitions
                          // may go in one call
};

struct PartitionedConvolution::Level
{
    int hop = 0;   // N: partition length, samples per hop, and the floats of each part
                   // (real, imaginary) of a packed spectrum
    int parts = 0; // P
    const kernels::FourierTables* tables = nullptr; // real transforms of 2N samples
    float* older = nullptr;    // N: the hop before `newer`
    float* newer = nullptr;    // N: the last complete hop; with `older`, the frame being worked on
    float* filling = nullptr;  // N: the current hop, `fill` samples of it
    float* response = nullptr; // P packed spectra of the partitions, scaled by 1 / 2N
    float* history = nullptr;  // P packed spectra of the last frames, a ring
    float* work = nullptr;     // the transforms' work space
    float* sums = nullptr;     // packed: the products' sum for the frame being worked on
    float* playing = nullptr;  // N: this level's part of the current hop's outputs
    float* next = nullptr;     // N: its part of the next hop's outputs, being made
    // The first level under a transformed head only: the products' sum for the current
    // hop, which the head's inverse takes instead of `playing`, and whether `playing` and
    // `next` hold their samples (made only while calls are short).
    float* sumsPlaying = nullptr;
    bool playingMade = true, nextMade = true;
    std::vector<const float*> slots; // P: the frames' spectra, newest first
    int newest = 0;                  // history slot of the frame being worked on
    int fill = 0;

    std::vector<Phase> program; // one frame's work, in order
    double frameCost = 0.0;     // its estimated cost
    double rate = 0.0;          // credit earned per sample received: the program's cost per
                                // sample of a hop, with the pace's margin
    size_t phase = 0;           // where the frame's work stands: program[phase], at element
    long position = 0;          // `position` (products: of partition `partition`)
    int partition = 0;
    double credit = 0.0; // earned and not yet spent; below zero by less than one step
    double startDebt = 0.0; // owed at each frame's start (see Prepare's stagger)
    size_t productsPhase = 0, inversePhase = 0; // where the program's products and inverse start
    bool streamed = false; // its spectra are too large for the cache (see prefetchProducts)
    long prefetched = 0; // products' bins asked for so far this frame, partition by partition

    size_t spectrumFloats() const noexcept { return 2 * (size_t) hop; }
    bool finished() const noexcept { return phase == program.size(); }
};

struct PartitionedConvolution::Storage
{
    std::vector<std::unique_ptr<float, AlignedFree>> blocks;
    const kernels::SpectrumKernels* kernels = nullptr;

    // The head: its taps reversed, and the delay line (each sample at w and w + lineLength).
    int headTaps = 0;
    float* headReversed = nullptr;
    float* line = nullptr;
    int write = 0;

    // The transformed head (first hop transformedHeadHop, and a first level): the spectra of
    // its two partitions, the current frame's spectrum, the sum going to the inverse, the
    // transforms' work space and their samples.
    bool transformedHead = false;
    float* headResponse = nullptr;
    float* headSpectrum = nullptr;
    float* headSums = nullptr;
    float* headWork = nullptr;
    float* headFrame = nullptr; // 2N: the frame so far, then the inverse's output
    bool lastPieceTransformed = false;

    Work work;

    float* allocate (size_t floats)
    {
        blocks.emplace_back (allocateAligned (floats));
        return blocks.back().get();
    }
};

PartitionedConvolution::PartitionedConvolution() = default;
PartitionedConvolution::~PartitionedConvolution() = default;

void PartitionedConvolution::Prepare (const float* response, int length, int typicalCall, int stagger)
{
    if (response == nullptr)
        length = 0;
    const long taps = std::max (1, length);
    auto next = std::make_unique<Storage>();
    next->kernels = &kernels::spectrum_kernels();

    // The first hop, and the head: the taps before twice it, rounded up to whole vectors.
    const int firstHop = typicalCall >= transformedHeadHop ? transformedHeadHop : minHop;
    const long headLimit = 2L * firstHop;
    next->headTaps = (int) std::min<long> (headLimit, (taps + headGranule - 1) / headGranule * headGranule);
    next->headReversed = next->allocate ((size_t) next->headTaps);
    for (int k = 0; k < next->headTaps && k < length; ++k)
        next->headReversed[next->headTaps - 1 - k] = response[k];
    next->line = next->allocate (2 * (size_t) lineLength);

    next->transformedHead = firstHop == transformedHeadHop && taps > headLimit;
    const Schedule schedule = taps > headLimit ? planFrom (firstHop, taps, next->transformedHead) : Schedule {};
    std::vector<Level> built (schedule.levels.size());
    std::vector<float> scratch (2 * (size_t) maxHop);
    std::vector<float> prepareWork ((size_t) kernels::fourier_work_floats (maxHop));
    for (size_t l = 0; l < built.size(); ++l)
    {
        Level& level = built[l];
        level.hop = schedule.levels[l].first;
        level.parts = schedule.levels[l].second;
        const long hop = level.hop;
        level.tables = &fourierTables (hop);
        const size_t spectrumFloats = level.spectrumFloats();
        level.older = next->allocate ((size_t) hop);
        level.newer = next->allocate ((size_t) hop);
        level.filling = next->allocate ((size_t) hop);
        level.response = next->allocate (spectrumFloats * (size_t) level.parts);
        level.history = next->allocate (spectrumFloats * (size_t) level.parts);
        level.work = next->allocate ((size_t) kernels::fourier_work_floats (hop));
        level.sums = next->allocate (spectrumFloats);
        level.playing = next->allocate ((size_t) hop);
        level.next = next->allocate ((size_t) hop);
        if (l == 0 && next->transformedHead)
            level.sumsPlaying = next->allocate (spectrumFloats);
        level.slots.assign ((size_t) level.parts, nullptr);

        // Level L covers taps from 2N on: a frame's products reach the outputs one hop
        // after the frame's end, so the hop in between is the level's time to make them.
        const long offset = 2 * hop;
        const float scale = 1.0f / (float) (2 * hop);
        for (int p = 0; p < level.parts; ++p)
        {
            std::fill (scratch.begin(), scratch.begin() + 2 * hop, 0.0f);
            const long first = offset + (long) p * hop;
            const long count = std::clamp<long> ((long) length - first, 0, hop);
            for (long i = 0; i < count; ++i)
                scratch[(size_t) i] = response[first + i] * scale;
            next->kernels->real_forward (*level.tables, scratch.data(), level.response + spectrumFloats * (size_t) p,
                                         prepareWork.data());
        }

        // One frame's program: the forward transform pass by pass, the products partition
        // by partition (each one a single stream through its two spectra and the sums,
        // which is faster than interleaving several), the inverse, whose last pass makes
        // only the frame's second half, the valid part of overlap-save.
        double total = 0.0;
        const auto add = [&] (Phase::Kind kind, int pass, long first, long elements, long granule, double weight) {
            Phase phase;
            phase.kind = kind;
            phase.pass = pass;
            phase.first = first;
            phase.elements = elements;
            phase.granule = granule;
            phase.split = kind == Phase::Kind::forward && pass == 0 ? hop / 2 : 0;
            phase.weight = weight;
            phase.perWeight = 1.0 / weight;
            phase.cached = kind == Phase::Kind::products && weight == cachedProductWeight;
            level.program.push_back (phase);
            total += weight * (double) elements * (kind == Phase::Kind::products ? level.parts : 1);
        };
        const int forwardPasses = kernels::forward_passes (hop), inversePasses = kernels::inverse_passes (hop);
        const long granule = kernels::pass_granule();
        for (int pass = 0; pass < forwardPasses; ++pass)
            add (Phase::Kind::forward, pass, 0, kernels::forward_pass_elements (hop, pass), granule,
                 pass == 0 ? gatherWeight : pass == forwardPasses - 1 ? splitWeight : butterflyWeight);
        level.productsPhase = level.program.size();
        add (Phase::Kind::products, 0, 0, hop, spectrum_alignment(), productWeight (hop, level.parts));
        level.inversePhase = level.program.size();
        level.streamed = ! level.program[level.productsPhase].cached;
        for (int pass = 0; pass < inversePasses; ++pass)
        {
            const bool output = pass == inversePasses - 1;
            add (Phase::Kind::inverse, pass, output ? hop / 2 : 0,
                 output ? hop / 2 : kernels::inverse_pass_elements (hop, pass), granule,
                 pass == 0 ? unpackWeight : pass == 1 ? mergeWeight : output ? outputWeight : butterflyWeight);
        }
        level.frameCost = total;
        level.rate = paceMargin * total / (double) hop;
        level.startDebt = staggerShare * std::clamp (stagger, 0, 1) * total;
    }
    if (next->transformedHead)
    {
        // The head's two partitions, taps [0, N) and [N, 2N), as spectra like the levels'.
        const long hop = firstHop;
        const size_t spectrumFloats = 2 * (size_t) hop;
        next->headResponse = next->allocate (2 * spectrumFloats);
        const float scale = 1.0f / (float) (2 * hop);
        for (int p = 0; p < 2; ++p)
        {
            std::fill (scratch.begin(), scratch.begin() + 2 * hop, 0.0f);
            for (long i = 0; i < hop && p * hop + i < length; ++i)
                scratch[(size_t) i] = response[p * hop + i] * scale;
            next->kernels->real_forward (fourierTables (hop), scratch.data(),
                                         next->headResponse + spectrumFloats * (size_t) p, prepareWork.data());
        }
        next->headSpectrum = next->allocate (spectrumFloats);
        next->headSums = next->allocate (spectrumFloats);
        next->headWork = next->allocate ((size_t) kernels::fourier_work_floats (hop));
        next->headFrame = next->allocate (2 * (size_t) hop);
    }
    levels = std::move (built);
    storage = std::move (next);
    Reset();
}

void PartitionedConvolution::Reset() noexcept
{
    if (storage == nullptr)
        return;
    Storage& s = *storage;
    std::fill (s.line, s.line + 2 * lineLength, 0.0f);
    s.write = 0;
    s.lastPieceTransformed = false;
    for (auto& level : levels)
    {
        const size_t hop = (size_t) level.hop;
        for (float* hopBuffer : { level.older, level.newer, level.filling, level.playing, level.next })
            std::fill (hopBuffer, hopBuffer + hop, 0.0f);
        std::fill (level.history, level.history + level.spectrumFloats() * (size_t) level.parts, 0.0f);
        level.newest = 0;
        level.fill = 0;
        // No frame is complete yet: nothing to work on until the first hop ends.
        level.phase = level.program.size();
        level.position = 0;
        level.partition = 0;
        level.credit = 0.0;
        if (level.sumsPlaying != nullptr)
            std::fill (level.sumsPlaying, level.sumsPlaying + level.spectrumFloats(), 0.0f);
        std::fill (level.sums, level.sums + level.spectrumFloats(), 0.0f);
        level.playingMade = level.nextMade = true;
    }
}

void PartitionedConvolution::Process (const float* in, float* out, int n) noexcept
{
    if (storage == nullptr)
    {
        std::fill (out, out + std::max (n, 0), 0.0f);
        return;
    }
    while (n > 0)
    {
        // Pieces end where the head's line wraps and on the first level's hop boundaries;
        // every hop is a multiple of the first and all started together, so every level's
        // boundaries are among them.
        int k = std::min (n, lineLength - storage->write);
        if (! levels.empty())
            k = std::min (k, levels[0].hop - levels[0].fill);
        runPiece (in, out, k);
        in += k;
        out += k;
        n -= k;
    }
}

void PartitionedConvolution::runPiece (const float* in, float* out, int k) noexcept
{
    Storage& s = *storage;
    // All of `in` is stored before `out` is written: they may be the same.
    std::copy (in, in + k, s.line + s.write);
    std::copy (in, in + k, s.line + s.write + lineLength);
    for (auto& level : levels)
        std::copy (in, in + k, level.filling + level.fill);

    const bool transformed = s.transformedHead && 2 * k >= levels[0].hop;
    s.lastPieceTransformed = transformed;
    if (transformed)
        runTransformedHead (out, k); // the head and the first level
    else
    {
        // The head: the window of the piece's first output ends at its sample's second copy.
        s.kernels->direct_convolution (s.headReversed, s.headTaps, s.line + s.write + lineLength - s.headTaps + 1, out,
                                       k);
        s.work.headTaps += (long long) s.headTaps * k;
        if (s.transformedHead && ! levels[0].playingMade)
            makePlaying (levels[0]);
    }
    s.write = (s.write + k) % lineLength;

    for (size_t l = 0; l < levels.size(); ++l)
    {
        Level& level = levels[l];
        if (! (transformed && l == 0))
        {
            const float* add = level.playing + level.fill;
            for (int i = 0; i < k; ++i)
                out[i] += add[i];
        }
        level.fill += k;
        if (! level.finished())
            level.credit += level.rate * k;
    }
    // Each level spends its credit (a step is at least a granule: a level may overspend a
    // little, and then waits for its credit to come back above zero).
    for (auto& level : levels)
        if (! level.finished() && level.credit > 0.0)
            level.credit -= runSteps (level, level.program.size(), level.credit);
    for (size_t l = 0; l < levels.size(); ++l)
        if (levels[l].fill == levels[l].hop)
        {
            // The frame's results are due now (the pace's margin leaves nothing to do here
            // unless calls were cut unusually against the estimates).
            finish (levels[l], levels[l].program.size());
            startHop (levels[l], transformed && l == 0);
        }
}

// The head's two partitions and the first level's sums by one forward and one inverse
// transform of the current frame, as far as it has arrived (the rest of its hop is zeros).
void PartitionedConvolution::runTransformedHead (float* out, int k) noexcept
{
    Storage& s = *storage;
    Level& first = levels[0];
    const long hop = first.hop;
    const auto& kernels = *s.kernels;
    // The last frame's spectrum, unless the head made it, is the first level's first work.
    finish (first, first.productsPhase);
    // A piece that ends the hop transforms the whole frame: its spectrum goes straight to the
    // slot the first level's next frame takes (unless that is the last frame's own, with a
    // single partition), once that level's products, which read the slot's old spectrum, are
    // done. The first level's sums are needed again by later pieces of this hop, unless this
    // one ends it.
    const bool endsHop = first.fill + k == hop;
    float* spectrum = s.headSpectrum;
    float* sums = first.sumsPlaying;
    if (endsHop && first.parts > 1)
    {
        finish (first, first.inversePhase);
        spectrum = first.history + first.spectrumFloats() * (size_t) ((first.newest + 1) % first.parts);
    }
    if (! endsHop)
    {
        std::copy (first.sumsPlaying, first.sumsPlaying + first.spectrumFloats(), s.headSums);
        sums = s.headSums;
    }
    std::copy (first.newer, first.newer + hop, s.headFrame);
    std::copy (first.filling, first.filling + hop, s.headFrame + hop);
    kernels.real_forward (*first.tables, s.headFrame, spectrum, s.headWork);
    const float* frames[] = { spectrum, first.history + first.spectrumFloats() * (size_t) first.newest };
    kernels.multiply_accumulate (frames, s.headResponse, 2, hop, sums, true, 0, hop);
    kernels.real_inverse (*first.tables, sums, s.headFrame, s.headWork);
    std::copy (s.headFrame + hop + first.fill, s.headFrame + hop + first.fill + k, out);
    const int inversePasses = kernels::inverse_passes (hop);
    for (int pass = 0; pass < kernels::forward_passes (hop); ++pass)
        s.work.transformPoints += kernels::forward_pass_elements (hop, pass);
    for (int pass = 0; pass < inversePasses; ++pass)
        s.work.transformPoints += kernels::inverse_pass_elements (hop, pass);
    s.work.products += 2 * hop;
}

// The first level's part of the current hop in samples, which its steps skip while every
// piece goes through the transformed head: a shorter piece needs it now.
void PartitionedConvolution::makePlaying (Level& level) noexcept
{
    Storage& s = *storage;
    const long hop = level.hop;
    const int inversePasses = kernels::inverse_passes (hop);
    for (int pass = 0; pass < inversePasses - 1; ++pass)
        s.kernels->inverse_pass (*level.tables, pass, 0, kernels::inverse_pass_elements (hop, pass), level.sumsPlaying,
                                 nullptr, s.headWork);
    s.kernels->inverse_pass (*level.tables, inversePasses - 1, hop / 2, hop, level.sumsPlaying, level.playing,
                             s.headWork);
    level.playingMade = true;
}

// Runs the level's steps up to program[phase], whatever its credit.
void PartitionedConvolution::finish (Level& level, size_t phase) noexcept
{
    if (level.phase < phase)
        runSteps (level, phase, std::numeric_limits<double>::infinity());
}

// Runs the level's next steps, up to program[until], for about `allowance` (butterflies):
// each step as many elements of the current pass (products: of the current partition) as
// what is left of it pays for, at least one granule. Returns their estimated cost.
double PartitionedConvolution::runSteps (Level& level, size_t until, double allowance) noexcept
{
    Storage& s = *storage;
    const long hop = level.hop;
    if (level.phase == 0 && level.position == 0 && until == level.program.size() && allowance >= level.frameCost
        && level.sumsPlaying == nullptr)
    {
        runFrame (level);
        return level.frameCost;
    }
    double spent = 0.0;
    while (spent < allowance && level.phase < until)
    {
        if (level.phase == level.inversePhase && level.sumsPlaying != nullptr)
        {
            // Under a transformed head the next hop needs the sums, and the samples only
            // if its calls are short: while they are long, the inverse is left out.
            level.nextMade = ! storage->lastPieceTransformed;
            if (! level.nextMade)
            {
                level.phase = level.program.size();
                break;
            }
        }
        const Phase& phase = level.program[level.phase];
        long end = phase.elements;
        if (phase.split > level.position)
            end = phase.split;
        // Elements the allowance pays for (products: bins of one partition).
        const double affordable = std::min ((allowance - spent) * phase.perWeight, (double) hop * level.parts);
        // Granules are powers of two: a mask rounds down.
        const long count = std::min (end - level.position,
                                     std::max (phase.granule, (long) affordable & ~(phase.granule - 1)));
        const long begin = phase.first + level.position;
        double cost = phase.weight * (double) count;
        long advance = count;
        switch (phase.kind)
        {
            case Phase::Kind::forward:
            {
                // The frame is `older` then `newer`; a step's samples lie in one of them.
                const float* time = phase.pass != 0 ? nullptr
                                    : 2 * begin < hop ? level.older + 2 * begin
                                                      : level.newer + (2 * begin - hop);
                s.kernels->forward_pass (*level.tables, phase.pass, begin, begin + count, time,
                                         level.history + level.spectrumFloats() * (size_t) level.newest, level.work);
                s.work.transformPoints += count;
                break;
            }
            case Phase::Kind::products:
            {
                // Partition by partition, the first one starting the sums: every bin adds
                // its partitions in the same order however the work is cut. Spectra in the
                // cache go several whole partitions a call when the credit pays for them.
                const int p = level.partition;
                int partitions = 1;
                if (level.position == 0 && phase.cached)
                    partitions = (int) std::clamp (affordable / (double) hop, 1.0, (double) (level.parts - p));
                const long bins = partitions > 1 ? hop : count;
                const float* response = level.response + level.spectrumFloats() * (size_t) p;
                s.kernels->multiply_accumulate (level.slots.data() + p, response, partitions, hop, level.sums, p > 0,
                                                begin, begin + bins);
                s.work.products += bins * partitions;
                level.partition += partitions - 1;
                cost = phase.weight * (double) (bins * partitions);
                advance = bins;
                break;
            }
            case Phase::Kind::inverse:
            {
                // The output pass starts halfway: its samples are the frame's second half.
                const bool output = phase.pass == kernels::inverse_passes (hop) - 1;
                float* time = output ? level.next + (2 * begin - hop) : nullptr;
                s.kernels->inverse_pass (*level.tables, phase.pass, begin, begin + count, level.sums, time, level.work);
                s.work.transformPoints += count;
                break;
            }
        }
        spent += cost;
        s.work.levelsCost += cost;
        level.position += advance;
        if (level.position == phase.elements)
        {
            level.position = 0;
            if (phase.kind != Phase::Kind::products || ++level.partition == level.parts)
            {
                level.partition = 0;
                ++level.phase;
            }
        }
        if (level.streamed)
        {
            if (level.phase + 2 >= level.productsPhase && level.phase <= level.productsPhase)
                prefetchProducts (level); // from the forward transform's last stage on
            prefetchNextStep (level);
        }
    }
    return spent;
}

// A level too large for the cache: asks for the memory of its next transform step, of a
// few dozen lines (see prefetchBins), so that a step far from the one before (calls of a
// few samples) does not start by waiting for it.
void PartitionedConvolution::prefetchNextStep (const Level& level) noexcept
{
    if (level.finished())
    {
        // The next frame starts by gathering the hop that is now the newest.
        storage->kernels->forward_prefetch (*level.tables, 0, 0, prefetchBins, level.newer, nullptr, level.work);
        return;
    }
    const Phase& phase = level.program[level.phase];
    if (phase.kind == Phase::Kind::products)
        return;
    const long hop = level.hop;
    const long begin = phase.first + level.position;
    long end = std::min (phase.first + phase.elements, begin + prefetchBins);
    if (phase.split > level.position)
        end = std::min (end, phase.first + phase.split);
    const Storage& s = *storage;
    if (phase.kind == Phase::Kind::forward)
    {
        const float* time = phase.pass != 0  ? nullptr
                            : 2 * begin < hop ? level.older + 2 * begin
                                              : level.newer + (2 * begin - hop);
        s.kernels->forward_prefetch (*level.tables, phase.pass, begin, end, time,
                                     level.history + level.spectrumFloats() * (size_t) level.newest, level.work);
    }
    else
    {
        const float* time = phase.pass == kernels::inverse_passes (hop) - 1 ? level.next + (2 * begin - hop) : nullptr;
        s.kernels->inverse_prefetch (*level.tables, phase.pass, begin, end, level.sums, time, level.work);
    }
}

// Keeps the memory of the products up to prefetchAhead bins ahead of the steps asked for,
// so that small steps (calls of a few samples) find their spectra in the cache: they are far
// too large to stay there, and too little of them is read at a time for the hardware to see
// the streams. Each call asks for at most prefetchBins more.
void PartitionedConvolution::prefetchProducts (Level& level) noexcept
{
    const long hop = level.hop;
    const long at = level.phase == level.productsPhase ? (long) level.partition * hop + level.position : 0;
    const long wanted = std::min (at + prefetchAhead, (long) level.parts * hop);
    const long until = std::min (wanted, level.prefetched + prefetchBins);
    constexpr long lineFloats = (long) (arrayAlignment / sizeof (float));
    for (long bin = std::max (level.prefetched, at); bin < until; bin += lineFloats)
    {
        const long partition = bin / hop, b = bin % hop;
        const int slot = (int) ((level.newest - partition + level.parts) % level.parts);
        const float* x = level.history + level.spectrumFloats() * (size_t) slot;
        const float* h = level.response + level.spectrumFloats() * (size_t) partition;
        __builtin_prefetch (x + b);
        __builtin_prefetch (x + hop + b);
        __builtin_prefetch (h + b);
        __builtin_prefetch (h + hop + b);
        __builtin_prefetch (level.sums + b, 1);
        __builtin_prefetch (level.sums + hop + b, 1);
    }
    level.prefetched = std::max (level.prefetched, until);
}

// A whole frame's work at once, when the credit pays for it (short hops in calls of a hop or
// more): the same passes and products as the steps, without the bookkeeping between them.
void PartitionedConvolution::runFrame (Level& level) noexcept
{
    Storage& s = *storage;
    const long hop = level.hop;
    const auto& k = *s.kernels;
    float* spectrum = level.history + level.spectrumFloats() * (size_t) level.newest;
    const int forwardPasses = kernels::forward_passes (hop), inversePasses = kernels::inverse_passes (hop);
    k.forward_pass (*level.tables, 0, 0, hop / 2, level.older, spectrum, level.work);
    k.forward_pass (*level.tables, 0, hop / 2, hop, level.newer, spectrum, level.work);
    for (int pass = 1; pass < forwardPasses; ++pass)
        k.forward_pass (*level.tables, pass, 0, kernels::forward_pass_elements (hop, pass), nullptr, spectrum,
                        level.work);
    if (level.program[(size_t) forwardPasses].cached)
        k.multiply_accumulate (level.slots.data(), level.response, level.parts, hop, level.sums, false, 0, hop);
    else
        for (int p = 0; p < level.parts; ++p)
            k.multiply_accumulate (level.slots.data() + p, level.response + level.spectrumFloats() * (size_t) p, 1, hop,
                                   level.sums, p > 0, 0, hop);
    for (int pass = 0; pass < inversePasses - 1; ++pass)
        k.inverse_pass (*level.tables, pass, 0, kernels::inverse_pass_elements (hop, pass), level.sums, nullptr,
                        level.work);
    k.inverse_pass (*level.tables, inversePasses - 1, hop / 2, hop, level.sums, level.next, level.work);

    for (const auto& phase : level.program)
        (phase.kind == Phase::Kind::products ? s.work.products : s.work.transformPoints)
            += phase.elements * (phase.kind == Phase::Kind::products ? level.parts : 1);
    s.work.levelsCost += level.frameCost;
    level.phase = level.program.size();
}

// A hop is complete: its frame is the next one to work on, and the outputs made from the
// frame before start playing. When the transformed head's last piece completed the hop, it
// has put the frame's spectrum in place, and the level's work starts with the products.
void PartitionedConvolution::startHop (Level& level, bool headTransformedFrame) noexcept
{
    std::swap (level.playing, level.next);
    if (level.sumsPlaying != nullptr)
    {
        std::swap (level.sumsPlaying, level.sums);
        level.playingMade = level.nextMade;
        level.nextMade = true;
    }
    float* oldest = level.older;
    level.older = level.newer;
    level.newer = level.filling;
    level.filling = oldest;
    level.fill = 0;
    if (level.sumsPlaying != nullptr) // the transformed head reads the whole hop
        std::fill (level.filling, level.filling + level.hop, 0.0f);
    level.newest = (level.newest + 1) % level.parts;
    for (int p = 0, slot = level.newest; p < level.parts; ++p, slot = slot > 0 ? slot - 1 : level.parts - 1)
        level.slots[(size_t) p] = level.history + level.spectrumFloats() * (size_t) slot;
    level.phase = 0;
    if (headTransformedFrame)
    {
        if (level.parts == 1) // the head's spectrum waited for the last frame's products
            std::copy (storage->headSpectrum, storage->headSpectrum + level.spectrumFloats(), level.history);
        level.phase = level.productsPhase;
    }
    level.position = 0;
    level.partition = 0;
    level.prefetched = 0;
    // Credit left over is not saved up for a burst later; a debt (a step's overshoot) stays,
    // and a staggered instance starts each frame a little behind.
    level.credit = std::min (level.credit, 0.0) - level.startDebt;
}

std::vector<int> PartitionedConvolution::LevelHops() const
{
    std::vector<int> hops;
    for (const auto& level : levels)
        hops.push_back (level.hop);
    return hops;
}

int PartitionedConvolution::HeadTaps() const noexcept
{
    return storage != nullptr ? storage->headTaps : 0;
}

PartitionedConvolution::Work PartitionedConvolution::WorkDone() const noexcept
{
    return storage != nullptr ? storage->work : Work {};
}
} // namespace dsp
