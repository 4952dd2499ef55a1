#pragma once

#include <cstddef>
#include <new>

namespace kestle::net::io {

/// An allocator for the handlers of waits that may last minutes (an idle
/// connection's deadline and its wait for the next request), bound with
/// `asio::bind_allocator` or given as a handler's `allocator_type`. Asio
/// otherwise takes their memory from its per-thread recycling cache, which
/// hands out the first cached block large enough: often one left by a
/// coroutine frame several times the handler's size, held as long as the
/// wait. Here each handler gets a block of its own size from the heap.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kestle::net::io
