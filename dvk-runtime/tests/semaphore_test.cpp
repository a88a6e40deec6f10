#include "dvk_runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_runtime/time.hpp"

namespace {

using dvk_runtime::Runtime;
using dvk_runtime::Semaphore;
using dvk_runtime::Task;
using dvk_runtime::testing::eventually;

// Waits for a place and keeps it until its waiter is told to let go; the
// waiter's number is written down when its turn comes.
Task<void> take_turn(Semaphore semaphore, std::size_t number, std::vector<std::size_t>& turns,
                     const std::size_t& let_go) {
    auto permit = co_await semaphore.async_acquire();
    EXPECT_TRUE(permit.holds_place());
    turns.push_back(number);
    co_await eventually([&] { return let_go > number; });
}

TEST(Semaphore, WaitersGetTheirPlacesInTheOrderTheyCameAndAFreedPlaceGoesToTheLongest) {
    // One worker: the waiters and the test take turns on the same thread.
    Runtime rt(1);
    rt.block_on([&]() -> Task<void> {
        const Semaphore semaphore(2);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::size_t> turns;
        std::size_t let_go = 0;
        std::vector<dvk_runtime::JoinHandle<void>> waiters;
        for (std::size_t number = 0; number < 5; ++number) {
            waiters.push_back(dvk_runtime::spawn(ex, take_turn(semaphore, number, turns, let_go)));
            // Each begins to wait (or takes a free place) before the next one comes.
            const std::size_t parked = number < 2 ? 0 : number - 1;
            EXPECT_TRUE(co_await eventually([&] {
                return turns.size() == std::min<std::size_t>(number + 1, 2) &&
                       semaphore.waiting() == parked;
            }));
        }
        EXPECT_EQ(semaphore.available(), 0U);
        // A newcomer does not pass those who wait, even for a place just freed.
        EXPECT_FALSE(semaphore.try_acquire());
        for (std::size_t freed = 1; freed <= 5; ++freed) {
            let_go = freed;
            EXPECT_TRUE(co_await eventually(
                [&] { return turns.size() == std::min<std::size_t>(freed + 2, 5); }));
        }
        for (auto& waiter : waiters) {
            EXPECT_TRUE(co_await waiter.join());
        }
        EXPECT_EQ(turns, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(semaphore.available(), 2U);
        EXPECT_EQ(semaphore.waiting(), 0U);
    }());
}

// A wait that ends before its turn, by its deadline or by a cancellation,
// takes no place; a place given at the moment the deadline comes is not lost.
TEST(Semaphore, AcquireUntilGivesUpAtItsDeadlineAndTakesNoPlaceWhenItDoes) {
    Runtime rt(2);
    const dvk_runtime::testing::ManualClock clock(rt);
    const Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    const auto deadline = clock.now() + std::chrono::seconds(3);
    auto waiting =
        dvk_runtime::spawn(rt.executor(), dvk_runtime::acquire_until(semaphore, deadline));
    ASSERT_TRUE(rt.block_on(clock.wait_for_timers(1)));
    ASSERT_TRUE(rt.block_on(eventually([&] { return semaphore.waiting() == 1; })));
    clock.advance(std::chrono::seconds(3));
    auto late = rt.block_on(waiting.join());
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(semaphore.waiting(), 0U);
    // Past its deadline a wait takes a free place, but does not begin to wait.
    EXPECT_FALSE(rt.block_on(dvk_runtime::acquire_until(semaphore, clock.now())));
    held.reset();
    auto free = rt.block_on(dvk_runtime::acquire_until(semaphore, clock.now()));
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->holds_place());
    EXPECT_EQ(semaphore.available(), 0U);

    // A place given while the wait is under way arrives through it.
    auto in_time = dvk_runtime::spawn(
        rt.executor(),
        dvk_runtime::acquire_until(semaphore, clock.now() + std::chrono::seconds(3)));
    ASSERT_TRUE(rt.block_on(eventually([&] { return semaphore.waiting() == 1; })));
    free.reset();
    auto given = rt.block_on(in_time.join());
    ASSERT_TRUE(given && *given);
    EXPECT_TRUE((*given)->holds_place());
    EXPECT_EQ(semaphore.available(), 0U);
    given->reset();
    EXPECT_EQ(semaphore.available(), 1U);
}

// A runtime that ends with waiters parked releases them without giving
// them a place, and the place held outside comes back when it is dropped.
TEST(Semaphore, ARuntimeThatEndsWithWaitersParkedTakesNoPlaceWithIt) {
    const Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held);
    {
        Runtime rt(2);
        for (int i = 0; i < 3; ++i) {
            dvk_runtime::spawn(rt.executor(), [](Semaphore s) -> Task<void> {
                auto permit = co_await s.async_acquire();
            }(semaphore));
        }
        ASSERT_TRUE(rt.block_on(eventually([&] { return semaphore.waiting() == 3; })));
    }
    EXPECT_EQ(semaphore.waiting(), 0U);
    EXPECT_EQ(semaphore.available(), 0U);
    held.reset();
    EXPECT_EQ(semaphore.available(), 1U);
}

}  // namespace
