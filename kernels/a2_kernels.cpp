/*
 * Provides one A2 kernel table per instruction-set level, picks among them by Isa, and fixes the
 * process's table on its first call.
 */
#include "kernels/a2_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::A2Kernels, a2_table)

namespace kernels
{

const A2Kernels& a2_kernels(Isa isa)
{
  return pick(isa, baseline::a2_table, avx2::a2_table, avx512::a2_table);
}

const A2Kernels& a2_kernels()
{
  static const A2Kernels& active = a2_kernels(active_isa());
  return active;
}

} // namespace kernels
