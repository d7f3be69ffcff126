/*
 * Replaces the program's global operator new and delete, adding each requested size to a
 * per-thread total that freeing never lowers.
 */
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t allocatedOnThread = 0;
}  // namespace

void* operator new(size_t n) {
  allocatedOnThread += n;
  // malloc(0) may return null, which would pass for a failure.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zelvoh::testing {

size_t AllocatedOnThisThread() { return allocatedOnThread; }

}  // namespace zelvoh::testing
