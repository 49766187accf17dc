#pragma once

// Shared pieces of the benchmark programs: CPU time of the calling thread (robust against
// other load on a shared machine) and the A2 model shape with seeded random weights.

#include <nlohmann/json.hpp>

#include <ctime>
#include <random>
#include <vector>

namespace halvorn_bench
{
/** CPU seconds used by the calling thread. */
inline double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + 1e-9 * static_cast<double> (now.tv_nsec);
}

/** The "config" of the A2 shape with `channels` channels (3 for the shipped profiles). */
inline nlohmann::json a2Config (int channels)
{
    using nlohmann::json;
    const int pattern[] = { 1, 3, 7, 17, 41, 101, 239 };
    json kernelSizes = json::array(), dilations = json::array(), activation = json::array();
    for (int l = 0; l < 23; ++l)
    {
        kernelSizes.push_back (l == 14 || l == 15 ? 15 : 6);
        dilations.push_back (l < 14 ? pattern[l % 7] : l == 14 ? 1 : l == 15 ? 13 : pattern[l - 16]);
        activation.push_back ({ { "type", "LeakyReLU" }, { "negative_slope", 0.01 } });
    }
    json layer = { { "input_size", 1 },          { "condition_size", 1 },
                   { "channels", channels },     { "bottleneck", channels },
                   { "kernel_sizes", kernelSizes }, { "dilations", dilations },
                   { "activation", activation }, { "layer1x1", { { "active", true }, { "groups", 1 } } },
                   { "head", { { "out_channels", 1 }, { "kernel_size", 16 }, { "bias", true } } } };
    return { { "head", nullptr }, { "head_scale", 0.01 }, { "layers", json::array ({ layer }) } };
}

/** Weights for the A2 shape (1871 for 3 channels, 12146 for 8), uniform in ±0.3. */
inline std::vector<float> a2Weights (int channels, unsigned seed = 1234)
{
    const long c = channels;
    const long count = c + 21 * (6 * c * c + 3 * c + c * c) + 2 * (15 * c * c + 3 * c + c * c) + 16 * c + 2;
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-0.3f, 0.3f);
    std::vector<float> weights (static_cast<size_t> (count));
    for (float& w : weights)
        w = distribution (generator);
    return weights;
}
/** A seeded block of white noise in ±0.5, the input every model benchmark runs on. */
inline std::vector<double> noise (int frames)
{
    std::vector<double> in (static_cast<size_t> (frames));
    std::mt19937 generator (7);
    std::uniform_real_distribution<double> distribution (-0.5, 0.5);
    for (double& x : in)
        x = distribution (generator);
    return in;
}
} // namespace halvorn_bench
