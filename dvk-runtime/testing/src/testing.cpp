/*
 * Polls a condition for tests until it holds or a limit passes, and connects a test's manual clock
 * to the clock service of its runtime.
 */
#include "dvk_runtime/testing.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace dvk_runtime::testing {

Task<bool> eventually_impl(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!condition()) {
        // Looked at after the condition, so a state that already holds succeeds even with a limit
        // of zero.
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        timer.expires_after(std::chrono::milliseconds(1));
        // Suspends instead of blocking, so that other tasks on this worker can bring the condition
        // about.
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

ManualClock::ManualClock(Runtime& runtime) : clock_(&detail::clock_service(runtime.executor())) {
    clock_->make_manual();
}

TimePoint ManualClock::now() const {
    return clock_->now();
}

void ManualClock::advance(Duration by) const {
    clock_->advance(by);
}

std::size_t ManualClock::waiting() const {
    return clock_->waiting();
}

std::optional<TimePoint> ManualClock::next_deadline() const {
    return clock_->next_deadline();
}

Task<bool> ManualClock::wait_for_timers(std::size_t count) const {
    // The condition keeps `this`, so the ManualClock must outlive the returned task.
    co_return co_await eventually_impl([this, count] { return waiting() >= count; },
                                       kEventuallyLimit);
}

}  // namespace dvk_runtime::testing
