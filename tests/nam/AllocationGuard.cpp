#include "AllocationGuard.h"

#include <Eigen/Core>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVORN_COUNT_ALLOCATIONS 0
#elif defined(__GLIBC__)
#define HALVORN_COUNT_ALLOCATIONS 1
#else
#define HALVORN_COUNT_ALLOCATIONS 0
#endif

namespace
{
thread_local std::size_t tAllocationCount = 0;
}

#if HALVORN_COUNT_ALLOCATIONS
// Interposes the C allocator for this executable; operator new and Eigen both end here.
extern "C"
{
  void* __libc_malloc(std::size_t);
  void* __libc_calloc(std::size_t, std::size_t);
  void* __libc_realloc(void*, std::size_t);
  void* __libc_memalign(std::size_t, std::size_t);

  void* malloc(std::size_t size)
  {
    ++tAllocationCount;
    return __libc_malloc(size);
  }

  void* calloc(std::size_t count, std::size_t size)
  {
    ++tAllocationCount;
    return __libc_calloc(count, size);
  }

  void* realloc(void* p, std::size_t size)
  {
    ++tAllocationCount;
    return __libc_realloc(p, size);
  }

  void* aligned_alloc(std::size_t alignment, std::size_t size)
  {
    ++tAllocationCount;
    return __libc_memalign(alignment, size);
  }

  int posix_memalign(void** out, std::size_t alignment, std::size_t size)
  {
    ++tAllocationCount;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
      return 12; // ENOMEM
    *out = p;
    return 0;
  }
}
#endif

namespace halvorn_test
{

ScopedNoAllocation::ScopedNoAllocation()
: mStart(tAllocationCount)
{
  Eigen::internal::set_is_malloc_allowed(false);
}

ScopedNoAllocation::~ScopedNoAllocation()
{
  Eigen::internal::set_is_malloc_allowed(true);
}

bool ScopedNoAllocation::available()
{
  return HALVORN_COUNT_ALLOCATIONS != 0;
}

std::size_t ScopedNoAllocation::allocations() const
{
  return tAllocationCount - mStart;
}

} // namespace halvorn_test
