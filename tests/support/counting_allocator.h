// Counts the allocations made through the global operator new (the aligned forms too), for tests
// that prove a path allocates nothing. It replaces the global operator new and delete: include it
// in exactly one source file of a test executable.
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
void* operator new(std::size_t size, std::align_val_t alignment) {
  sivrek::test::allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size == 0 ? a : size + a - 1) / a * a;
#if defined(_WIN32)
  if (void* p = _aligned_malloc(rounded, a)) return p;
#else
  if (void* p = std::aligned_alloc(a, rounded)) return p;
#endif
  throw std::bad_alloc();
}
#if defined(_WIN32)
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
#else
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
