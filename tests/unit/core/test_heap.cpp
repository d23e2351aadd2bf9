#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/heap.h"

using namespace velmo;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMO_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMO_SANITIZER_HEAP 1
#endif

long anonymous_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// Twenty 1 MiB messages, each followed by a small allocation that stays when `kept` is given: the freed blocks
// cannot fall back to the top of the heap and stay in the allocator, as when the inbox and the work between
// commands interleave.
void burst(std::vector<void*>* kept) {
    std::vector<char*> blocks;
    for (int i = 0; i < 20; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(1 << 20)));
        std::memset(blocks.back(), 'x', 1 << 20);
        asm volatile("" : : "r"(blocks.back()) : "memory");
        if (kept) kept->push_back(std::malloc(5000));
    }
    for (char* block : blocks) std::free(block);
}

// Whether pages the C library gives back leave the resident memory here (user-mode emulation may keep them).
bool trim_shrinks_resident_memory() {
    std::vector<void*> kept;
    burst(&kept);
    const long before = anonymous_kib();
    malloc_trim(0);
    const bool shrinks = anonymous_kib() < before - 8 * 1024;
    for (void* p : kept) std::free(p);
    return shrinks;
}

}  // namespace

TEST(Heap, WhatABurstLeftIsGivenBackAlsoWhenAnEarlierReleaseCountedItFree) {
#ifdef VELMO_SANITIZER_HEAP
    GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
#endif
    // A freed mapped block: the blocks of 1 MiB come from the heap from now on.
    void* mapped = std::malloc(1 << 20);
    asm volatile("" : : "r"(mapped) : "memory");
    std::free(mapped);
    if (!trim_shrinks_resident_memory()) GTEST_SKIP() << "freed pages stay resident on this system";
    std::vector<void*> kept;
    const long before = anonymous_kib();
    // The first burst is given back; the second takes the same blocks again. The free memory the allocator
    // counts is the same after it, yet the pages are resident anew.
    for (int round = 1; round <= 2; ++round) {
        burst(round == 1 ? &kept : nullptr);
        ASSERT_GT(anonymous_kib(), before + 16 * 1024) << "round " << round << ": the burst stays resident";
        release_freed_heap();
        EXPECT_LT(anonymous_kib(), before + 4 * 1024) << "round " << round << ": given back";
    }
    for (void* p : kept) std::free(p);
}
