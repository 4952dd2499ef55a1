#include "common/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>

namespace kestle {
namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control entry, looked up at run time: the program links
// jemalloc, while tests and sanitizer builds run on the C library's malloc.
Mallctl jemallocControl() {
  static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

// jemalloc's allocation entries with flags (arena, cache), found like mallctl.
using Mallocx = void* (*)(std::size_t, int);
using Rallocx = void* (*)(void*, std::size_t, int);
using Dallocx = void (*)(void*, int);

// jemalloc's flag encodings (jemalloc_macros.h), which the program cannot
// include since it does not compile against jemalloc.
constexpr int arenaFlag(unsigned arena) { return static_cast<int>((arena + 1) << 20); }
constexpr int cacheFlag(unsigned cache) { return static_cast<int>((cache + 2) << 8); }
constexpr int kNoCache = 1 << 8;

struct SideHeap {
  Mallctl control = nullptr;
  Mallocx allocate = nullptr;
  Rallocx reallocate = nullptr;
  Dallocx free = nullptr;
  unsigned arena = 0;
  // Raised by ReleaseFreeMemory; a thread that sees it changed empties its cache.
  std::atomic<unsigned> generation{0};
};
SideHeap side;

// One thread's cache for the side arena. Trivial, so that allocations made
// while the thread ends (after its thread_local destructors have run, as
// OpenSSL's own clean-up does) still find it in a defined state.
struct ThreadCache {
  unsigned index;
  unsigned generation;
  bool made;
  bool gone;
};
thread_local ThreadCache thread_cache{};

// Gives the thread's cache back when the thread ends.
struct ThreadCacheOwner {
  ~ThreadCacheOwner() {
    if (thread_cache.made) side.control("tcache.destroy", nullptr, nullptr, &thread_cache.index, sizeof(unsigned));
    thread_cache.made = false;
    thread_cache.gone = true;
  }
};

void flushThreadCache() {
  if (thread_cache.made) side.control("tcache.flush", nullptr, nullptr, &thread_cache.index, sizeof(unsigned));
}

int sideFlags() {
  ThreadCache& cache = thread_cache;
  if (!cache.made) {
    if (cache.gone) return arenaFlag(side.arena) | kNoCache;
    std::size_t size = sizeof(cache.index);
    if (side.control("tcache.create", &cache.index, &size, nullptr, 0) != 0) return arenaFlag(side.arena) | kNoCache;
    cache.made = true;
    cache.generation = side.generation.load(std::memory_order_relaxed);
    thread_local ThreadCacheOwner owner;
  }
  const unsigned generation = side.generation.load(std::memory_order_relaxed);
  if (generation != cache.generation) {
    cache.generation = generation;
    flushThreadCache();
  }
  return arenaFlag(side.arena) | cacheFlag(cache.index);
}

}  // namespace

void ReleaseFreeMemory() {
  if (const Mallctl control = jemallocControl()) {
    // The calling thread's caches first (blocks they kept for reuse would
    // otherwise pin their pages; other threads empty their side-heap cache
    // at its next use), then every arena: 4096 is MALLCTL_ARENAS_ALL.
    if (side.control) {
      thread_cache.generation = side.generation.fetch_add(1, std::memory_order_relaxed) + 1;
      flushThreadCache();
    }
    control("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void StopThreadCache() {
  if (const Mallctl control = jemallocControl()) {
    // Switching the cache off flushes what it holds.
    bool enabled = false;
    control("thread.tcache.enabled", nullptr, nullptr, &enabled, sizeof(enabled));
    flushThreadCache();
  }
}

namespace side_heap {

bool Start() {
  const Mallctl control = jemallocControl();
  if (!control) return false;
  side.allocate = reinterpret_cast<Mallocx>(dlsym(RTLD_DEFAULT, "mallocx"));
  side.reallocate = reinterpret_cast<Rallocx>(dlsym(RTLD_DEFAULT, "rallocx"));
  side.free = reinterpret_cast<Dallocx>(dlsym(RTLD_DEFAULT, "dallocx"));
  if (!side.allocate || !side.reallocate || !side.free) return false;
  std::size_t size = sizeof(side.arena);
  if (control("arenas.create", &side.arena, &size, nullptr, 0) != 0) return false;
  side.control = control;
  return true;
}

void* Allocate(std::size_t size) noexcept { return side.allocate(size == 0 ? 1 : size, sideFlags()); }

void* Reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return Allocate(size);
  if (size == 0) {
    Free(block);
    return nullptr;
  }
  return side.reallocate(block, size, sideFlags());
}

void Free(void* block) noexcept {
  if (block != nullptr) side.free(block, sideFlags());
}

}  // namespace side_heap

}  // namespace kestle
