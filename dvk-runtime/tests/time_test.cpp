#include "dvk_runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/runtime.hpp"

namespace {

using dvk_runtime::Duration;
using dvk_runtime::Task;
using Clock = std::chrono::steady_clock;

TEST(Duration, HoldsAnyMillisecondPeriodAndSaturates) {
    auto longest = Duration::from_millis(UINT64_MAX);
    EXPECT_EQ(longest.as_millis_saturating(), UINT64_MAX);
    EXPECT_EQ(longest.seconds(), UINT64_MAX / 1000);
    EXPECT_EQ(longest.to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Duration::max() + Duration::from_secs(1), Duration::max());
    EXPECT_EQ(Duration::from_millis(1500) - Duration::from_secs(2), Duration::zero());
    EXPECT_EQ(Duration::from_millis(1500) + Duration::from_millis(700),
              Duration::from_millis(2200));
    EXPECT_EQ(Duration::from_nanos(1'000'000'001), Duration(1, 1));
    EXPECT_EQ(to_string(Duration::from_millis(250)), "250ms");
    EXPECT_EQ(to_string(Duration::from_millis(1500)), "1.500000000s");
    auto far = dvk_runtime::saturating_add(Clock::now(), longest);
    EXPECT_EQ(far, Clock::time_point::max());
}

TEST(Interval, FirstTickAtOnceThenMissedTicksBurstOnTheOriginalSchedule) {
    dvk_runtime::Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        const auto period = std::chrono::milliseconds(200);
        dvk_runtime::Interval interval(co_await asio::this_coro::executor,
                                       Duration::from_chrono(period));
        const auto start = interval.next_due();
        co_await interval.tick();
        EXPECT_LT(Clock::now() - start, period);  // not one period later

        // Stall for three and a half periods: three ticks are overdue and
        // complete without waiting, before the fourth is due.
        co_await dvk_runtime::sleep(Duration::from_chrono(period * 7 / 2));
        const auto woke = Clock::now();
        for (int i = 0; i < 3; ++i) {
            co_await interval.tick();
        }
        EXPECT_LT(Clock::now() - woke, period);
        // The schedule did not shift: tick k stays due at start + k periods.
        EXPECT_EQ(interval.next_due() - start, period * 4);
        co_await interval.tick();
        EXPECT_GE(Clock::now() - start, period * 4);
    }());
}

TEST(Sleep, ZeroCompletesAtOnce) {
    dvk_runtime::Runtime rt(1);
    rt.block_on([]() -> Task<void> { co_await dvk_runtime::sleep(Duration::zero()); }());
}

}  // namespace
