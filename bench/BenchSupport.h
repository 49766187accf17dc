#pragma once

// Shared pieces of the benchmark programs: CPU time of the calling thread (robust against
// other load on a shared machine) and the A2 model shape with seeded random weights.

#include <nlohmann/json.hpp>

#include <ctime>
#include <random>
#include <string>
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
/** The "two-array 16/8 tanh WaveNet" benchmark shape (13,320 multiply-adds per sample).
    Array 1: input 1, condition 1, 16 channels (bottleneck 16), head size 8, kernel 3,
    dilations 1, 2, 4, ..., 512, Tanh, not gated, no head bias. Array 2: input 16,
    condition 1, 8 channels, head size 1, kernel 3, the same dilations, Tanh, head bias.
    Head scale 0.02. */
inline nlohmann::json wideWaveNetConfig()
{
    using nlohmann::json;
    json dilations = json::array();
    for (int d = 1; d <= 512; d *= 2)
        dilations.push_back (d);
    auto array = [&dilations] (int input, int channels, int head, bool headBias) {
        return json { { "input_size", input },    { "condition_size", 1 }, { "channels", channels },
                      { "head_size", head },      { "kernel_size", 3 },    { "dilations", dilations },
                      { "activation", "Tanh" },   { "gated", false },      { "head_bias", headBias } };
    };
    return { { "head", nullptr }, { "head_scale", 0.02 }, { "layers", json::array ({ array (1, 16, 8, false), array (16, 8, 1, true) }) } };
}

/** Multiply-adds per sample of wideWaveNetConfig(): per array, the rechannel, ten layers
    of convolution (3 taps), mix-in and layer 1x1, and the head 1x1. */
constexpr long wideWaveNetMacs = (1 * 16 + 10 * (3 * 16 * 16 + 16 + 16 * 16) + 16 * 8)
                               + (16 * 8 + 10 * (3 * 8 * 8 + 8 + 8 * 8) + 8 * 1);

/** Weights of wideWaveNetConfig(): per array the rechannel, per layer the convolution
    with its bias, the mix-in and the layer 1x1 with its bias, then the head (with a bias in
    the second array); the head scale last. */
constexpr long wideWaveNetWeights = (1 * 16 + 10 * (3 * 16 * 16 + 16 + 16 + 16 * 16 + 16) + 16 * 8)
                                  + (16 * 8 + 10 * (3 * 8 * 8 + 8 + 8 + 8 * 8 + 8) + 8 * 1 + 1) + 1;

/** A whole model-file document around a config and its weights. */
inline nlohmann::json modelDocument (const std::string& architecture, const nlohmann::json& config,
                                     const std::vector<float>& weights)
{
    return { { "version", "0.7.0" }, { "architecture", architecture }, { "config", config },
             { "weights", weights }, { "sample_rate", 48000 } };
}

/** Seeded weights in ±scale. */
inline std::vector<float> uniformWeights (size_t count, float scale, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-scale, scale);
    std::vector<float> weights (count);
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
