/*
 * Keeps one process-wide map from architecture names to parser functions. Registrars add entries
 * through registerParser during static initialisation, and parse looks a name up and runs its
 * parser.
 */
#include "nam/registry.h"

#include <stdexcept>

namespace nam
{

ConfigParserRegistry& ConfigParserRegistry::instance()
{
  // A function-local static is created on first use, so registrars in other units can run before
  // or after this unit's own statics.
  static ConfigParserRegistry inst;
  return inst;
}

void ConfigParserRegistry::registerParser(const std::string& name, ConfigParser parser)
{
  // A duplicate name throws rather than replacing the first parser.
  if (mParsers.count(name) != 0)
    throw std::runtime_error("Config parser already registered for: " + name);
  mParsers.emplace(name, std::move(parser));
}

bool ConfigParserRegistry::has(const std::string& name) const
{
  return mParsers.count(name) != 0;
}

std::unique_ptr<ModelConfig> ConfigParserRegistry::parse(const std::string& name, const nlohmann::json& config,
                                                         double sampleRate) const
{
  // Keeps every architecture unit linked into any program that loads models.
  static const bool builtinsLinked = (register_builtin_architectures(), true);
  (void)builtinsLinked;

  const auto found = mParsers.find(name);
  if (found == mParsers.end())
    throw std::runtime_error("No config parser registered for architecture: " + name);
  return found->second(config, sampleRate);
}

ConfigParserHelper::ConfigParserHelper(const std::string& name, ConfigParser parser)
{
  ConfigParserRegistry::instance().registerParser(name, std::move(parser));
}

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture,
                                                     const nlohmann::json& config, double sampleRate)
{
  return ConfigParserRegistry::instance().parse(architecture, config, sampleRate);
}

} // namespace nam
