/*
 * Maps an instruction-set level to its filter kernel table, using the baseline table for any level
 * other than avx2 or avx512.
 */
#include "kernels/filter_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::FilterKernels, filter_table)

namespace kernels
{

const FilterKernels& filter_kernels(Isa isa)
{
  return pick(isa, baseline::filter_table, avx2::filter_table, avx512::filter_table);
}

const FilterKernels& filter_kernels()
{
  // Picked once, on the first call, and reused afterwards.
  static const FilterKernels& active = filter_kernels(active_isa());
  return active;
}

} // namespace kernels
