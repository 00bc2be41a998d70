// Counts the allocations made through the global operator new, for tests that prove a path
// allocates nothing. It replaces the global operator new and delete: include it in exactly one
// source file of a test executable.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace sivrek::test {

inline std::atomic<long> allocations{0};

inline long AllocationsSoFar() { return allocations.load(std::memory_order_relaxed); }

}  // namespace sivrek::test

// The replacements pair malloc with free themselves; inlined into library code, the compiler
// cannot see that and takes the free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  sivrek::test::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
