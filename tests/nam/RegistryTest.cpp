/*
 * Tests the architecture registry. A parser in a static library becomes visible through its anchor
 * macros, and built-in registration can run again. parse hands the parser the config, the rate and
 * its exceptions unchanged, and names must match exactly and can be registered only once.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "nam/registry.h"

// Declares the anchor for the registry_probe unit; using it in the test below makes the test
// reference that unit.
NAM_DECLARE_ARCHITECTURE_ANCHOR(registry_probe)

namespace
{

// Passes only if action throws std::runtime_error with exactly message; any other exception class
// propagates.
void expectRuntimeError(const std::function<void()>& action, const std::string& message)
{
  try
  {
    action();
    ADD_FAILURE() << "expected: " << message;
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The probe unit sits in a static library and is referenced only through its anchor; if
// the linker dropped it, its static registrar would never have run.
TEST(RegistryTest, ArchitectureInStaticLibraryRegistersThroughItsAnchor)
{
  NAM_USE_ARCHITECTURE_ANCHOR(registry_probe);
  ASSERT_TRUE(nam::ConfigParserRegistry::instance().has("RegistryProbe"));
  const auto config = nam::parse_model_config_json("RegistryProbe", nlohmann::json::object(), 44100.0);
  ASSERT_NE(config, nullptr);
  const auto model = config->create({}, 44100.0);
  EXPECT_EQ(model->GetExpectedSampleRate(), 44100.0);
}

TEST(RegistryTest, BuiltinRegistrationIsRepeatableAfterStartUp)
{
  EXPECT_NO_THROW(nam::register_builtin_architectures());
  EXPECT_NO_THROW(nam::register_builtin_architectures());
}

TEST(RegistryTest, ParsePassesConfigAndRateToTheParserAndItsErrorsThrough)
{
  auto& registry = nam::ConfigParserRegistry::instance();
  double seenRate = 0.0;
  nlohmann::json seenConfig;
  // The parser records what it receives and throws when the config asks, so the test can see that
  // parse passes its input and the parser's errors through unchanged.
  registry.registerParser("RegistryEcho", [&](const nlohmann::json& config, double sampleRate) {
    seenConfig = config;
    seenRate = sampleRate;
    if (config.value("fail", false))
      throw std::invalid_argument("echo refused");
    return std::unique_ptr<nam::ModelConfig>();
  });
  // A rate of -1.0 reaches the parser as given.
  nam::parse_model_config_json("RegistryEcho", {{"size", 3}}, -1.0);
  EXPECT_EQ(seenConfig, (nlohmann::json{{"size", 3}}));
  EXPECT_EQ(seenRate, -1.0);
  EXPECT_THROW(registry.parse("RegistryEcho", {{"fail", true}}, 48000.0), std::invalid_argument);
}

TEST(RegistryTest, NamesAreExactAndRegisteredOnce)
{
  auto& registry = nam::ConfigParserRegistry::instance();
  const auto parser = [](const nlohmann::json&, double) { return std::unique_ptr<nam::ModelConfig>(); };
  registry.registerParser("RegistryOnce", parser);
  expectRuntimeError([&] { registry.registerParser("RegistryOnce", parser); },
                     "Config parser already registered for: RegistryOnce");
  // Constructing a ConfigParserHelper under a taken name fails the same way registerParser does.
  expectRuntimeError([&] { nam::ConfigParserHelper second("RegistryOnce", parser); },
                     "Config parser already registered for: RegistryOnce");

  // A name that differs in case or has a trailing space, an empty name, and "wavenet" in lowercase
  // are all not found.
  for (const std::string name : {"registryonce", "RegistryOnce ", "", "wavenet"})
    expectRuntimeError([&] { registry.parse(name, nlohmann::json::object(), 48000.0); },
                       "No config parser registered for architecture: " + name);
  EXPECT_FALSE(registry.has("registryonce"));
}

} // namespace
