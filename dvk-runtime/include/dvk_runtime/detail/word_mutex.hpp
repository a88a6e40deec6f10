#pragma once

#include <atomic>
#include <cstdint>

namespace dvk_runtime::detail {

// A mutex in one 32-bit word, for the shared state of the channels: every
// actor has a mailbox and a state channel, and a std::mutex (40 bytes on
// Linux) in each of them was a tenth of what an idle actor costs. The locks
// it guards are held for a few instructions and seldom contended, so the
// uncontended path is one atomic exchange each way; a contended lock sleeps
// on the word (a futex on Linux) instead of spinning.
//
// The three states are those of the well-known futex mutex: free, locked,
// and locked with sleepers possible. A thread that had to wait marks the
// word as contended when it takes it, so that its unlock wakes the next one;
// at worst that costs one needless wake-up.
class WordMutex {
  public:
    WordMutex() = default;
    WordMutex(const WordMutex&) = delete;
    WordMutex& operator=(const WordMutex&) = delete;
    WordMutex(WordMutex&&) = delete;
    WordMutex& operator=(WordMutex&&) = delete;
    ~WordMutex() = default;

    void lock() noexcept {
        auto expected = free;
        if (!word_.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            lock_contended();
        }
    }

    [[nodiscard]] bool try_lock() noexcept {
        auto expected = free;
        return word_.compare_exchange_strong(expected, locked, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (word_.exchange(free, std::memory_order_release) == contended) {
            word_.notify_one();
        }
    }

  private:
    static constexpr std::uint32_t free = 0;
    static constexpr std::uint32_t locked = 1;
    static constexpr std::uint32_t contended = 2;

    void lock_contended() noexcept {
        while (word_.exchange(contended, std::memory_order_acquire) != free) {
            word_.wait(contended, std::memory_order_relaxed);
        }
    }

    std::atomic<std::uint32_t> word_{free};
};

static_assert(sizeof(WordMutex) == 4);

}  // namespace dvk_runtime::detail
