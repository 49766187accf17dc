#pragma once

// Element-wise activation kernels over runs of floats, one table per instruction-set level
// (kernels/isa.h). All are branch-free and vectorised; Tanh, Sigmoid and SiLU use a
// vector exponential accurate to a few ulp rather than the C library's scalar calls.
// Audio thread: no allocation, no state.

#include "kernels/isa.h"

namespace kernels
{

struct ActivationKernels
{
  void (*tanh)(float* data, long n);
  /// The runtime's rational tanh approximation.
  void (*fast_tanh)(float* data, long n);
  void (*sigmoid)(float* data, long n);
  /// x · sigmoid(x).
  void (*silu)(float* data, long n);
  void (*relu)(float* data, long n);
  void (*leaky_relu)(float* data, long n, float slope);
  /// Identity in [minVal, maxVal], slopes minSlope / maxSlope outside.
  void (*leaky_hardtanh)(float* data, long n, float minVal, float maxVal, float minSlope, float maxSlope);
  void (*hardtanh)(float* data, long n);
  void (*softsign)(float* data, long n);
  void (*hardswish)(float* data, long n);
};

/// The table of the process's active level.
const ActivationKernels& activation_kernels();
/// The table of a given level; for tests and benchmarks comparing levels. The caller makes
/// sure the CPU runs that level.
const ActivationKernels& activation_kernels(Isa isa);

} // namespace kernels
