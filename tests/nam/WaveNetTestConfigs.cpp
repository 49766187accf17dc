/*
 * Builds the configurations, weights, signals and model documents that the WaveNet tests share.
 * a2Config writes out the 23-layer single-array shape in full, and a2WeightCount gives the weight
 * count for that shape by formula rather than by parsing. randomWeights and testSignal each seed
 * their own std::mt19937 on every call, so equal arguments always give equal vectors.
 * modelDocument wraps any config and weight vector into a loadable document, which the fused-path
 * test uses to nest a condition model.
 */
#include "WaveNetTestConfigs.h"

#include <cmath>
#include <random>

namespace halvorn_test
{
using nlohmann::json;

// Builds 23 layers: layers 14 and 15 have 15 taps and the other 21 have 6, the split a2WeightCount
// counts. Layers 0 to 13 run the dilation pattern twice, layers 14 and 15 get 1 and 13, and layers
// 16 to 22 run the pattern once more.
json a2Config(int channels)
{
  json kernelSizes = json::array();
  json dilations = json::array();
  json activation = json::array();
  json gating = json::array();
  json secondary = json::array();
  const int pattern[] = {1, 3, 7, 17, 41, 101, 239};
  for (int l = 0; l < 23; ++l)
  {
    kernelSizes.push_back(l == 14 || l == 15 ? 15 : 6);
    if (l < 14)
      dilations.push_back(pattern[l % 7]);
    else if (l == 14)
      dilations.push_back(1);
    else if (l == 15)
      dilations.push_back(13);
    else
      dilations.push_back(pattern[l - 16]);
    activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    gating.push_back("none");
    secondary.push_back(nullptr);
  }
  json layer = {{"input_size", 1},
                {"condition_size", 1},
                {"channels", channels},
                {"bottleneck", channels},
                {"kernel_sizes", kernelSizes},
                {"dilations", dilations},
                {"activation", activation},
                {"gating_mode", gating},
                {"secondary_activation", secondary},
                {"layer1x1", {{"active", true}, {"groups", 1}}},
                {"head1x1", {{"active", false}, {"out_channels", 1}, {"groups", 1}}},
                {"groups_input", 1},
                {"groups_input_mixin", 1},
                {"slimmable", nullptr},
                {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
  // Every FiLM position is written out explicitly, each one inactive.
  for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                          "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
    layer[key] = {{"active", false}, {"shift", true}, {"groups", 1}};
  return {{"head", nullptr}, {"head_scale", 0.0123}, {"layers", json::array({layer})}};
}

long a2WeightCount(int channels)
{
  const long c = channels;
  // rechannel; 21 layers of 6 taps and 2 of 15 (conv, bias, mix-in, 1x1, 1x1 bias); head
  // of 16 taps with bias; head scale.
  const long perLayerFixed = c + c + c * c + c;
  // For 3 channels, perLayerFixed is 18, so the count is 3 + 21·72 + 2·153 + 48 + 1 + 1 = 1871.
  return c + 21 * (6 * c * c + perLayerFixed) + 2 * (15 * c * c + perLayerFixed) + 16 * c + 1 + 1;
}

std::vector<float> randomWeights(size_t count, uint32_t seed, float scale)
{
  std::mt19937 generator(seed);
  // Seeded on each call, so the same count, seed and scale always give the same weights.
  std::uniform_real_distribution<float> distribution(-scale, scale);
  std::vector<float> weights(count);
  for (float& w : weights)
    w = distribution(generator);
  return weights;
}

std::vector<double> testSignal(size_t frames, uint32_t seed)
{
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<double> signal(frames);
  for (size_t t = 0; t < frames; ++t)
  {
    const double x = static_cast<double>(t);
    signal[t] = 0.3 * std::sin(0.031 * x) + 0.15 * std::sin(0.27 * x + 1.0) + noise(generator);
  }
  return signal;
}

json modelDocument(const char* architecture, const json& config, const std::vector<float>& weights,
                   double sampleRate)
{
  return {{"version", "0.7.0"},
          {"architecture", architecture},
          {"config", config},
          {"weights", weights},
          {"sample_rate", sampleRate}};
}

} // namespace halvorn_test
