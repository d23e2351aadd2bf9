#include "core/heap.h"

#include <malloc.h>

#include <cstddef>

namespace velmo {

void release_freed_heap() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    constexpr size_t kGrowth = 1024 * 1024;
    // Free bytes in every arena after the last release: released pages stay counted as free chunks.
    static size_t free_after_release = 0;
    const size_t free_now = mallinfo2().fordblks;
    if (free_now < free_after_release) free_after_release = free_now;
    if (free_now - free_after_release < kGrowth) return;
    malloc_trim(0);
    free_after_release = mallinfo2().fordblks;
#endif
}

}  // namespace velmo
