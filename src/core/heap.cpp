#include "core/heap.h"

#include <malloc.h>

#include <cstddef>
#include <cstdio>

#include <unistd.h>

namespace velmo {

namespace {

// Anonymous resident memory in pages (resident less file-backed), or -1.
long anonymous_resident_pages() {
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return -1;
    long size = 0, resident = 0, shared = 0;
    const bool read = std::fscanf(statm, "%ld %ld %ld", &size, &resident, &shared) == 3;
    std::fclose(statm);
    return read ? resident - shared : -1;
}

}  // namespace

void release_freed_heap() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    constexpr size_t kGrowth = 1024 * 1024;
    // The measure is what is resident, not what the allocator counts as free: pages given back stay counted
    // as free chunks, and a later burst that takes and frees them again leaves that count where it was.
    static long resident_after_release = -1;
    const long resident = anonymous_resident_pages();
    if (resident < 0) return;
    if (resident_after_release >= 0 && resident < resident_after_release) resident_after_release = resident;
    const long growth_pages = static_cast<long>(kGrowth / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    if (resident_after_release >= 0 && resident - resident_after_release < growth_pages) return;
    if (mallinfo2().fordblks >= kGrowth) malloc_trim(0);
    resident_after_release = anonymous_resident_pages();
#endif
}

}  // namespace velmo
