/*
 * Selects the spectrum kernel table of a given level, or of the process's active level, which is
 * looked up on the first call and then cached.
 */
#include "kernels/spectrum_kernels.h"

#include "kernels/dispatch.h"

KERNELS_DECLARE_TABLES(kernels::SpectrumKernels, spectrum_table)

namespace kernels
{

const SpectrumKernels& spectrum_kernels(Isa isa)
{
  return pick(isa, baseline::spectrum_table, avx2::spectrum_table, avx512::spectrum_table);
}

const SpectrumKernels& spectrum_kernels()
{
  static const SpectrumKernels& active = spectrum_kernels(active_isa());
  return active;
}

} // namespace kernels
