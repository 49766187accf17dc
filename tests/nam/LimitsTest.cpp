// Size limits of the loader: every absurd size is refused with a message naming its limit,
// before anything that grows with it is allocated; sizes at a limit and real-size models
// still load.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "WaveNetTestConfigs.h"
#include "nam/convnet.h"
#include "nam/get_dsp.h"
#include "nam/json_numbers.h"
#include "nam/limits.h"
#include "nam/lstm.h"
#include "nam/wavenet/config.h"
#include "nam/wavenet/wavenet.h"

namespace
{
using halvorn_test::messageOf;
using halvorn_test::modelDocument;
using nlohmann::json;

// One array of two 2-channel layers (kernel 2, dilations 1 and 2), legacy 1-channel head
// without bias: 41 weights.
json waveNetConfig()
{
  json layer = {{"input_size", 1},     {"condition_size", 1},   {"channels", 2},  {"kernel_size", 2},
                {"dilations", {1, 2}}, {"activation", "Tanh"}, {"head_size", 1}, {"head_bias", false}};
  return {{"layers", json::array({layer})}, {"head_scale", 0.5}};
}

json convNetConfig()
{
  return {{"channels", 2}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "Tanh"}};
}

json lstmConfig()
{
  return {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}};
}

// With no bias the Linear model takes exactly receptive_field weights, which is why callers pass 3
// as the weight count for this config.
json linearConfig()
{
  return {{"receptive_field", 3}, {"bias", false}};
}

// Fills every weight with 0.1. The default of 41 fits waveNetConfig only, yet the ConvNet and LSTM
// refusals keep it too, so their expected messages require the size limit to be reported ahead of
// any weight-count mismatch.
json document(const char* architecture, const json& config, size_t weights = 41)
{
  return modelDocument(architecture, config, std::vector<float>(weights, 0.1f));
}

// Takes the config by value, so each case edits its own copy and the base config functions stay
// unchanged between cases.
json edited(json config, const std::function<void(json&)>& edit)
{
  edit(config);
  return config;
}

// Returns a reference into the caller's config, so edits made through it land in the first layer
// array of that copy.
json& firstArray(json& config)
{
  return config["layers"][0];
}

// n containers, each holding the next as its only submodel, around a 3-tap Linear model.
json nestedContainers(int n)
{
  // Innermost model: a Linear of 3 taps with its 3 weights; with n of 0 it is returned as is.
  json model = document("Linear", linearConfig(), 3);
  // Each pass wraps the model so far as the only submodel of a new container that carries no
  // weights of its own, so n passes give depth n. That is why nestedContainers(9) is refused at
  // depth 9 while nestedContainers(kMaxModelNesting) loads.
  for (int i = 0; i < n; ++i)
    model = modelDocument("SlimmableContainer", {{"submodels", {{{"max_value", 1.0}, {"model", model}}}}}, {});
  return model;
}

// One refusal case: a name for the failure trace, the whole model document, and the exact message
// the loader must throw.
struct Refusal
{
  const char* name;
  json document;
  std::string message;
};

TEST(LimitsTest, AbsurdSizesAreRefusedWithTheLimitTheyExceed)
{
  // Each case changes one size of an otherwise in-range config, so the message can only name that
  // size. The receptive-field cases use 33 dilations of 4096 with kernel 2, giving 1 + 33 x 4096 x
  // (2 - 1) = 135169, above 131072.
  const std::vector<Refusal> cases{
    {"WaveNet kernel size", document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["kernel_size"] = 100000; })),
     "WaveNet: kernel size 100000 exceeds the limit of 4096"},
    {"WaveNet dilation", document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["dilations"] = {1, 4097}; })),
     "WaveNet: dilation 4097 exceeds the limit of 4096"},
    {"WaveNet channels", document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["channels"] = 513; })),
     "WaveNet: channel count 513 exceeds the limit of 512"},
    {"WaveNet bottleneck", document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["bottleneck"] = 1000; })),
     "WaveNet: bottleneck 1000 exceeds the limit of 512"},
    {"WaveNet condition size",
     document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["condition_size"] = 600; })),
     "WaveNet: condition size 600 exceeds the limit of 512"},
    {"WaveNet input channels", document("WaveNet", edited(waveNetConfig(), [](json& c) { c["in_channels"] = 17; })),
     "WaveNet: input channel count 17 exceeds the limit of 16"},
    {"WaveNet output channels", document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["head_size"] = 17; })),
     "WaveNet: output channel count 17 exceeds the limit of 16"},
    // Refused before the per-output-channel block pointers (8 bytes each) are sized: 16 GB.
    {"WaveNet output channels far beyond the limit",
     document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["head_size"] = 2147483647; })),
     "WaveNet: output channel count 2147483647 exceeds the limit of 16"},
    {"WaveNet layers",
     document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["dilations"] = std::vector<int>(257, 1); })),
     "WaveNet: layer count 257 exceeds the limit of 256"},
    {"WaveNet layer arrays",
     document("WaveNet", edited(waveNetConfig(), [](json& c) { c["layers"] = std::vector<json>(17, firstArray(c)); })),
     "WaveNet: layer array count 17 exceeds the limit of 16"},
    {"WaveNet receptive field",
     document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["dilations"] = std::vector<int>(33, 4096); })),
     "WaveNet: receptive field 135169 exceeds the limit of 131072"},
    {"WaveNet array head kernel size",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // Per-array head: kernel 5000 is the only value out of range,
                                  // and the message calls it the head kernel size rather than the
                                  // layer kernel size.
                                  firstArray(c)["head"] = {{"out_channels", 1}, {"kernel_size", 5000}, {"bias", true}};
                                })),
     "WaveNet: head kernel size 5000 exceeds the limit of 4096"},
    {"WaveNet array head dilation",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // Kernel 2 is in range, so only head_dilation 5000 can trigger
                                  // the refusal.
                                  firstArray(c)["head"] = {
                                    {"out_channels", 1}, {"kernel_size", 2}, {"head_dilation", 5000}, {"bias", true}};
                                })),
     "WaveNet: head dilation 5000 exceeds the limit of 4096"},
    {"WaveNet head 1x1",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // An active head 1x1 of 600 output channels is checked against
                                  // the 512 channel limit.
                                  firstArray(c)["head1x1"] = {{"active", true}, {"out_channels", 600}, {"groups", 1}};
                                })),
     "WaveNet: head 1x1 channel count 600 exceeds the limit of 512"},
    {"WaveNet post-stack head kernel size",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // Set on the top-level config rather than on a layer array, so
                                  // the message names the post-stack head; only the second of its
                                  // two kernel sizes is out of range.
                                  c["head"] = {
                                    {"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1, 5000}}, {"activation", "Tanh"}};
                                })),
     "WaveNet: post-stack head kernel size 5000 exceeds the limit of 4096"},
    {"WaveNet post-stack head channels",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // Kernel sizes 1 and 1 are valid, leaving the 513 channels as
                                  // the only size beyond a limit.
                                  c["head"] = {
                                    {"channels", 513}, {"out_channels", 1}, {"kernel_sizes", {1, 1}}, {"activation", "Tanh"}};
                                })),
     "WaveNet: post-stack head channel count 513 exceeds the limit of 512"},
    // 1 rechannel x 512 + 17 taps x 512 x 512 + 512 biases + 512 mix-in + 512 head + head scale.
    {"WaveNet weight storage",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // Summing the terms listed above: 512 + 17 x 512 x 512 (4456448)
                                  // + 3 x 512 + 1 = 4458497, just over 4194304, while each single
                                  // size here stays within its own limit.
                                  json& layer = firstArray(c);
                                  layer["channels"] = 512;
                                  layer["kernel_size"] = 17;
                                  layer["dilations"] = {1};
                                  // An inactive layer 1x1 adds no weights, which keeps the total
                                  // at the sum above.
                                  layer["layer1x1"] = {{"active", false}, {"groups", 1}};
                                })),
     "WaveNet: weight storage 4458497 exceeds the limit of 4194304"},
    {"WaveNet slimmable kernel size",
     document("WaveNet", edited(waveNetConfig(),
                                [](json& c) {
                                  // The same oversized kernel as the first case, with the layer
                                  // marked slimmable: the limit and its message are unchanged.
                                  firstArray(c)["kernel_size"] = 100000;
                                  firstArray(c)["slimmable"] = {{"method", "slice_channels_uniform"}};
                                })),
     "WaveNet: kernel size 100000 exceeds the limit of 4096"},
    {"ConvNet channels", document("ConvNet", edited(convNetConfig(), [](json& c) { c["channels"] = 513; })),
     "ConvNet: channel count 513 exceeds the limit of 512"},
    {"ConvNet dilation", document("ConvNet", edited(convNetConfig(), [](json& c) { c["dilations"] = {1, 100000}; })),
     "ConvNet: dilation 100000 exceeds the limit of 4096"},
    {"ConvNet layers", document("ConvNet", edited(convNetConfig(), [](json& c) { c["dilations"] = std::vector<int>(257, 1); })),
     "ConvNet: layer count 257 exceeds the limit of 256"},
    {"ConvNet receptive field",
     document("ConvNet", edited(convNetConfig(), [](json& c) { c["dilations"] = std::vector<int>(33, 4096); })),
     "ConvNet: receptive field 135169 exceeds the limit of 131072"},
    {"ConvNet input channels", document("ConvNet", edited(convNetConfig(), [](json& c) { c["in_channels"] = 17; })),
     "ConvNet: input channel count 17 exceeds the limit of 16"},
    {"ConvNet output channels", document("ConvNet", edited(convNetConfig(), [](json& c) { c["out_channels"] = 17; })),
     "ConvNet: output channel count 17 exceeds the limit of 16"},
    // Blocks of 2 taps x in x 512 + 512 biases (the first from 1 input), head 1 x (512 + 1).
    {"ConvNet weight storage",
     document("ConvNet", edited(convNetConfig(),
                                [](json& c) {
                                  // Nine blocks of 512 channels: the first 2 x 1 x 512 + 512 =
                                  // 1536, eight more of 2 x 512 x 512 + 512 = 524800 each
                                  // (4198400), head 513, total 4200449; eight blocks would come to
                                  // 3675649 and fit.
                                  c["channels"] = 512;
                                  c["dilations"] = std::vector<int>(9, 1);
                                })),
     "ConvNet: weight storage 4200449 exceeds the limit of 4194304"},
    {"LSTM hidden size", document("LSTM", edited(lstmConfig(), [](json& c) { c["hidden_size"] = 1025; })),
     "LSTM: hidden size 1025 exceeds the limit of 1024"},
    {"LSTM negative hidden size", document("LSTM", edited(lstmConfig(), [](json& c) { c["hidden_size"] = -1; })),
     "LSTM: hidden size -1 is below the minimum of 0"},
    {"LSTM layers", document("LSTM", edited(lstmConfig(), [](json& c) { c["num_layers"] = 17; })),
     "LSTM: layer count 17 exceeds the limit of 16"},
    {"LSTM layers far beyond the limit", document("LSTM", edited(lstmConfig(), [](json& c) { c["num_layers"] = 2000000000; })),
     "LSTM: layer count 2000000000 exceeds the limit of 16"},
    {"LSTM negative layers", document("LSTM", edited(lstmConfig(), [](json& c) { c["num_layers"] = -1; })),
     "LSTM: layer count -1 is below the minimum of 0"},
    {"LSTM input channels",
     document("LSTM", edited(lstmConfig(),
                             [](json& c) {
                               // Both the input size and the input channel count are set to 17, so
                               // whichever key the loader reads, the expected refusal is the
                               // channel limit.
                               c["input_size"] = 17;
                               c["in_channels"] = 17;
                             })),
     "LSTM: input channel count 17 exceeds the limit of 16"},
    {"LSTM output channels", document("LSTM", edited(lstmConfig(), [](json& c) { c["out_channels"] = 17; })),
     "LSTM: output channel count 17 exceeds the limit of 16"},
    // One layer of 4 x 1024 x (1 + 1024) weights, 4 x 1024 biases, 2 x 1024 initial states;
    // head 1 x (1024 + 1).
    {"LSTM weight storage", document("LSTM", edited(lstmConfig(), [](json& c) { c["hidden_size"] = 1024; })),
     "LSTM: weight storage 4205569 exceeds the limit of 4194304"},
    {"Linear receptive field", document("Linear", edited(linearConfig(), [](json& c) { c["receptive_field"] = 131073; })),
     "Linear: receptive field 131073 exceeds the limit of 131072"},
    {"Linear negative receptive field",
     document("Linear", edited(linearConfig(), [](json& c) { c["receptive_field"] = -100000000; })),
     "Linear: receptive field -100000000 is below the minimum of 0"},
    {"Linear input channels", document("Linear", edited(linearConfig(), [](json& c) { c["in_channels"] = 17; })),
     "Linear: input channel count 17 exceeds the limit of 16"},
    {"Linear output channels", document("Linear", edited(linearConfig(), [](json& c) { c["out_channels"] = 17; })),
     "Linear: output channel count 17 exceeds the limit of 16"},
    {"container submodels",
     modelDocument("SlimmableContainer",
                   {{"submodels", std::vector<json>(65, {{"max_value", 1.0}, {"model", nestedContainers(0)}})}}, {}),
     "SlimmableContainer: submodel count 65 exceeds the limit of 64"},
    {"nested containers", nestedContainers(9), "Model: nesting depth 9 exceeds the limit of 8"},
    {"nested condition models",
     [] {
       // Starts from a plain WaveNet and nests it as condition_dsp nine times, so condition models
       // count toward the same depth limit as containers and give the same message.
       json model = document("WaveNet", waveNetConfig());
       // The lambda captures model by reference and runs inside edited before the assignment, so
       // each new level embeds the previous one.
       for (int i = 0; i < 9; ++i)
         model = document("WaveNet", edited(waveNetConfig(), [&](json& c) { c["condition_dsp"] = model; }));
       return model;
     }(),
     "Model: nesting depth 9 exceeds the limit of 8"},
    {"sample rate", edited(document("Linear", linearConfig(), 3), [](json& d) { d["sample_rate"] = 1e12; }),
     "Model: sample rate 1e+12 Hz exceeds the limit of 768000"},
    // Numbers that get<int>() would wrap or convert with undefined behaviour.
    {"kernel size beyond 32 bits",
     document("WaveNet", edited(waveNetConfig(), [](json& c) { firstArray(c)["kernel_size"] = 4294967298LL; })),
     "Model config: number 4294967298 does not fit an int"},
    {"channels 1e300", document("ConvNet", edited(convNetConfig(), [](json& c) { c["channels"] = 1e300; })),
     "Model config: number 1e+300 does not fit an int"},
    {"A2-shaped layer with a huge channel count",
     document("WaveNet", edited(halvorn_test::a2Config(3), [](json& c) { firstArray(c)["bottleneck"] = -1e300; })),
     "Model config: number -1e+300 does not fit an int"},
  };
  for (const Refusal& c : cases)
  {
    // Tags any failure with the case name, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    // messageOf yields the thrown message, or "<no exception>" when the load succeeds; the full
    // text is compared, so a refusal from a different check fails the case.
    EXPECT_EQ(messageOf([&] { nam::get_dsp(c.document); }), c.message);
  }
}

TEST(LimitsTest, SizesAtTheLimitsLoad)
{
  auto waveNet = [](int kernelSize, int dilation) {
    // One 1-channel layer: rechannel 1, taps + bias, mix-in 1, layer 1x1 2, head 1, scale.
    json config = edited(waveNetConfig(), [&](json& c) {
      json& layer = firstArray(c);
      layer["channels"] = 1;
      layer["kernel_size"] = kernelSize;
      layer["dilations"] = {dilation};
    });
    // kernelSize + 7 counts the terms listed above: 1 + (kernelSize + 1) + 1 + 2 + 1 + 1, e.g. 2 +
    // 7 = 9 weights for the dilation case and 4103 at a kernel limit of 4096.
    return document("WaveNet", config, static_cast<size_t>(kernelSize) + 7);
  };
  const struct
  {
    const char* name;
    json document;
  } cases[] = {
    {"kernel size", waveNet(nam::limits::kMaxKernelSize, 1)},
    {"dilation", waveNet(2, nam::limits::kMaxDilation)},
    {"receptive field", document("Linear", edited(linearConfig(), [](json& c) { c["receptive_field"] = 131072; }), 131072)},
    {"input and output channels",
     document("Linear", edited(linearConfig(), [](json& c) { c["in_channels"] = c["out_channels"] = 16; }), 3)},
    {"nesting depth", nestedContainers(nam::limits::kMaxModelNesting)},
    {"submodels",
     [] {
       std::vector<json> submodels;
       // Fills exactly kMaxSubmodels entries, each a 3-tap Linear, with max_value rising as i /
       // 64.0 so no two are equal.
       for (int i = 1; i <= nam::limits::kMaxSubmodels; ++i)
         submodels.push_back({{"max_value", i / 64.0}, {"model", nestedContainers(0)}});
       return modelDocument("SlimmableContainer", {{"submodels", submodels}}, {});
     }()},
    {"sample rate", edited(document("Linear", linearConfig(), 3), [](json& d) { d["sample_rate"] = 768000.0; })},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf([&] { nam::get_dsp(c.document); }), "<no exception>");
  }
}

// The weight count the general engine consumes for a parsed config.
size_t engineWeightCount(const json& config)
{
  // Parses the config as the loader would, at 48000 Hz, to get the layer-array parameters whose
  // weight counts are summed.
  const nam::wavenet::WaveNetConfig parsed = nam::wavenet::parse_config_json(config, 48000.0);
  // Starts at 1 for the head-scale weight outside the layer arrays, the last term in the counts
  // listed earlier.
  long count = 1;
  for (const auto& params : parsed.layer_array_params)
    count += nam::wavenet::detail::LayerArray(params).get_num_weights();
  return static_cast<size_t>(count);
}

TEST(LimitsTest, RealSizeModelsLoadAndRun)
{
  // Two arrays of 16 and 8 channels, kernel 3, dilations 1 .. 512 twice: the size of the
  // larger trained WaveNets.
  std::vector<int> dilations;
  // Dilations 1, 2, 4, ... 512 (ten values), listed twice, give twenty layers per array.
  for (int repeat = 0; repeat < 2; ++repeat)
    for (int d = 1; d <= 512; d *= 2)
      dilations.push_back(d);
  // Kernel-3 gated layers; only an array whose head has a single channel gets a head bias.
  auto array = [&](int inputSize, int channels, int headSize) {
    return json{{"input_size", inputSize}, {"condition_size", 1}, {"channels", channels}, {"kernel_size", 3},
                {"dilations", dilations},  {"activation", "Tanh"}, {"gating_mode", "gated"},
                {"head_size", headSize},   {"head_bias", headSize == 1}};
  };
  // Two arrays, of 16 and then 8 channels; its weight count comes from engineWeightCount, so the
  // document carries the count the engine expects.
  const json large = {{"layers", {array(1, 16, 8), array(16, 8, 1)}}, {"head_scale", 0.02}};
  json general = halvorn_test::a2Config(4); // the shipped shape at a width the fast path does not take
  // A named copy so the lambda that edits the config and the weight count below use the same list.
  std::vector<int> convDilations = dilations;

  const struct
  {
    const char* name;
    json document;
  } cases[] = {
    {"shipped shape, 3 channels",
     modelDocument("WaveNet", halvorn_test::a2Config(3),
                   halvorn_test::randomWeights(static_cast<size_t>(halvorn_test::a2WeightCount(3)), 1))},
    {"shipped shape, 8 channels",
     modelDocument("WaveNet", halvorn_test::a2Config(8),
                   halvorn_test::randomWeights(static_cast<size_t>(halvorn_test::a2WeightCount(8)), 2))},
    {"shipped shape on the general engine",
     modelDocument("WaveNet", general, halvorn_test::randomWeights(engineWeightCount(general), 3))},
    {"large WaveNet", modelDocument("WaveNet", large, halvorn_test::randomWeights(engineWeightCount(large), 4))},
    {"LSTM of hidden size 64, 2 layers",
     document("LSTM", {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 64}},
              static_cast<size_t>(nam::lstm::LSTM::num_weights(2, 1, 64, 1)))},
    {"ConvNet of 32 channels",
     document("ConvNet", edited(convNetConfig(), [&](json& c) {
                c["channels"] = 32;
                c["dilations"] = convDilations;
              }),
              static_cast<size_t>(nam::convnet::ConvNet::num_weights(1, 1, 32, convDilations, false, 1)))},
    {"Linear of 8192 taps", document("Linear", edited(linearConfig(), [](json& c) { c["receptive_field"] = 8192; }), 8192)},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::unique_ptr<nam::DSP> model;
    // ASSERT ends the case on a load failure, so model is never dereferenced while null.
    ASSERT_EQ(messageOf([&] { model = nam::get_dsp(c.document, nam::DspLoadOptions{false}); }), "<no exception>");
    // Reset with 48000 Hz and a maximum block of 64 comes before process, matching the single
    // 64-frame block processed next.
    model->Reset(48000.0, 64);
    std::vector<double> input = halvorn_test::testSignal(64);
    std::vector<double> output(64, 0.0);
    double* in = input.data();
    double* out = output.data();
    model->process(&in, &out, 64);
    // Random weights at real sizes must still give finite output for every sample.
    for (double y : output)
      ASSERT_TRUE(std::isfinite(y));
  }
}

TEST(LimitsTest, IntegersAreReadAsGetIntReadsThemButNeverWrapped)
{
  // Floats are cut toward zero (2.9 to 2, -2.9 to -2, 2147483647.5 to 2147483647) and true reads
  // as 1, while any value outside the int range, such as 2147483648.0, is refused with its JSON
  // text in the message.
  const struct
  {
    json value;
    std::string result; // the int, or the refusal
  } cases[] = {
    {2147483647, "2147483647"},
    {-2147483648LL, "-2147483648"},
    {2.9, "2"},
    {-2.9, "-2"},
    {2147483647.5, "2147483647"},
    {true, "1"},
    {2147483648LL, "Model config: number 2147483648 does not fit an int"},
    {-2147483649LL, "Model config: number -2147483649 does not fit an int"},
    {18446744073709551615ULL, "Model config: number 18446744073709551615 does not fit an int"},
    {2147483648.0, "Model config: number 2147483648.0 does not fit an int"},
    {-1e300, "Model config: number -1e+300 does not fit an int"},
  };
  for (const auto& c : cases)
  {
    // The trace shows the value as JSON text, so a failure names the input.
    SCOPED_TRACE(c.value.dump());
    std::string result;
    // result is set only when json_to_int returns; on a throw the message is compared instead.
    const std::string message = messageOf([&] { result = std::to_string(nam::json_to_int(c.value)); });
    EXPECT_EQ(message == "<no exception>" ? result : message, c.result);
  }
  // A string is not a number: json_to_int throws type_error rather than converting "3".
  EXPECT_THROW(nam::json_to_int("3"), json::type_error);
  // A scalar is not a list, even when it is a single number.
  EXPECT_THROW(nam::json_to_int_list(3), json::type_error);
  // Each list element goes through the same truncation, so 2.5 becomes 2.
  EXPECT_EQ(nam::json_to_int_list({1, 2.5, -3}), (std::vector<int>{1, 2, -3}));
  // A missing key yields the given default, here 4.
  EXPECT_EQ(nam::json_int_value(json::object(), "groups", 4), 4);
  // Looking up a key in a non-object throws type_error rather than returning the default.
  EXPECT_THROW(nam::json_int_value(json::array(), "groups", 4), json::type_error);
}

} // namespace
