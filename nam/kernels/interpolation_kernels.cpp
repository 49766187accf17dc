/*
 * Picks the interpolation kernel table for an instruction-set level, and caches the table of the
 * process's active level on first use.
 */
#include "nam/kernels/interpolation_kernels.h"

#include "nam/kernels/dispatch.h"

NAM_DECLARE_KERNEL_TABLES(nam::kernels::InterpolationKernels, interpolation_table)

namespace nam
{
namespace kernels
{

const InterpolationKernels& interpolation_kernels(Isa isa)
{
  return pick(isa, baseline::interpolation_table, avx2::interpolation_table, avx512::interpolation_table);
}

const InterpolationKernels& interpolation_kernels()
{
  // A function-local static: active_isa() is consulted once and every later call returns that same
  // table.
  static const InterpolationKernels& active = interpolation_kernels(active_isa());
  return active;
}

} // namespace kernels
} // namespace nam
