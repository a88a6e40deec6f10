#include "dvk_runtime/time.hpp"

#include <cassert>

namespace dvk_runtime {

Task<void> sleep(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(saturating_add(std::chrono::steady_clock::now(), duration));
    co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(const Executor& executor, Duration period)
    : Interval(executor, period, std::chrono::steady_clock::now()) {}

Interval::Interval(const Executor& executor, Duration period,
                   std::chrono::steady_clock::time_point first_due)
    : timer_(executor), period_(period), next_(first_due) {
    assert(!period.is_zero());
}

void Interval::advance() {
    next_ = saturating_add(next_, period_);
}

Task<void> Interval::tick() {
    co_await async_wait_due(asio::use_awaitable);
    advance();
}

}  // namespace dvk_runtime
