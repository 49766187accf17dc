/*
 * Chooses the WaveNet kernel table for an instruction-set level, and keeps the active level's
 * table after the first lookup.
 */
#include "kernels/wavenet_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::WaveNetKernels, wavenet_table)

namespace kernels
{

const WaveNetKernels& wavenet_kernels(Isa isa)
{
  return pick(isa, baseline::wavenet_table, avx2::wavenet_table, avx512::wavenet_table);
}

const WaveNetKernels& wavenet_kernels()
{
  // Initialised once, on the first call; later calls return it without asking for the active level
  // again.
  static const WaveNetKernels& active = wavenet_kernels(active_isa());
  return active;
}

} // namespace kernels
