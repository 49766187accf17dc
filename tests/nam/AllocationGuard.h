#pragma once

// Counts what real-time code must never do on the calling thread while a guard is alive:
// heap allocations, frees, and lock acquisitions (mutexes and read-write locks, which is
// what std::mutex, juce::CriticalSection, juce::WaitableEvent and the shared_ptr atomics
// end in). Also turns on Eigen's run-time malloc check (EIGEN_RUNTIME_NO_MALLOC, an
// assertion in builds with assertions). Counting interposes glibc's malloc family and
// pthread lock entry points for the whole executable, including plug-in bundles it loads;
// under sanitizers, which own those functions, counting is unavailable and tests skip.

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

  /// Whether the counters count anything in this build.
  static bool available();
  /// malloc/calloc/realloc/aligned allocations on this thread since construction.
  std::size_t allocations() const;
  /// free() of a non-null pointer (and realloc of one) on this thread since construction.
  std::size_t frees() const;
  /// Mutex and read-write lock acquisitions (also try-locks) on this thread since
  /// construction.
  std::size_t locks() const;

private:
  std::size_t mAllocationsAtStart;
  std::size_t mFreesAtStart;
  std::size_t mLocksAtStart;
};

} // namespace halvorn_test
