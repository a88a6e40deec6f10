#include "dvk_runtime/detail/word_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(WordMutex, ExcludesAcrossThreadsAndRefusesATryWhileHeld) {
    dvk_runtime::detail::WordMutex mutex;
    mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();

    // Enough threads and rounds that waiters sleep on the word: a lost
    // wake-up hangs the test, a broken exclusion loses increments.
    constexpr int threads = 4;
    constexpr int rounds = 20'000;
    long counter = 0;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter, long{threads} * rounds);
}

}  // namespace
