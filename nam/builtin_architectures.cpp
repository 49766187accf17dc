// The list of architecture units built into the runtime. Each line references one unit's
// link anchor so that the unit, and with it its static ConfigParserHelper registrar, is
// linked into every program that loads models (see nam/registry.h).

#include "nam/registry.h"

// NAM_DECLARE_ARCHITECTURE_ANCHOR(<unit>) for each architecture unit goes here.
NAM_DECLARE_ARCHITECTURE_ANCHOR(wavenet)
NAM_DECLARE_ARCHITECTURE_ANCHOR(slimmable_wavenet)
NAM_DECLARE_ARCHITECTURE_ANCHOR(container)
NAM_DECLARE_ARCHITECTURE_ANCHOR(linear)
NAM_DECLARE_ARCHITECTURE_ANCHOR(convnet)
NAM_DECLARE_ARCHITECTURE_ANCHOR(lstm)

namespace nam
{

void register_builtin_architectures()
{
  // NAM_USE_ARCHITECTURE_ANCHOR(<unit>); for each architecture unit goes here.
  NAM_USE_ARCHITECTURE_ANCHOR(wavenet);
  NAM_USE_ARCHITECTURE_ANCHOR(slimmable_wavenet);
  NAM_USE_ARCHITECTURE_ANCHOR(container);
  NAM_USE_ARCHITECTURE_ANCHOR(linear);
  NAM_USE_ARCHITECTURE_ANCHOR(convnet);
  NAM_USE_ARCHITECTURE_ANCHOR(lstm);
}

} // namespace nam
