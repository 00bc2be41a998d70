// Byte buffers whose first byte lies on a 64-byte boundary: a cache line, and a whole number of
// the widest loads the kernels make. The frame buffers and the action queue's image slots are
// such buffers, so a kernel or a copy over an image starts on a line of its own, whatever the
// heap hands out (large blocks of the C library's heap start 16 bytes into a line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace sivrek {

inline constexpr std::size_t kBufferAlignment = 64;

template <class T>
struct AlignedAllocator {
  using value_type = T;

  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kBufferAlignment}));
  }
  void deallocate(T* p, std::size_t) noexcept {
    ::operator delete (p, std::align_val_t{kBufferAlignment});
  }
  // A vector grown by resize leaves its new elements as they were, as a buffer about to be
  // written over should (the copies into it would otherwise follow a byte-by-byte fill: the
  // library fills and copies element by element for any allocator but its own). Every other
  // construction (a fill value, a copy) is the usual one.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const AlignedAllocator<U>&) const noexcept {
    return true;
  }
};

using AlignedBytes = std::vector<uint8_t, AlignedAllocator<uint8_t>>;

}  // namespace sivrek
