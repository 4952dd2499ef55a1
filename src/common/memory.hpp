#pragma once

namespace kestle {

// Hands free heap memory back to the system now, instead of waiting for the
// allocator to do so on its own: the calling thread's cache is emptied and
// jemalloc's arenas are purged when kestle runs on it (the program links
// it), glibc's heaps are trimmed otherwise.
void ReleaseFreeMemory();

// For a thread that allocates next to nothing from now on (the main thread
// once the proxy runs): empties and switches off its allocator cache, so the
// blocks it kept for reuse go back to the shared heap. Allocations on the
// thread still work, without the cache. Nothing to do on glibc.
void StopThreadCache();

}  // namespace kestle
