#include "common/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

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

}  // namespace

void ReleaseFreeMemory() {
  if (const Mallctl control = jemallocControl()) {
    // The calling thread's cache first (blocks it kept for reuse would
    // otherwise pin their pages), then every arena: 4096 is
    // MALLCTL_ARENAS_ALL.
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
  }
}

}  // namespace kestle
