#pragma once

// Declares a kernel family's per-level tables and picks one. A family defines, in its
// per-level source, `const Table name = {...};` inside kernels::<level>, and its
// dispatcher returns pick(active_isa(), baseline::name, avx2::name, avx512::name).

#include "kernels/isa.h"

/// At global scope in the dispatcher: declares the three levels' tables of a family.
#define KERNELS_DECLARE_TABLES(Type, name)                                                                             \
  namespace kernels                                                                                                    \
  {                                                                                                                    \
  namespace baseline                                                                                                   \
  {                                                                                                                    \
  extern const Type name;                                                                                              \
  }                                                                                                                    \
  namespace avx2                                                                                                       \
  {                                                                                                                    \
  extern const Type name;                                                                                              \
  }                                                                                                                    \
  namespace avx512                                                                                                     \
  {                                                                                                                    \
  extern const Type name;                                                                                              \
  }                                                                                                                    \
  }

namespace kernels
{

template <class Table>
const Table& pick(Isa isa, const Table& baselineTable, const Table& avx2Table, const Table& avx512Table)
{
  switch (isa)
  {
    case Isa::avx512: return avx512Table;
    case Isa::avx2: return avx2Table;
    case Isa::baseline: break;
  }
  return baselineTable;
}

} // namespace kernels
