#include "AllocationGuard.h"

#include <Eigen/Core>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVORN_COUNT_ALLOCATIONS 0
#elif defined(__GLIBC__)
#define HALVORN_COUNT_ALLOCATIONS 1
#else
#define HALVORN_COUNT_ALLOCATIONS 0
#endif

#if HALVORN_COUNT_ALLOCATIONS
#include <pthread.h>
#endif

namespace
{
thread_local std::size_t tAllocationCount = 0;
thread_local std::size_t tFreeCount = 0;
thread_local std::size_t tLockCount = 0;
} // namespace

#if HALVORN_COUNT_ALLOCATIONS
// Interposes the C allocator and the pthread lock entry points for this executable (and
// every library it loads, since the executable's definitions come first in symbol lookup);
// operator new, Eigen and the C++ library's mutexes all end here. The __libc_ functions and
// the lock aliases below are glibc's own exported implementations.
extern "C"
{
  void* __libc_malloc(std::size_t);
  void* __libc_calloc(std::size_t, std::size_t);
  void* __libc_realloc(void*, std::size_t);
  void* __libc_memalign(std::size_t, std::size_t);
  void __libc_free(void*);
  // glibc exports its lock implementations under these names only as versioned
  // compatibility symbols, so they are bound by version.
  int halvorn_real_mutex_lock(pthread_mutex_t*);
  int halvorn_real_mutex_trylock(pthread_mutex_t*);
  int halvorn_real_rwlock_rdlock(pthread_rwlock_t*);
  int halvorn_real_rwlock_wrlock(pthread_rwlock_t*);
  int halvorn_real_rwlock_tryrdlock(pthread_rwlock_t*);
  int halvorn_real_rwlock_trywrlock(pthread_rwlock_t*);
  __asm__(".symver halvorn_real_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
  __asm__(".symver halvorn_real_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");
  __asm__(".symver halvorn_real_rwlock_rdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
  __asm__(".symver halvorn_real_rwlock_wrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");
  __asm__(".symver halvorn_real_rwlock_tryrdlock, __pthread_rwlock_tryrdlock@GLIBC_2.2.5");
  __asm__(".symver halvorn_real_rwlock_trywrlock, __pthread_rwlock_trywrlock@GLIBC_2.2.5");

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
    if (p != nullptr)
      ++tFreeCount;
    return __libc_realloc(p, size);
  }

  void* aligned_alloc(std::size_t alignment, std::size_t size)
  {
    ++tAllocationCount;
    return __libc_memalign(alignment, size);
  }

  // The older aligned allocator some libraries still call.
  void* memalign(std::size_t alignment, std::size_t size)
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

  void free(void* p)
  {
    if (p != nullptr)
      ++tFreeCount;
    __libc_free(p);
  }

  int pthread_mutex_lock(pthread_mutex_t* m)
  {
    ++tLockCount;
    return halvorn_real_mutex_lock(m);
  }

  int pthread_mutex_trylock(pthread_mutex_t* m)
  {
    ++tLockCount;
    return halvorn_real_mutex_trylock(m);
  }

  int pthread_rwlock_rdlock(pthread_rwlock_t* l)
  {
    ++tLockCount;
    return halvorn_real_rwlock_rdlock(l);
  }

  int pthread_rwlock_wrlock(pthread_rwlock_t* l)
  {
    ++tLockCount;
    return halvorn_real_rwlock_wrlock(l);
  }

  int pthread_rwlock_tryrdlock(pthread_rwlock_t* l)
  {
    ++tLockCount;
    return halvorn_real_rwlock_tryrdlock(l);
  }

  int pthread_rwlock_trywrlock(pthread_rwlock_t* l)
  {
    ++tLockCount;
    return halvorn_real_rwlock_trywrlock(l);
  }
}
#endif

namespace halvorn_test
{

ScopedNoAllocation::ScopedNoAllocation()
  : mAllocationsAtStart(tAllocationCount), mFreesAtStart(tFreeCount), mLocksAtStart(tLockCount)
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
  return tAllocationCount - mAllocationsAtStart;
}

std::size_t ScopedNoAllocation::frees() const
{
  return tFreeCount - mFreesAtStart;
}

std::size_t ScopedNoAllocation::locks() const
{
  return tLockCount - mLocksAtStart;
}

} // namespace halvorn_test
