/*
 * Detects the highest instruction-set level the CPU and operating system run, and parses the
 * HALVORN_ISA request; active_isa() combines the two once, on its first call, and keeps the
 * result.
 */
#include "kernels/isa.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kernels
{

const char* isa_name(Isa isa)
{
  switch (isa)
  {
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    case Isa::baseline: break;
  }
  // Baseline falls through to here, and so does any value outside the enum.
  return "baseline";
}

Isa best_supported_isa()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The compiler's CPU checks include the operating system's support for the registers
  // (XCR0), not only the CPUID bits.
  __builtin_cpu_init();
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi")
                  && __builtin_cpu_supports("bmi2");
  // v4 requires v3, so avx512 is chosen only when every avx2 feature is present too.
  const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                  && __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq")
                  && __builtin_cpu_supports("avx512vl");
  if (v4)
    return Isa::avx512;
  if (v3)
    return Isa::avx2;
#endif
  // Other architectures and compilers always get baseline.
  return Isa::baseline;
}

namespace
{
bool parse_isa(const char* value, Isa& isa)
{
  if (value == nullptr)
    return false;
  for (Isa candidate : {Isa::baseline, Isa::avx2, Isa::avx512})
  {
    if (std::strcmp(value, isa_name(candidate)) == 0)
    {
      isa = candidate;
      return true;
    }
  }
  return false;
}
} // namespace

bool requested_isa(Isa& isa)
{
  return parse_isa(std::getenv("HALVORN_ISA"), isa);
}

Isa choose_isa(Isa best, const char* request)
{
  Isa requested = best;
  // Only a strictly lower level is taken: with best avx2, "baseline" gives baseline, while
  // "avx512", "AVX2" or an unset variable leave avx2.
  if (parse_isa(request, requested) && static_cast<int>(requested) < static_cast<int>(best))
    return requested;
  return best;
}

Isa active_isa()
{
  static const Isa chosen = choose_isa(best_supported_isa(), std::getenv("HALVORN_ISA"));
  return chosen;
}

} // namespace kernels
