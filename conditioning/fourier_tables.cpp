/*
 * Builds, caches and hands out the float twiddle tables for one power-of-two transform size. Each
 * table set lives in one contiguous float vector carved into slices. A FourierTables view holds
 * pointers into those slices. A process-wide map keyed by size, guarded by a mutex, ensures each
 * size is built once.
 */
#include "conditioning/fourier_tables.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace dsp
{
namespace
{
// Keeps the view together with the storage its pointers refer to, so the pointers stay valid as
// long as the entry lives.
struct OwnedTables
{
    kernels::FourierTables view;
    std::vector<float> floats;
};
} // namespace

const kernels::FourierTables& fourierTables (long size)
{
    // A power of two has one bit set: 8 & 7 is 0, while 12 & 11 is 8.
    if (size < kernels::spectrum_alignment() || (size & (size - 1)) != 0)
        throw std::invalid_argument ("transform size must be a power of two of at least "
                                     + std::to_string (kernels::spectrum_alignment()));
    static std::mutex lock;
    static auto* tables = new std::map<long, std::unique_ptr<OwnedTables>>();
    const std::lock_guard<std::mutex> guard (lock);
    // operator[] inserts a null slot for a new size; null means not built yet.
    auto& slot = (*tables)[size];
    if (slot != nullptr)
        return slot->view;

    auto made = std::make_unique<OwnedTables>();
    const long half = size / 2;
    // Twiddle (half), three spread copies (half each), split (size): real and imaginary.
    made->floats.assign ((size_t) (2 * (4 * half + size)), 0.0f);
    float* next = made->floats.data();
    // Hands out consecutive slices of the vector in the order the tables are laid out.
    const auto take = [&next] (long n) {
        float* p = next;
        next += n;
        return p;
    };
    auto& v = made->view;
    v.size = size;
    float* twiddleRe = take (half);
    float* twiddleIm = take (half);
    // In double, so each factor is the nearest float to its exact value.
    for (long j = 0; j < half; ++j)
    {
        const double angle = -2.0 * M_PI * (double) j / (double) size;
        twiddleRe[j] = (float) std::cos (angle);
        twiddleIm[j] = (float) std::sin (angle);
    }
    v.twiddleRe = twiddleRe;
    v.twiddleIm = twiddleIm;
    for (int s = 0; s < 3; ++s)
    {
        // d is 2, 4, then 8. Each run of d entries repeats the twiddle at its start: for d = 4,
        // entries 0 to 3 hold twiddle[0] and entries 4 to 7 hold twiddle[4].
        const long d = 2L << s;
        float* re = take (half);
        float* im = take (half);
        for (long j = 0; j < half; ++j)
        {
            re[j] = twiddleRe[j - j % d];
            im[j] = twiddleIm[j - j % d];
        }
        v.spreadRe[s] = re;
        v.spreadIm[s] = im;
    }
    float* splitRe = take (size);
    float* splitIm = take (size);
    for (long k = 0; k < size; ++k)
    {
        // Half the twiddle's angular step, covering all size entries.
        const double angle = -M_PI * (double) k / (double) size;
        splitRe[k] = (float) std::cos (angle);
        splitIm[k] = (float) std::sin (angle);
    }
    v.splitRe = splitRe;
    v.splitIm = splitIm;
    // Published only once complete, still under the lock.
    slot = std::move (made);
    return slot->view;
}
} // namespace dsp
