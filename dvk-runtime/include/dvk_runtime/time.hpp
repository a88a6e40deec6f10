#pragma once

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/executor.hpp"

namespace dvk_runtime {

// Waits for `duration`; a zero duration completes at once.
Task<void> sleep(Duration duration);

// A timer whose first tick is due when it is made and tick k is due k periods
// later. A tick whose time has passed is due at once and the next one stays
// one period after the missed time, so after a stall the ticks come back to
// back until the schedule has caught up; the schedule never shifts.
class Interval {
  public:
    // `period` must be greater than zero.
    Interval(const Executor& executor, Duration period);
    Interval(const Executor& executor, Duration period,
             std::chrono::steady_clock::time_point first_due);

    // Waits until the coming tick is due, without consuming it.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_due(Token&& token = {}) {
        timer_.expires_at(next_);
        return timer_.async_wait(std::forward<Token>(token));
    }

    // Consumes the coming tick: the next one is due one period later.
    void advance();

    // Waits for the coming tick and consumes it.
    Task<void> tick();

    [[nodiscard]] std::chrono::steady_clock::time_point next_due() const { return next_; }
    [[nodiscard]] Duration period() const { return period_; }

  private:
    asio::steady_timer timer_;
    Duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace dvk_runtime
