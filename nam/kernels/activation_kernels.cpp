/*
 * Picks the activation kernel table for an instruction-set level, and caches the table of the
 * process's active level.
 */
#include "nam/kernels/activation_kernels.h"

#include "nam/kernels/dispatch.h"

NAM_DECLARE_KERNEL_TABLES(nam::kernels::ActivationKernels, activation_table)

namespace nam
{
namespace kernels
{

const ActivationKernels& activation_kernels(Isa isa)
{
  return pick(isa, baseline::activation_table, avx2::activation_table, avx512::activation_table);
}

const ActivationKernels& activation_kernels()
{
  // A function-local static, so the active level is looked up once and later calls return the same
  // table.
  static const ActivationKernels& active = activation_kernels(active_isa());
  return active;
}

} // namespace kernels
} // namespace nam
