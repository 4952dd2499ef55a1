#include "common/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <algorithm>
#include <array>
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
using Sallocx = std::size_t (*)(const void*, int);
using Nallocx = std::size_t (*)(std::size_t, int);

// jemalloc's flag encodings (jemalloc_macros.h), which the program cannot
// include since it does not compile against jemalloc.
constexpr int arenaFlag(unsigned arena) { return static_cast<int>((arena + 1) << 20); }
constexpr int cacheFlag(unsigned cache) { return static_cast<int>((cache + 2) << 8); }
constexpr int kNoCache = 1 << 8;

// Blocks up to this size are kept on per-thread free lists in front of the
// arena. A TLS handshake makes about 700 allocations, nearly all of them
// small and freed again within the handshake; jemalloc's entries that take
// an arena and a cache run its general path (about 250 instructions per
// allocation and free, against about 60 for a free-list hit), which made
// the side heap a tenth of a resumed handshake's cost.
constexpr std::size_t kListedMax = 1024;
// jemalloc's size classes up to kListedMax are multiples of 8: the class of
// a request of n bytes is kClassOf[(n + 7) / 8], filled in by Start.
constexpr std::size_t kClassSlots = kListedMax / 8 + 1;
// At most this many bytes of one size class wait on a thread's list (at
// least 4 blocks): bounded, so that a thread keeps a few KiB per class.
constexpr std::size_t kListBytes = 4096;
constexpr unsigned kMaxClasses = 32;

struct SideHeap {
  Mallctl control = nullptr;
  Mallocx allocate = nullptr;
  Rallocx reallocate = nullptr;
  Dallocx free = nullptr;
  Sallocx size_of = nullptr;
  unsigned arena = 0;
  // Raised by ReleaseFreeMemory; a thread that sees it changed empties its cache.
  std::atomic<unsigned> generation{0};
  // Request size / 8 -> list index (kMaxClasses when not listed), and each
  // list's block size and length bound.
  std::array<unsigned char, kClassSlots> list_of{};
  std::array<unsigned, kMaxClasses> list_size{};
  std::array<unsigned, kMaxClasses> list_bound{};
};
SideHeap side;

// One thread's cache for the side arena: jemalloc's explicit cache, and the
// free lists in front of it (each block links to the next through its first
// bytes). Trivial, so that allocations made while the thread ends (after its
// thread_local destructors have run, as OpenSSL's own clean-up does) still
// find it in a defined state.
struct ThreadCache {
  unsigned index;
  unsigned generation;
  bool made;
  bool gone;
  std::array<void*, kMaxClasses> head;
  std::array<unsigned, kMaxClasses> length;
};
thread_local ThreadCache thread_cache{};

int cacheFlags(const ThreadCache& cache) { return arenaFlag(side.arena) | cacheFlag(cache.index); }

// Hands every block on the thread's lists back to the arena, then empties
// jemalloc's cache of the thread.
void flushThreadCache() {
  ThreadCache& cache = thread_cache;
  if (!cache.made) return;
  for (unsigned list = 0; list < kMaxClasses; ++list) {
    while (void* block = cache.head[list]) {
      cache.head[list] = *static_cast<void**>(block);
      side.free(block, cacheFlags(cache));
    }
    cache.length[list] = 0;
  }
  side.control("tcache.flush", nullptr, nullptr, &cache.index, sizeof(unsigned));
}

// Gives the thread's cache back when the thread ends.
struct ThreadCacheOwner {
  ~ThreadCacheOwner() {
    if (thread_cache.made) {
      flushThreadCache();
      side.control("tcache.destroy", nullptr, nullptr, &thread_cache.index, sizeof(unsigned));
    }
    thread_cache.made = false;
    thread_cache.gone = true;
  }
};

// The thread's cache, made on first use and emptied when ReleaseFreeMemory
// asked for it; null once the thread ends or when jemalloc gives no cache.
ThreadCache* threadCache() {
  ThreadCache& cache = thread_cache;
  if (!cache.made) [[unlikely]] {
    if (cache.gone) return nullptr;
    std::size_t size = sizeof(cache.index);
    if (side.control("tcache.create", &cache.index, &size, nullptr, 0) != 0) return nullptr;
    cache.made = true;
    cache.generation = side.generation.load(std::memory_order_relaxed);
    thread_local ThreadCacheOwner owner;
  }
  const unsigned generation = side.generation.load(std::memory_order_relaxed);
  if (generation != cache.generation) [[unlikely]] {
    cache.generation = generation;
    flushThreadCache();
  }
  return &cache;
}

int sideFlags(const ThreadCache* cache) { return cache ? cacheFlags(*cache) : arenaFlag(side.arena) | kNoCache; }

// Fills the list table from jemalloc's size classes; false when they do not
// fit it (another jemalloc configuration), and then no lists are kept.
bool mapSizeClasses(Nallocx class_of) {
  side.list_of.fill(kMaxClasses);
  unsigned lists = 0;
  for (std::size_t slot = 0; slot < kClassSlots; ++slot) {
    const std::size_t size = class_of(slot == 0 ? 1 : slot * 8, 0);
    if (size > kListedMax || size % 8 != 0) return false;
    if (lists == 0 || side.list_size[lists - 1] != size) {
      if (lists == kMaxClasses) return false;
      side.list_size[lists] = static_cast<unsigned>(size);
      side.list_bound[lists] = static_cast<unsigned>(std::max<std::size_t>(4, kListBytes / size));
      ++lists;
    }
    side.list_of[slot] = static_cast<unsigned char>(lists - 1);
  }
  return true;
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

void ReleaseStartupPages() {
  // Each mapping of /proc/self/smaps starts with its address range,
  // permissions, offset, device and inode; its "Anonymous" line counts the
  // pages of it that are private copies. Only unwritable mappings of a file
  // without such copies are released: dropping a private copy would turn it
  // back into the file's content.
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return;
  struct Range {
    std::uintptr_t start;
    std::uintptr_t end;
  };
  std::vector<Range> released;
  Range current{};
  bool candidate = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    unsigned long inode = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %lu", &start, &end, perms, &inode) == 4) {
      current = {start, end};
      candidate = inode != 0 && perms[1] != 'w';
      continue;
    }
    unsigned long anonymous = 0;
    if (candidate && std::sscanf(line, "Anonymous: %lu", &anonymous) == 1) {
      if (anonymous == 0) released.push_back(current);
      candidate = false;
    }
  }
  std::fclose(smaps);
  // Released after the whole file is read, since each release changes the
  // figures that the file shows.
  for (const Range& range : released) {
    ::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED);
  }
}

namespace side_heap {

bool Start() {
  const Mallctl control = jemallocControl();
  if (!control) return false;
  side.allocate = reinterpret_cast<Mallocx>(dlsym(RTLD_DEFAULT, "mallocx"));
  side.reallocate = reinterpret_cast<Rallocx>(dlsym(RTLD_DEFAULT, "rallocx"));
  side.free = reinterpret_cast<Dallocx>(dlsym(RTLD_DEFAULT, "dallocx"));
  side.size_of = reinterpret_cast<Sallocx>(dlsym(RTLD_DEFAULT, "sallocx"));
  const auto class_of = reinterpret_cast<Nallocx>(dlsym(RTLD_DEFAULT, "nallocx"));
  if (!side.allocate || !side.reallocate || !side.free || !side.size_of || !class_of) return false;
  if (!mapSizeClasses(class_of)) side.list_of.fill(kMaxClasses);
  std::size_t size = sizeof(side.arena);
  if (control("arenas.create", &side.arena, &size, nullptr, 0) != 0) return false;
  side.control = control;
  return true;
}

void* Allocate(std::size_t size) noexcept {
  ThreadCache* cache = threadCache();
  if (cache && size <= kListedMax) {
    const unsigned list = side.list_of[(size + 7) / 8];
    if (list < kMaxClasses) {
      if (void* block = cache->head[list]) {
        cache->head[list] = *static_cast<void**>(block);
        --cache->length[list];
        return block;
      }
    }
  }
  return side.allocate(size == 0 ? 1 : size, sideFlags(cache));
}

void* Reallocate(void* block, std::size_t size) noexcept {
  if (block == nullptr) return Allocate(size);
  if (size == 0) {
    Free(block);
    return nullptr;
  }
  return side.reallocate(block, size, sideFlags(threadCache()));
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  ThreadCache* cache = threadCache();
  if (cache) {
    const std::size_t size = side.size_of(block, 0);
    if (size <= kListedMax) {
      const unsigned list = side.list_of[size / 8];
      // Only blocks of exactly a listed class size: a block from the list
      // must hold any request that maps to the list.
      if (list < kMaxClasses && side.list_size[list] == size && cache->length[list] < side.list_bound[list]) {
        *static_cast<void**>(block) = cache->head[list];
        cache->head[list] = block;
        ++cache->length[list];
        return;
      }
    }
  }
  side.free(block, sideFlags(cache));
}

}  // namespace side_heap

}  // namespace kestle
