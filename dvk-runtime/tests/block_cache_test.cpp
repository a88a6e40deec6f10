#include "dvk_runtime/detail/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A size no other part of the program uses, so that the lists are the test's own.
using Cache = dvk_runtime::detail::BlockCache<4096>;

TEST(BlockCache, ABlockFreedOnAThreadIsTheNextOneTakenThere) {
    if (!dvk_runtime::detail::block_cache_enabled) {
        GTEST_SKIP() << "every block comes from the heap in this build";
    }
    void* first = Cache::take();
    // Compared by address: the block itself is the list's once given back.
    const auto first_address = reinterpret_cast<std::uintptr_t>(first);
    Cache::give(first);
    EXPECT_EQ(Cache::kept_here(), 1U);
    void* again = Cache::take();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again), first_address);
    EXPECT_EQ(Cache::kept_here(), 0U);
    Cache::give(again);
}

TEST(BlockCache, AThreadKeepsABoundedNumberAndItsOwnFrees) {
    if (!dvk_runtime::detail::block_cache_enabled) {
        GTEST_SKIP() << "every block comes from the heap in this build";
    }
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < Cache::kept + 10; ++i) {
        blocks.push_back(Cache::take());
    }
    // Freed on another thread: that thread keeps what it may, the rest goes
    // to the heap, and what it keeps goes to the heap when it ends.
    std::size_t kept_there = 0;
    std::thread([&] {
        for (auto* block : blocks) {
            Cache::give(block);
        }
        kept_there = Cache::kept_here();
    }).join();
    EXPECT_EQ(kept_there, Cache::kept);
    EXPECT_EQ(Cache::kept_here(), 0U);
}

TEST(CachedAllocator, SharedObjectsOfOneSizeReuseOneBlock) {
    if (!dvk_runtime::detail::block_cache_enabled) {
        GTEST_SKIP() << "every block comes from the heap in this build";
    }
    struct Record {
        std::byte bytes[200];
    };
    std::uintptr_t first_address = 0;
    {
        auto record = std::allocate_shared<Record>(dvk_runtime::detail::CachedAllocator<Record>());
        first_address = reinterpret_cast<std::uintptr_t>(record.get());
    }
    auto again = std::allocate_shared<Record>(dvk_runtime::detail::CachedAllocator<Record>());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again.get()), first_address);
}

}  // namespace
