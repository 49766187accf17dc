/*
 * Maps an instruction-set level to its activation kernel table, using the baseline table for any
 * level other than avx2 or avx512.
 */
#include "kernels/activation_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::ActivationKernels, activation_table)

namespace kernels
{

const ActivationKernels& activation_kernels(Isa isa)
{
  return pick(isa, baseline::activation_table, avx2::activation_table, avx512::activation_table);
}

const ActivationKernels& activation_kernels()
{
  // Resolved once, on the first call; later calls return the same table without calling
  // active_isa() again.
  static const ActivationKernels& active = activation_kernels(active_isa());
  return active;
}

} // namespace kernels
