#pragma once

// Instruction-set levels of the hot kernels. Shipped binaries are built for the x86-64
// baseline (SSE2); the kernels in this folder are compiled once more for each higher level, and one level is chosen once per process from what the CPU (and the
// operating system, which must save the wider registers) supports.
//
//   baseline  x86-64 (SSE2)
//   avx2      x86-64-v3: AVX2, FMA, BMI1/2
//   avx512    x86-64-v4: AVX-512 F, BW, CD, DQ, VL
//
// The environment variable HALVORN_ISA (baseline, avx2 or avx512) lowers the choice, for
// tests and comparisons; it never raises it above what the CPU supports. Any other value is
// ignored.

namespace kernels
{

enum class Isa
{
  baseline = 0,
  avx2 = 1,
  avx512 = 2
};

/// "baseline", "avx2" or "avx512".
const char* isa_name(Isa isa);

/// The highest level this CPU and operating system run.
Isa best_supported_isa();

/// The level every kernel family uses in this process: the best supported one, or the one
/// HALVORN_ISA names if that is lower. Decided on the first call (thread-safe) and fixed
/// from then on.
Isa active_isa();

/// The level HALVORN_ISA asks for, if it names one.
bool requested_isa(Isa& isa);

/// The rule active_isa() applies: `best` unless `request` (HALVORN_ISA's value, or null)
/// names a lower level exactly.
Isa choose_isa(Isa best, const char* request);

} // namespace kernels
