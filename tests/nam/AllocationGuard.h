#pragma once

// Counts heap allocations made by the current thread while alive, and turns on Eigen's
// run-time malloc check (EIGEN_RUNTIME_NO_MALLOC, an assertion in builds with assertions).
// Counting interposes glibc's malloc family; under sanitizers, which own malloc, counting
// is unavailable and tests skip.

#include <cstddef>

namespace halvorn_test
{

class ScopedNoAllocation
{
public:
  ScopedNoAllocation();
  ~ScopedNoAllocation();
  ScopedNoAllocation(const ScopedNoAllocation&) = delete;
  ScopedNoAllocation& operator=(const ScopedNoAllocation&) = delete;

  /// Whether allocations() counts anything in this build.
  static bool available();
  /// malloc/calloc/realloc/aligned allocations on this thread since construction.
  std::size_t allocations() const;

private:
  std::size_t mStart;
};

} // namespace halvorn_test
