/*
 * Checks duration arithmetic, retry pauses, and the interval and sleep timers built on them. The
 * first two tests are plain computations at the edges of the number range. The interval and timer
 * tests run a coroutine on a runtime whose time moves only when the test advances a ManualClock,
 * so waits of an hour cost no real time. They share one order of calls: spawn a task, wait until
 * its timer is registered, advance the clock, then join.
 */
#include "dvk_runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dvk_runtime/backoff.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/testing.hpp"

namespace {

using dvk_runtime::Duration;
using dvk_runtime::Task;
using Clock = std::chrono::steady_clock;

TEST(Duration, HoldsAnyMillisecondPeriodAndSaturates) {
    auto longest = Duration::from_millis(UINT64_MAX);
    EXPECT_EQ(longest.as_millis_saturating(), UINT64_MAX);
    EXPECT_EQ(longest.seconds(), UINT64_MAX / 1000);
    // UINT64_MAX ms is about 1.8e16 s, while a signed 64-bit nanosecond count ends near 9.2e9 s,
    // so the conversion has to clamp.
    EXPECT_EQ(longest.to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Duration::max() + Duration::from_secs(1), Duration::max());
    EXPECT_EQ(Duration::from_millis(1500) - Duration::from_secs(2), Duration::zero());
    // The fractions 0.5 s and 0.7 s add up to 1.2 s, so a whole second must carry.
    EXPECT_EQ(Duration::from_millis(1500) + Duration::from_millis(700),
              Duration::from_millis(2200));
    EXPECT_EQ(Duration::from_nanos(1'000'000'001), Duration(1, 1));
    EXPECT_EQ(to_string(Duration::from_millis(250)), "250ms");
    EXPECT_EQ(to_string(Duration::from_millis(1500)), "1.500000000s");
    auto far = dvk_runtime::saturating_add(Clock::now(), longest);
    EXPECT_EQ(far, Clock::time_point::max());
}

TEST(Backoff, GrowsUpToItsLongestPauseAndSaturates) {
    using dvk_runtime::Backoff;
    using dvk_runtime::Growth;
    const Backoff doubling{Duration::from_millis(500), Duration::from_secs(4)};
    const Backoff linear{Duration::from_secs(1), Duration::max(), Growth::Linear};
    const Backoff unbounded{Duration::from_secs(1)};
    const Backoff widest{Duration::from_millis(UINT64_MAX), Duration::max(), Growth::Linear};
    struct Case {
        const char* name;
        Backoff backoff;
        // A count of UINT64_MAX rules out computing the pause with a plain shift or a loop over
        // the failures.
        std::uint64_t failed;
        Duration pause;
    };
    // Doubling gives first * 2^(failed - 1): 500 ms * 2^3 meets the 4 s bound exactly at the
    // fourth failure, and 1 s * 2^10 is 1024 s at the eleventh. Linear gives first * failed.
    const Case cases[] = {
        {"none failed", doubling, 0, Duration::zero()},
        {"the first", doubling, 1, Duration::from_millis(500)},
        {"doubled", doubling, 3, Duration::from_secs(2)},
        {"at the longest", doubling, 4, Duration::from_secs(4)},
        {"kept at the longest", doubling, UINT64_MAX, Duration::from_secs(4)},
        {"a pause of zero stays zero", {Duration::zero()}, UINT64_MAX, Duration::zero()},
        {"doubled without bound", unbounded, 11, Duration::from_secs(1024)},
        {"doubled past any duration", unbounded, UINT64_MAX, Duration::max()},
        {"linear", linear, 3, Duration::from_secs(3)},
        {"linear past any duration", widest, UINT64_MAX, Duration::max()},
    };
    for (const Case& c : cases) {
        // All rows share one EXPECT line, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dvk_runtime::pause_after(c.backoff, c.failed), c.pause);
    }
}

TEST(Interval, FirstTickAtOnceThenMissedTicksBurstOnTheOriginalSchedule) {
    dvk_runtime::Runtime rt(2);
    const dvk_runtime::testing::ManualClock clock(rt);
    rt.block_on([](const dvk_runtime::testing::ManualClock& clock) -> Task<void> {
        const auto period = std::chrono::milliseconds(200);
        dvk_runtime::Interval interval(co_await asio::this_coro::executor,
                                       Duration::from_chrono(period));
        const auto start = interval.next_due();
        EXPECT_EQ(start, clock.now());
        co_await interval.tick();  // due at once: time has not moved

        // Stall for three and a half periods: three ticks are overdue and
        // complete without time moving, before the fourth is due.
        clock.advance(period * 7 / 2);
        for (int i = 0; i < 3; ++i) {
            co_await interval.tick();
        }
        // The schedule did not shift: tick k stays due at start + k periods.
        EXPECT_EQ(interval.next_due() - start, period * 4);
        // The interval is a parameter, not a capture: the closure dies at the end of this
        // statement, while the coroutine still runs. The reference stays good because the task is
        // joined before `interval` goes out of scope.
        auto fourth = dvk_runtime::spawn(co_await asio::this_coro::executor,
                                         [](dvk_runtime::Interval& interval) -> Task<void> {
                                             co_await interval.tick();
                                         }(interval));
        // Spawning does not mean the task has reached its tick; until it has, there is no deadline
        // to read.
        EXPECT_TRUE(co_await clock.wait_for_timers(1));
        EXPECT_EQ(clock.next_deadline(), start + period * 4);
        // 700 ms have passed, so another 100 ms lands exactly on the fourth tick at 800 ms.
        clock.advance(period / 2);
        EXPECT_TRUE((co_await fourth.join()).has_value());
        EXPECT_EQ(clock.now() - start, period * 4);
    }(clock));
}

TEST(Timer, AManualWaitEndsAsAbortedWhenCancelledAndSleepFollowsManualTime) {
    dvk_runtime::Runtime rt(2);
    const dvk_runtime::testing::ManualClock clock(rt);
    rt.block_on([](const dvk_runtime::testing::ManualClock& clock) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sleeper = dvk_runtime::spawn(ex, []() -> Task<int> {
            co_await dvk_runtime::sleep(Duration::from_secs(3600));
            co_return 1;
        }());
        auto cancelled = dvk_runtime::spawn(ex, []() -> Task<int> {
            co_await dvk_runtime::sleep(Duration::from_secs(60));
            co_return 2;
        }());
        // Both sleeps must be registered first, or the cancel could come before the wait it is
        // meant to end.
        EXPECT_TRUE(co_await clock.wait_for_timers(2));
        cancelled.cancel();
        // Joining before counting makes sure the cancelled task is done; its result holds no
        // value.
        EXPECT_FALSE((co_await cancelled.join()).has_value());
        EXPECT_EQ(clock.waiting(), 1U);
        clock.advance(Duration::from_secs(3599));
        EXPECT_EQ(clock.waiting(), 1U);  // one second early: still waiting
        clock.advance(Duration::from_secs(1));
        EXPECT_EQ((co_await sleeper.join()).value(), 1);
    }(clock));
}

// Without a manual clock nothing here advances time by hand; the test passes by block_on
// returning.
TEST(Sleep, ZeroCompletesAtOnce) {
    dvk_runtime::Runtime rt(1);
    rt.block_on([]() -> Task<void> { co_await dvk_runtime::sleep(Duration::zero()); }());
}

}  // namespace
