#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace kestle::net::io {

/// Blocks of `Size` bytes that their owners gave back, kept per thread (at
/// most `Count`) for the next owner there: a connection can hold no buffer
/// while it waits, yet a busy thread does not go to malloc on every request.
template <std::size_t Size, std::size_t Count>
class BlockCache {
 public:
  static std::unique_ptr<char[]> Take() {
    Cache& cache = cache_;
    if (cache.count == 0) return std::make_unique_for_overwrite<char[]>(Size);
    return std::move(cache.free[--cache.count]);
  }

  /// Keeps `block` (of `Size` bytes) or frees it when the cache is full.
  static void Give(std::unique_ptr<char[]> block) {
    Cache& cache = cache_;
    if (block && cache.count < Count) cache.free[cache.count++] = std::move(block);
  }

 private:
  struct Cache {
    std::array<std::unique_ptr<char[]>, Count> free;
    std::size_t count = 0;
  };
  static inline thread_local Cache cache_;
};

}  // namespace kestle::net::io
