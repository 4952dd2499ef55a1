#pragma once

namespace kestle {

// Hands free heap memory back to the system now, instead of waiting for the
// allocator to do so on its own: jemalloc's arenas are purged when kestle
// runs on it (the program links it), glibc's heaps are trimmed otherwise.
void ReleaseFreeMemory();

}  // namespace kestle
