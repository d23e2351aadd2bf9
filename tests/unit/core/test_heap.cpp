#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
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
std::vector<char*> take(std::vector<void*>* kept) {
    std::vector<char*> blocks;
    for (int i = 0; i < 20; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(1 << 20)));
        std::memset(blocks.back(), 'x', 1 << 20);
        asm volatile("" : : "r"(blocks.back()) : "memory");
        if (kept) kept->push_back(std::malloc(5000));
    }
    return blocks;
}

void give(std::vector<char*>& blocks, size_t count) {
    for (size_t i = 0; i < count && !blocks.empty(); ++i) {
        std::free(blocks.back());
        blocks.pop_back();
    }
}

// Whether pages the C library gives back leave the resident memory here (user-mode emulation may keep them). A
// freed mapped block first: the blocks of 1 MiB come from the heap from then on.
bool trim_shrinks_resident_memory() {
    void* mapped = std::malloc(1 << 20);
    asm volatile("" : : "r"(mapped) : "memory");
    std::free(mapped);
    std::vector<void*> kept;
    std::vector<char*> blocks = take(&kept);
    give(blocks, blocks.size());
    const long before = anonymous_kib();
    malloc_trim(0);
    const bool shrinks = anonymous_kib() < before - 8 * 1024;
    for (void* p : kept) std::free(p);
    return shrinks;
}

}  // namespace

TEST(Heap, WhatEveryBurstLeftIsGivenBack) {
#ifdef VELMO_SANITIZER_HEAP
    GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
#endif
    if (!trim_shrinks_resident_memory()) GTEST_SKIP() << "freed pages stay resident on this system";
    struct Round {
        const char* what;
        bool pinned;       // the blocks cannot fall back to the top of the heap
        size_t freed_early;  // blocks freed before a release that comes while the others are in use
    } rounds[] = {
        {"a burst", true, 0},
        {"one taking the blocks given back again: the free count ends where it was", false, 0},
        {"one mostly in use at a release: the resident count ends where it was", false, 4},
    };
    std::vector<void*> kept;
    const long before = anonymous_kib();
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        std::vector<char*> blocks = take(round.pinned ? &kept : nullptr);
        ASSERT_GT(anonymous_kib(), before + 16 * 1024) << "the burst is resident";
        if (round.freed_early) {
            give(blocks, round.freed_early);
            release_freed_heap();
        }
        give(blocks, blocks.size());
        release_freed_heap();
        EXPECT_LT(anonymous_kib(), before + 4 * 1024) << "given back";
    }
    for (void* p : kept) std::free(p);
}

// The agent's incoming messages are taken in the MQTT library's thread, in that thread's arena, and freed by the
// main thread. Once a large block was freed, glibc would serve the next ones from that arena and keep them until
// the next release; mapped on their own, they leave as they are freed.
TEST(Heap, ABurstTakenInAnotherThreadLeavesAsItIsFreed) {
#ifdef VELMO_SANITIZER_HEAP
    GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
#endif
    if (!trim_shrinks_resident_memory()) GTEST_SKIP() << "freed pages stay resident on this system";
    configure_heap();
    const long before = anonymous_kib();
    std::vector<void*> kept;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<char*> inbox;
        std::thread receiver([&inbox, &kept] { inbox = take(&kept); });
        receiver.join();
        ASSERT_GT(anonymous_kib(), before + 16 * 1024) << "the burst is resident";
        give(inbox, inbox.size());
        EXPECT_LT(anonymous_kib(), before + 4 * 1024) << "given back as it was freed";
        release_freed_heap();
    }
    for (void* p : kept) std::free(p);
}
