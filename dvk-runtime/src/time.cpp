/*
 * Suspends a task for a duration, and paces repeated work by due times.
 */
#include "dvk_runtime/time.hpp"

#include <cassert>

namespace dvk_runtime {

Task<void> sleep(Duration duration) {
    const auto executor = co_await asio::this_coro::executor;
    Timer timer(executor);
    timer.expires_at(saturating_add(now(executor), duration));
    co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(const Executor& executor, Duration period)
    : Interval(executor, period, now(executor)) {}

Interval::Interval(const Executor& executor, Duration period, TimePoint first_due)
    : timer_(executor), period_(period), next_(first_due) {
    assert(!period.is_zero());
}

void Interval::advance() {
    // Counts from the last due time, so lateness does not add up: with a 5 s period, a tick due at
    // 10 s and handled at 12 s is followed by one due at 15 s.
    next_ = saturating_add(next_, period_);
}

Task<void> Interval::tick() {
    co_await async_wait_due(asio::use_awaitable);
    advance();
}

}  // namespace dvk_runtime
