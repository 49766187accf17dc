// Parsing WaveNet "config" objects: defaults, legacy forms and every refusal with its text.

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "WaveNetTestConfigs.h"
#include "nam/registry.h"
#include "nam/wavenet/config.h"

namespace
{
using nam::wavenet::GatingMode;
using nam::wavenet::parse_config_json;
using nlohmann::json;

// A small valid general config: one array, 2 channels, legacy head form.
json smallConfig()
{
  json layer = {{"input_size", 1},       {"condition_size", 1}, {"channels", 2},       {"kernel_size", 2},
                {"dilations", {1, 2}},   {"activation", "Tanh"}, {"head_size", 1},     {"head_bias", false}};
  // head_scale 0.5 is the value the defaults test reads back.
  return {{"layers", json::array({layer})}, {"head_scale", 0.5}};
}

// Which exception a refusal must raise. JsonType and JsonMissingKey correspond to nlohmann's
// type_error and out_of_range, whose texts are not pinned.
enum class Kind
{
  Runtime,
  InvalidArgument,
  JsonType,
  JsonMissingKey,
};

struct Refusal
{
  const char* name;
  // Applied to a fresh smallConfig, so each case breaks exactly one thing.
  std::function<void(json&)> edit;
  Kind kind;
  // An empty message with Runtime accepts any runtime_error text; see the check inside the Runtime
  // branch.
  std::string message; // exact, for Runtime and InvalidArgument
};

TEST(WaveNetConfigTest, RefusesBrokenConfigsWithExactMessages)
{
  // Returns a reference to the first layer array, so the case lambdas edit the config in place.
  auto layer = [](json& c) -> json& { return c["layers"][0]; };
  // With kernel_size and empty dilations, the scalar expands to empty kernel_sizes, so
  // LayerArrayParams' invalid_argument passes through the parser unchanged.
  const Refusal cases[] = {
    {"no layer arrays", [](json& c) { c["layers"] = json::array(); }, Kind::Runtime,
     "WaveNet config requires at least one layer array"},
    {"dilations empty with kernel_size",
     [&](json& c) { layer(c)["dilations"] = json::array(); }, Kind::InvalidArgument,
     "LayerArrayParams: kernel_sizes must not be empty"},
    {"both kernel forms",
     [&](json& c) { layer(c)["kernel_sizes"] = {2, 2}; }, Kind::Runtime,
     "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
    {"no kernel form", [&](json& c) { layer(c).erase("kernel_size"); }, Kind::Runtime,
     "Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided"},
    {"kernel_sizes not an array",
     [&](json& c) {
       layer(c).erase("kernel_size");
       layer(c)["kernel_sizes"] = 3;
     },
     Kind::Runtime, "Layer array 0: kernel_sizes must be an array"},
    {"kernel_sizes length",
     [&](json& c) {
       layer(c).erase("kernel_size");
       layer(c)["kernel_sizes"] = {2, 2, 2};
     },
     Kind::Runtime, "Layer array 0: kernel_sizes array size (3) must match dilations size (2)"},
    {"kernel_sizes entry a string",
     [&](json& c) {
       layer(c).erase("kernel_size");
       layer(c)["kernel_sizes"] = {2, "2"};
     },
     Kind::JsonType, ""},
    {"activation array length", [&](json& c) { layer(c)["activation"] = {"Tanh"}; }, Kind::Runtime,
     "Layer array 0: activation array size (1) must match dilations size (2)"},
    {"gating mode capitalised", [&](json& c) { layer(c)["gating_mode"] = "Gated"; }, Kind::Runtime,
     "Invalid gating_mode: Gated"},
    {"gating array length", [&](json& c) { layer(c)["gating_mode"] = {"none"}; }, Kind::Runtime,
     "Layer array 0: gating_mode array size (1) must match dilations size (2)"},
    {"gating entry not a string", [&](json& c) { layer(c)["gating_mode"] = {"none", 1}; }, Kind::JsonType, ""},
    {"secondary array too short when read",
     [&](json& c) {
       layer(c)["gating_mode"] = {"gated", "gated"};
       layer(c)["secondary_activation"] = {"Sigmoid"};
     },
     Kind::Runtime, "Layer array 0: secondary_activation array size must be at least 2"},
    {"secondary array length with none modes",
     [&](json& c) {
       layer(c)["gating_mode"] = {"none", "none"};
       layer(c)["secondary_activation"] = {nullptr, nullptr, nullptr};
     },
     Kind::Runtime, "Layer array 0: secondary_activation array size (3) must match dilations size (2)"},
    {"secondary null for a gated layer",
     [&](json& c) {
       layer(c)["gating_mode"] = {"none", "gated"};
       layer(c)["secondary_activation"] = {nullptr, nullptr};
     },
     Kind::Runtime, ""},
    {"head not an object", [&](json& c) { layer(c)["head"] = 3; }, Kind::Runtime,
     "Layer array 0: 'head' must be a JSON object"},
    {"head kernel_size 0",
     [&](json& c) { layer(c)["head"] = {{"out_channels", 1}, {"kernel_size", 0}, {"bias", true}}; }, Kind::Runtime,
     "Layer array 0: head.kernel_size must be >= 1"},
    {"head without bias", [&](json& c) { layer(c)["head"] = {{"out_channels", 1}, {"kernel_size", 1}}; },
     Kind::JsonMissingKey, ""},
    {"no head at all",
     [&](json& c) {
       layer(c).erase("head_size");
       layer(c).erase("head_bias");
     },
     Kind::Runtime,
     "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
     "'head_bias'"},
    {"missing channels", [&](json& c) { layer(c).erase("channels"); }, Kind::JsonType, ""},
    {"layer1x1 post FiLM without layer1x1",
     [&](json& c) {
       layer(c)["layer1x1"] = {{"active", false}, {"groups", 1}};
       layer(c)["layer1x1_post_film"] = json::object();
     },
     Kind::Runtime, "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
    {"FiLM given as true", [&](json& c) { layer(c)["conv_pre_film"] = true; }, Kind::JsonType, ""},
    {"FiLM given as null", [&](json& c) { layer(c)["conv_pre_film"] = nullptr; }, Kind::JsonType, ""},
    {"layer1x1 without groups", [&](json& c) { layer(c)["layer1x1"] = {{"active", true}}; }, Kind::JsonMissingKey,
     ""},
    {"post-stack head in_channels",
     [](json& c) {
       c["head"] = {{"in_channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};
     },
     Kind::Runtime, "WaveNet config: head.in_channels (2) must equal last layer's head_size (1)"},
    {"post-stack head empty kernels",
     [](json& c) {
       c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", json::array()}, {"activation", "Tanh"}};
     },
     Kind::Runtime, "WaveNet config: head.kernel_sizes must be non-empty"},
    {"slimmable method unknown",
     [&](json& c) { layer(c)["slimmable"] = {{"method", "slice_random"}}; }, Kind::Runtime,
     "SlimmableWavenet: unsupported slimmable method 'slice_random'"},
    {"condition model at another rate",
     [](json& c) {
       c["condition_dsp"] = halvorn_test::modelDocument("WaveNet", smallConfig(), std::vector<float>(41, 0.1f), 44100.0);
     },
     Kind::Runtime, "Condition DSP expected sample rate (44100) doesn't match WaveNet expected sample rate (48000!\n"},
  };
  for (const Refusal& refusal : cases)
  {
    SCOPED_TRACE(refusal.name);
    json config = smallConfig();
    refusal.edit(config);
    // Goes through create_config, so the full entry path runs, including loading the condition
    // model in the last case.
    auto parse = [&] { nam::wavenet::create_config(config, 48000.0); };
    switch (refusal.kind)
    {
      // std::invalid_argument derives from logic_error, not runtime_error, so it escapes this
      // catch and fails the test.
      case Kind::Runtime:
        try
        {
          parse();
          ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
          if (!refusal.message.empty())
          {
            EXPECT_EQ(std::string(e.what()), refusal.message);
          }
        }
        break;
      case Kind::InvalidArgument:
        try
        {
          parse();
          ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e)
        {
          EXPECT_EQ(std::string(e.what()), refusal.message);
        }
        break;
      // A type error here also means a missing required key (channels) and a FiLM given as true or
      // null.
      case Kind::JsonType: EXPECT_THROW(parse(), nlohmann::json::type_error); break;
      case Kind::JsonMissingKey: EXPECT_THROW(parse(), nlohmann::json::out_of_range); break;
    }
  }
}

// The checks run in a fixed order. Each case satisfies every earlier check and breaks the next
// one, so the message shows which check fires first.
TEST(WaveNetConfigTest, LayerArrayParamsChecksVectorLengthsInOrder)
{
  using nam::activations::ActivationConfig;
  // Dilations are fixed at {1, 2}; head kernel size, kernel list and the three per-layer vector
  // lengths vary by case.
  auto make = [](int headKernel, std::vector<int> kernels, size_t activations, size_t gatings, size_t secondaries) {
    return nam::wavenet::LayerArrayParams(1, 1, 1, 1, headKernel, 2, 2, kernels, {1, 2},
                                          std::vector<ActivationConfig>(activations),
                                          std::vector<GatingMode>(gatings, GatingMode::NONE), true, 1, 1, {}, {},
                                          std::vector<ActivationConfig>(secondaries), {}, {}, {}, {}, {}, {}, {}, {});
  };
  struct Case
  {
    std::function<void()> build;
    std::string message;
  };
  // For example, the third case passes a valid head kernel and a non-empty kernel list, and then
  // fails on 2 dilations against 1 kernel size.
  const Case cases[] = {
    {[&] { make(0, {2, 2}, 2, 2, 2); }, "LayerArrayParams: head_kernel_size must be >= 1"},
    {[&] { make(1, {}, 2, 2, 2); }, "LayerArrayParams: kernel_sizes must not be empty"},
    {[&] { make(1, {2}, 2, 2, 2); }, "LayerArrayParams: dilations size (2) must match kernel_sizes size (1)"},
    {[&] { make(1, {2, 2}, 3, 2, 2); }, "LayerArrayParams: dilations size (2) must match activation_configs size (3)"},
    {[&] { make(1, {2, 2}, 2, 1, 2); }, "LayerArrayParams: dilations size (2) must match gating_modes size (1)"},
    {[&] { make(1, {2, 2}, 2, 2, 0); },
     "LayerArrayParams: dilations size (2) must match secondary_activation_configs size (0)"},
  };
  for (const Case& c : cases)
  {
    try
    {
      c.build();
      ADD_FAILURE() << "accepted: " << c.message;
    }
    catch (const std::invalid_argument& e)
    {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(WaveNetConfigTest, DefaultsAndLegacyForms)
{
  const auto parsed = parse_config_json(smallConfig(), 48000.0);
  ASSERT_EQ(parsed.layer_array_params.size(), 1u);
  const auto& p = parsed.layer_array_params[0];
  EXPECT_EQ(parsed.in_channels, 1);
  EXPECT_FALSE(parsed.with_head);
  // The scale is read from the config's head_scale.
  EXPECT_FLOAT_EQ(parsed.head_scale, 0.5f);
  EXPECT_EQ(p.bottleneck, 2); // defaults to channels
  EXPECT_EQ(p.kernel_sizes, (std::vector<int>{2, 2}));
  // When absent, layer1x1 defaults to active with one group.
  EXPECT_TRUE(p.layer1x1.active);
  EXPECT_EQ(p.layer1x1.groups, 1);
  // When absent, head1x1 defaults to inactive, with out_channels equal to channels (2 here).
  EXPECT_FALSE(p.head1x1.active);
  EXPECT_EQ(p.head1x1.out_channels, 2);
  EXPECT_EQ(p.head_kernel_size, 1); // legacy head: one tap, dilation 1
  EXPECT_EQ(p.head_dilation, 1);
  EXPECT_FALSE(p.head_bias);
  EXPECT_EQ(p.gating_modes, (std::vector<GatingMode>{GatingMode::NONE, GatingMode::NONE}));
  EXPECT_FALSE(p.conv_pre_film.active);
}

// Each case merges a gating form into the layer and checks the resulting per-layer modes and the
// secondary activation of layer 1.
TEST(WaveNetConfigTest, GatingAndFiLMForms)
{
  using nam::activations::ActivationType;
  struct Case
  {
    const char* name;
    json edits;
    std::vector<GatingMode> modes;
    ActivationType secondary; // of layer 1
  };
  // A missing secondary activation defaults to Sigmoid, whether gating came from gated true or
  // from an array. A single gating string applies to every layer.
  const Case cases[] = {
    {"legacy gated true", {{"gated", true}}, {GatingMode::GATED, GatingMode::GATED}, ActivationType::Sigmoid},
    {"single blended with secondary",
     {{"gating_mode", "blended"}, {"secondary_activation", "ReLU"}},
     {GatingMode::BLENDED, GatingMode::BLENDED},
     ActivationType::ReLU},
    {"array with per-layer secondaries",
     {{"gating_mode", {"none", "gated"}}, {"secondary_activation", {nullptr, "Hardtanh"}}},
     {GatingMode::NONE, GatingMode::GATED},
     ActivationType::Hardtanh},
    {"array without secondaries", {{"gating_mode", {"blended", "gated"}}}, {GatingMode::BLENDED, GatingMode::GATED},
     ActivationType::Sigmoid},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    json config = smallConfig();
    // update overwrites any keys of the same name in the first layer object.
    config["layers"][0].update(c.edits);
    const auto parsed = parse_config_json(config, 48000.0);
    EXPECT_EQ(parsed.layer_array_params[0].gating_modes, c.modes);
    EXPECT_EQ(parsed.layer_array_params[0].secondary_activation_configs[1].type, c.secondary);
  }

  json config = smallConfig();
  // false means inactive. {} means active with shift. An object with shift false is active without
  // shift.
  config["layers"][0]["conv_pre_film"] = false;
  config["layers"][0]["conv_post_film"] = json::object();
  config["layers"][0]["activation_post_film"] = {{"shift", false}, {"groups", 1}};
  const auto p = parse_config_json(config, 48000.0).layer_array_params[0];
  EXPECT_FALSE(p.conv_pre_film.active);
  EXPECT_TRUE(p.conv_post_film.active);
  EXPECT_TRUE(p.conv_post_film.shift);
  EXPECT_TRUE(p.activation_post_film.active);
  EXPECT_FALSE(p.activation_post_film.shift);
}

TEST(WaveNetConfigTest, EmptySlimmableMethodIsNotSlimmable)
{
  json config = halvorn_test::a2Config();
  config["layers"][0]["slimmable"] = {{"method", ""}};
  // Not slimmable, and not the A2 shape either ("slimmable" is not null): the general engine.
  EXPECT_NE(dynamic_cast<nam::wavenet::WaveNetConfig*>(nam::wavenet::create_config(config, 48000.0).get()), nullptr);
}

// After registration, both the WaveNet and SlimmableContainer parsers are found by name.
TEST(WaveNetRegistrationTest, WaveNetAndContainerParsersAreRegistered)
{
  nam::register_builtin_architectures();
  EXPECT_TRUE(nam::ConfigParserRegistry::instance().has("WaveNet"));
  EXPECT_TRUE(nam::ConfigParserRegistry::instance().has("SlimmableContainer"));
}

} // namespace
