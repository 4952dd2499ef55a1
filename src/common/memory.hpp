#pragma once

#include <cstddef>

namespace kestle {

// Hands free heap memory back to the system now, instead of waiting for the
// allocator to do so on its own: the calling thread's caches are emptied
// (and every thread's side-heap cache at its next use) and jemalloc's arenas
// are purged when kestle runs on it (the program links it), glibc's heaps
// are trimmed otherwise.
void ReleaseFreeMemory();

// For a thread that allocates next to nothing from now on (the main thread
// once the proxy runs): empties and switches off its allocator cache, so the
// blocks it kept for reuse go back to the shared heap. Allocations on the
// thread still work, without the cache. Nothing to do on glibc.
void StopThreadCache();

// Takes the pages that the process has read from its program's and its
// libraries' files, and not changed, out of its resident set: code,
// constants and the dynamic linker's tables. Most of what the start read
// (the relocation tables, the configuration and certificate parsers,
// OpenSSL's set-up) is not needed again; what is needed again comes back
// from the page cache at its next use, without a read from disk. Pages the
// process changed (relocated data, breakpoints) stay as they are. Call once,
// when the start is over.
void ReleaseStartupPages();

// A jemalloc arena of its own for one library's allocations (OpenSSL's, see
// net/ssl/context.hpp). A connection's TLS state is most of its memory; kept
// apart, it does not share pages with the few records that outlive a spike
// of connections (Asio keeps one per socket for reuse), so those pages come
// free when the connections close. Each thread keeps a cache of its own for
// this arena, emptied at its next use after ReleaseFreeMemory.
namespace side_heap {

// Makes the arena; false when kestle does not run on jemalloc (tests and
// sanitizer builds) or the arena cannot be made. Call once, before any other
// function here.
bool Start();
// malloc, realloc and free over the arena (realloc to 0 frees and gives
// null). Blocks of the side heap may also be freed by free(), and free() may
// be given to Free(): all are jemalloc's.
void* Allocate(std::size_t size) noexcept;
void* Reallocate(void* block, std::size_t size) noexcept;
void Free(void* block) noexcept;

}  // namespace side_heap

}  // namespace kestle
