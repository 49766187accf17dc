// A minimal architecture unit written the way every runtime architecture is: a parser, a
// static registrar in an anonymous namespace and a link anchor. Nothing else in the test
// program refers to this unit except through the anchor.

#include <memory>

#include "nam/registry.h"

namespace nam
{
namespace registry_probe
{
namespace
{
class ProbeConfig : public ModelConfig
{
public:
  std::unique_ptr<DSP> create(std::vector<float>, double sampleRate) override
  {
    return std::make_unique<DSP>(1, 1, sampleRate);
  }
};
} // namespace

std::unique_ptr<ModelConfig> create_config(const nlohmann::json&, double)
{
  return std::make_unique<ProbeConfig>();
}
} // namespace registry_probe
} // namespace nam

namespace
{
nam::ConfigParserHelper _register_RegistryProbe("RegistryProbe", nam::registry_probe::create_config);
}

NAM_DEFINE_ARCHITECTURE_ANCHOR(registry_probe)
