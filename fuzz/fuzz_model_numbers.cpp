// Structurally valid model files with mutated numbers. The fuzzer's bytes pick one of a
// few small valid documents of different architectures, overwrite some numbers of its
// configuration (sizes, dilations, kernel sizes, channels, slopes, rates, nested models'
// numbers) with chosen integers or doubles, may change the weight count, then load and run
// the result. Byte-level fuzzing rarely keeps a document valid enough to reach the size
// and shape checks deep in the loaders; this target lives there.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "model_runner.h"
#include "nam/convnet.h"
#include "nam/lstm.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

namespace
{
using nlohmann::json;

// Every document states this rate, and WaveNet weight counts are computed for it as well, so a
// seed's weights match its configuration.
constexpr double kSampleRate = 48000.0;
// Weight counts the fuzzer may ask for: enough to match any mutated small seed.
constexpr size_t kMaxWeightCount = 1 << 16;

// Deterministic pseudo-random weights: the same count and seed always give the same list, so every
// seed document is the same from run to run.
std::vector<float> seededWeights(size_t count, uint32_t seed)
{
  std::vector<float> weights(count);
  uint32_t state = seed * 2654435761u + 1;
  for (float& w : weights)
  {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of the state divided by 2^24 lie in [0, 1), so each weight lies in [-0.2,
    // 0.2). For example, state >> 8 = 0 gives -0.2, and 2^23 gives 0.
    w = 0.4f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.2f;
  }
  return weights;
}

// Wraps a configuration into a complete model document with weightCount generated weights. The
// caller must supply the count the loader expects for that configuration.
json modelDocument(const char* architecture, const json& config, size_t weightCount, uint32_t seed)
{
  return {{"version", "0.7.0"},
          {"architecture", architecture},
          {"config", config},
          {"weights", seededWeights(weightCount, seed)},
          {"sample_rate", kSampleRate}};
}

json waveNet(const json& config, uint32_t seed)
{
  // Sizes the weights with the helper's count for this configuration and kSampleRate, so the
  // weights match the configuration.
  return modelDocument("WaveNet", config, halvorn_fuzz::wavenet_weight_count(config, kSampleRate), seed);
}

json smallWaveNetConfig(int headSize = 1)
{
  // One layer array with 2 channels, kernel 2 and dilations 1 and 2. headSize lets the
  // conditioning model below ask for a head of 2.
  return {{"layers",
           {{{"input_size", 1},
             {"condition_size", 1},
             {"channels", 2},
             {"kernel_size", 2},
             {"dilations", {1, 2}},
             {"activation", "Tanh"},
             {"head_size", headSize},
             {"head_bias", true}}}},
          {"head_scale", 0.5}};
}

// Gating, blending, FiLM, grouped convolutions, head 1x1, an array head of 3 taps and a
// post-stack head.
json richWaveNetConfig()
{
  // A single layer array whose per-layer lists (kernel_sizes, dilations, activation, gating_mode)
  // each have two entries, one for each dilation.
  json layer = {{"input_size", 1},
                {"condition_size", 1},
                {"channels", 4},
                {"bottleneck", 2},
                {"kernel_sizes", {3, 2}},
                {"dilations", {1, 3}},
                {"activation", {{{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, "Tanh"}},
                {"gating_mode", {"gated", "blended"}},
                {"secondary_activation", "Sigmoid"},
                {"groups_input", 2},
                {"layer1x1", {{"active", true}, {"groups", 2}}},
                {"head1x1", {{"active", true}, {"out_channels", 2}, {"groups", 1}}},
                {"conv_pre_film", {{"active", true}, {"shift", true}, {"groups", 1}}},
                {"activation_post_film", {{"active", true}, {"shift", false}, {"groups", 1}}},
                {"head", {{"out_channels", 2}, {"kernel_size", 3}, {"head_dilation", 2}, {"bias", true}}}};
  return {{"layers", {layer}},
          {"head", {{"channels", 3}, {"out_channels", 1}, {"kernel_sizes", {2, 1}}, {"activation", "ReLU"}}},
          {"head_scale", 0.7}};
}

json conditionedWaveNetConfig()
{
  json config = smallWaveNetConfig();
  // Set before the layer is copied, so the second array inherits condition_size 2 as well.
  config["layers"][0]["condition_size"] = 2;
  json second = config["layers"][0];
  second["input_size"] = 2;
  second["channels"] = 1;
  second["kernel_size"] = 3;
  second["dilations"] = {4};
  second["head_size"] = 1;
  // The right-hand side reads the old first layer before the array is replaced, which leaves
  // exactly two layer arrays.
  config["layers"] = {config["layers"][0], second};
  // The nested model is a full document with its own weights. It is built with head_size 2, while
  // both layer arrays take condition_size 2.
  config["condition_dsp"] = waveNet(smallWaveNetConfig(2), 11);
  return config;
}

json slimmableWaveNetConfig()
{
  json config = smallWaveNetConfig();
  // A reference, so these edits land in config itself.
  json& layer = config["layers"][0];
  layer["channels"] = 4;
  layer["slimmable"] = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1, 2, 4}}}}};
  return config;
}

// The shipped profile shape (23 layers, the fast path) at 3 channels.
json a2Config()
{
  // Dilations: layers 0 to 13 cycle through the pattern twice, layer 14 gets 1, layer 15 gets 13,
  // and layers 16 to 22 take the pattern once more. For example, layer 9 gets pattern[2] = 7 and
  // layer 20 gets pattern[4] = 41.
  const int pattern[] = {1, 3, 7, 17, 41, 101, 239};
  json kernelSizes = json::array();
  json dilations = json::array();
  json activations = json::array();
  for (int l = 0; l < 23; ++l)
  {
    // Kernel size 15 only on layers 14 and 15, and 6 everywhere else.
    kernelSizes.push_back(l == 14 || l == 15 ? 15 : 6);
    dilations.push_back(l < 14 ? pattern[l % 7] : (l == 14 ? 1 : (l == 15 ? 13 : pattern[l - 16])));
    activations.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  }
  json layer = {{"input_size", 1},
                {"condition_size", 1},
                {"channels", 3},
                {"bottleneck", 3},
                {"kernel_sizes", kernelSizes},
                {"dilations", dilations},
                {"activation", activations},
                {"layer1x1", {{"active", true}, {"groups", 1}}},
                {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
  return {{"layers", {layer}}, {"head_scale", 0.02}};
}

json convNet(int inChannels, int outChannels, int channels, const std::vector<int>& dilations, bool batchnorm,
             int groups, uint32_t seed)
{
  const json config = {{"channels", channels}, {"dilations", dilations}, {"batchnorm", batchnorm},
                       {"activation", "Tanh"}, {"groups", groups},       {"in_channels", inChannels},
                       {"out_channels", outChannels}};
  json document = modelDocument(
      "ConvNet", config,
      static_cast<size_t>(nam::convnet::ConvNet::num_weights(inChannels, outChannels, channels, dilations, batchnorm, groups)),
      seed);
  if (batchnorm)
  {
    // Running variances and epsilon positive, so the folded scale is finite as in a trained file.
    std::vector<float> weights = document["weights"].get<std::vector<float>>();
    // Every weight becomes at least 0.01, not only the variances and epsilon.
    for (float& w : weights)
      w = std::fabs(w) + 0.01f;
    document["weights"] = weights;
  }
  return document;
}

json lstm(int layers, int inputSize, int hiddenSize, int outChannels, uint32_t seed)
{
  const json config = {{"num_layers", layers},     {"input_size", inputSize},   {"hidden_size", hiddenSize},
                       {"in_channels", inputSize}, {"out_channels", outChannels}};
  return modelDocument("LSTM", config,
                       static_cast<size_t>(nam::lstm::LSTM::num_weights(layers, inputSize, hiddenSize, outChannels)),
                       seed);
}

json linear(int receptiveField, bool bias, int channels, const char* implementation, uint32_t seed)
{
  const json config = {{"receptive_field", receptiveField},
                       {"bias", bias},
                       {"in_channels", channels},
                       {"out_channels", channels},
                       {"implementation", implementation}};
  // One weight per tap plus one for the bias: a receptive field of 5 with a bias gives 6 weights.
  return modelDocument("Linear", config, static_cast<size_t>(receptiveField + (bias ? 1 : 0)), seed);
}

json container()
{
  json submodels = {{{"max_value", 0.5}, {"model", linear(5, true, 1, "direct", 21)}},
                    {{"max_value", 1.0}, {"model", lstm(1, 1, 3, 1, 22)}}};
  // The container itself carries no weights; each submodel's document holds its own.
  json document = modelDocument("SlimmableContainer", {{"submodels", submodels}}, 0, 0);
  return document;
}

std::vector<json> buildSeeds()
{
  // Twelve seeds, each with its own weight seed, so no two share a weight sequence.
  return {waveNet(smallWaveNetConfig(), 1),
          waveNet(richWaveNetConfig(), 2),
          waveNet(conditionedWaveNetConfig(), 3),
          waveNet(slimmableWaveNetConfig(), 4),
          waveNet(a2Config(), 5),
          convNet(1, 1, 3, {1, 2, 4}, true, 1, 6),
          convNet(2, 2, 4, {1, 3}, false, 2, 7),
          lstm(2, 1, 3, 1, 8),
          lstm(1, 2, 4, 2, 9),
          linear(5, true, 2, "direct", 10),
          linear(300, false, 1, "fft", 12),
          container()};
}

const std::vector<json>& seeds()
{
  // Built once on first use and shared by all runs, so callers copy a seed before editing it.
  static const std::vector<json> documents = buildSeeds();
  return documents;
}

// Every number of the configuration, nested models' configurations included, and every
// model's sample rate; never the weights.
void collectNumbers(json& value, std::vector<json*>& numbers)
{
  // Recurses through arrays and objects. A key named weights is skipped at any depth, so the
  // weights of nested models stay untouched too.
  if (value.is_number())
    numbers.push_back(&value);
  else if (value.is_array())
    for (json& entry : value)
      collectNumbers(entry, numbers);
  else if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key() != "weights")
        collectNumbers(it.value(), numbers);
}

json chooseNumber(FuzzedDataProvider& data)
{
  // Integers around powers of two, two small negatives, and the 32- and 64-bit limits, aimed at
  // the loaders' size and overflow checks.
  static const int64_t interesting[] = {0,       1,          2,          3,          4,          7,         8,
                                        15,      16,         17,         255,        256,        257,       511,
                                        512,     513,        1023,       1024,       1025,       4095,      4096,
                                        4097,    65535,      65536,      131071,     131072,     131073,    1 << 20,
                                        -1,      -2,         INT32_MAX,  INT32_MIN,  1LL << 31,  1LL << 32, (1LL << 32) + 2,
                                        1LL << 53, INT64_MAX, INT64_MIN};
  // Six ways to draw a number; the value 5 falls to the default, a small range of doubles.
  switch (data.ConsumeIntegralInRange(0, 5))
  {
    case 0: return data.ConsumeIntegralInRange<int64_t>(-2, 40);
    case 1: return interesting[data.ConsumeIntegralInRange<size_t>(0, std::size(interesting) - 1)];
    case 2: return data.ConsumeIntegral<int32_t>();
    case 3: return data.ConsumeIntegral<int64_t>();
    case 4:
    {
      // Any finite double: a model file cannot hold infinities or NaN.
      const double value = data.ConsumeFloatingPoint<double>();
      // A non-finite draw becomes the largest finite double instead.
      return std::isfinite(value) ? value : std::numeric_limits<double>::max();
    }
    default: return data.ConsumeFloatingPointInRange<double>(-4.0, 64.0);
  }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // A seed that does not load would make the whole target fuzz refusals only.
  for (const json& seed : seeds())
  {
    try
    {
      // Only a throw counts as a failure here. The loaded model is discarded, and a null result
      // passes.
      halvorn_fuzz::load(seed);
    }
    catch (const std::exception& e)
    {
      std::fprintf(stderr, "seed does not load (%s): %s\n", e.what(), seed["config"].dump().c_str());
      std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
  FuzzedDataProvider data(bytes, size);
  // A copy, so edits never reach the cached seed. When the input runs out, FuzzedDataProvider
  // returns the lower bound of each range, so an empty input edits seed 0.
  json document = seeds()[data.ConsumeIntegralInRange<size_t>(0, seeds().size() - 1)];

  std::vector<json*> numbers;
  collectNumbers(document, numbers);
  // At least one edit. The same number can be chosen more than once, and the later value wins.
  const int edits = data.ConsumeIntegralInRange(1, 4);
  for (int e = 0; e < edits && !numbers.empty(); ++e)
  {
    json* target = numbers[data.ConsumeIntegralInRange<size_t>(0, numbers.size() - 1)];
    *target = chooseNumber(data);
  }
  if (data.ConsumeBool())
  {
    // Only the top-level weights are resized; nested models keep their own.
    std::vector<float> weights = document["weights"].get<std::vector<float>>();
    const size_t count = data.ConsumeIntegralInRange<size_t>(0, kMaxWeightCount);
    const std::vector<float> extra = seededWeights(count, 99);
    // Shrinking keeps a prefix of the old weights. Growing keeps all the old weights and fills the
    // new positions from the seed-99 sequence: for example, 10 weights asked to become 12 gain
    // extra[10] and extra[11].
    weights.resize(count);
    for (size_t i = 0; i < count; ++i)
      if (i >= document["weights"].size())
        weights[i] = extra[i];
    document["weights"] = weights;
  }

  // Turning a finding into a regression test starts from the document it ran.
  static const bool printDocuments = std::getenv("HALVORN_FUZZ_PRINT_DOCUMENT") != nullptr;
  if (printDocuments)
    std::fprintf(stderr, "%s\n", document.dump().c_str());

  // A loader rejection ends the input quietly; only crashes, hangs and sanitizer reports surface.
  try
  {
    std::unique_ptr<nam::DSP> model = halvorn_fuzz::load(document);
    if (model)
      halvorn_fuzz::exercise_model(*model, document, document["weights"].size() + 1000);
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
