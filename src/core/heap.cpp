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
    // Measured after the last release, and lowered to the least seen since: what the allocator counts as free
    // and what is resident. Either growing by a MiB means freed memory that is resident again: free memory
    // grows when what was in use at the last release is freed since; resident memory grows when pages given
    // back were taken and freed again, which leaves the free count where it was.
    static size_t free_after_release = 0;
    static long resident_after_release = -1;
    const size_t free_now = mallinfo2().fordblks;
    const long resident = anonymous_resident_pages();
    const long growth_pages = static_cast<long>(kGrowth / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    if (free_now < free_after_release) free_after_release = free_now;
    if (resident >= 0 && resident < resident_after_release) resident_after_release = resident;
    const bool free_grew = free_now - free_after_release >= kGrowth;
    const bool resident_grew =
        resident >= 0 && (resident_after_release < 0 || resident - resident_after_release >= growth_pages);
    if (free_now < kGrowth || !(free_grew || resident_grew)) return;
    malloc_trim(0);
    free_after_release = mallinfo2().fordblks;
    resident_after_release = anonymous_resident_pages();
#endif
}

void configure_heap() {
#ifdef __GLIBC__
    constexpr int kLargeBlock = 128 * 1024;  // both limits' defaults
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace velmo
