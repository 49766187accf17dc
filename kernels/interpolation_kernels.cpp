/*
 * Hands out the Lagrange interpolation table of a given level, or of the process's active level,
 * which is looked up on the first call and then cached.
 */
#include "kernels/interpolation_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::InterpolationKernels, interpolation_table)

namespace kernels
{

const InterpolationKernels& interpolation_kernels(Isa isa)
{
  return pick(isa, baseline::interpolation_table, avx2::interpolation_table, avx512::interpolation_table);
}

const InterpolationKernels& interpolation_kernels()
{
  static const InterpolationKernels& active = interpolation_kernels(active_isa());
  return active;
}

} // namespace kernels
