#pragma once

// The architecture registry: maps the model file's "architecture" string to the parser
// that turns its "config" object into a ModelConfig.
//
// Adding an architecture (the registrars live in this static library, and a linker drops
// any object file that nothing references, together with its static registrar):
//   1. In the architecture's .cpp, register its parser with a static registrar in an
//      anonymous namespace and define the unit's link anchor:
//          namespace { nam::ConfigParserHelper _register_WaveNet("WaveNet", nam::wavenet::create_config); }
//          NAM_DEFINE_ARCHITECTURE_ANCHOR(wavenet)
//   2. Add NAM_DECLARE_ARCHITECTURE_ANCHOR(wavenet) and a call NAM_USE_ARCHITECTURE_ANCHOR(wavenet)
//      to register_builtin_architectures() in builtin_architectures.cpp.
// ConfigParserRegistry::parse() calls register_builtin_architectures(), so every program
// that loads a model references every anchor; the linker then keeps every architecture
// unit and its registrar runs during static initialisation.
//
// Threads: all registrations happen during static initialisation or once at start-up,
// before the first load; afterwards the map is only read, from any thread, without a lock.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "nam/dsp.h"

/// Defines the link anchor of an architecture unit (at namespace scope of its .cpp).
#define NAM_DEFINE_ARCHITECTURE_ANCHOR(unit)                                                       \
  namespace nam                                                                                    \
  {                                                                                                \
  namespace architecture_anchors                                                                   \
  {                                                                                                \
  void unit() {}                                                                                   \
  }                                                                                                \
  }
/// Declares an anchor defined in another unit (at global namespace scope).
#define NAM_DECLARE_ARCHITECTURE_ANCHOR(unit)                                                      \
  namespace nam                                                                                    \
  {                                                                                                \
  namespace architecture_anchors                                                                   \
  {                                                                                                \
  void unit();                                                                                     \
  }                                                                                                \
  }
/// References an anchor, which makes the linker keep the unit that defines it.
#define NAM_USE_ARCHITECTURE_ANCHOR(unit) ::nam::architecture_anchors::unit()

namespace nam
{

using ConfigParser = std::function<std::unique_ptr<ModelConfig>(const nlohmann::json& config, double sampleRate)>;

class ConfigParserRegistry
{
public:
  /// The process-wide registry, created on first use.
  static ConfigParserRegistry& instance();

  /// Throws std::runtime_error when the name (case-sensitive) is already taken.
  void registerParser(const std::string& name, ConfigParser parser);
  bool has(const std::string& name) const;
  /// Runs the parser registered under name; its exceptions pass through. Throws
  /// std::runtime_error when none is registered.
  std::unique_ptr<ModelConfig> parse(const std::string& name, const nlohmann::json& config,
                                     double sampleRate) const;

private:
  ConfigParserRegistry() = default;
  std::unordered_map<std::string, ConfigParser> mParsers;
};

/// A registrar: constructing one registers a parser. One static instance per architecture.
struct ConfigParserHelper
{
  ConfigParserHelper(const std::string& name, ConfigParser parser);
};

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture,
                                                     const nlohmann::json& config, double sampleRate);

/// References every built-in architecture unit so the linker keeps them (see above). Cheap
/// and idempotent; parse() calls it, and so may embedding code.
void register_builtin_architectures();

} // namespace nam
