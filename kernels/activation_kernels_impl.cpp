// The activation kernels of one instruction-set level; compiled once per level with
// KERNEL_ISA naming it (see nam/CMakeLists.txt).

#include "kernels/activation_kernels.h"
#include "kernels/simd.h"

namespace kernels
{
namespace KERNEL_ISA
{
namespace
{
// Applies f to whole vectors, then to the tail through a zero-padded vector, so every
// element gets the same arithmetic wherever it sits in the run.
template <class F>
inline __attribute__((always_inline)) void eachVector(float* data, long n, F f)
{
  long i = 0;
  for (; i + kLanes <= n; i += kLanes)
    store(data + i, f(load(data + i)));
  if (i < n)
  {
    float tail[kLanes] = {};
    const long rest = n - i;
    __builtin_memcpy(tail, data + i, sizeof(float) * static_cast<unsigned long>(rest));
    store(tail, f(load(tail)));
    __builtin_memcpy(data + i, tail, sizeof(float) * static_cast<unsigned long>(rest));
  }
}

void tanhRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vtanh(x); });
}

void fastTanhRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vfast_tanh(x); });
}

void sigmoidRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vsigmoid(x); });
}

void siluRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vsilu(x); });
}

void reluRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vrelu(x); });
}

void leakyReluRun(float* data, long n, float slope)
{
  const vfloat s = splat(slope);
  eachVector(data, n, [s](vfloat x) { return vleaky_relu(x, s); });
}

void leakyHardtanhRun(float* data, long n, float minVal, float maxVal, float minSlope, float maxSlope)
{
  eachVector(data, n, [=](vfloat x) { return vleaky_hardtanh(x, minVal, maxVal, minSlope, maxSlope); });
}

void hardtanhRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vhardtanh(x); });
}

void softsignRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vsoftsign(x); });
}

void hardswishRun(float* data, long n)
{
  eachVector(data, n, [](vfloat x) { return vhardswish(x); });
}
} // namespace

extern const ActivationKernels activation_table;
const ActivationKernels activation_table = {tanhRun,     fastTanhRun,      sigmoidRun,  siluRun,    reluRun,
                                            leakyReluRun, leakyHardtanhRun, hardtanhRun, softsignRun, hardswishRun};

} // namespace KERNEL_ISA
} // namespace kernels
