#pragma once

#include <asio/use_awaitable.hpp>
#include <chrono>

#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/executor.hpp"

namespace dvk_runtime {

// Waits for `duration` of the runtime's time; a zero duration completes at once.
Task<void> sleep(Duration duration);

// A timer whose first tick is due when it is made and tick k is due k periods
// later. A tick whose time has passed is due at once and the next one stays
// one period after the missed time, so after a stall the ticks come back to
// back until the schedule has caught up; the schedule never shifts.
class Interval {
  public:
    // `period` must be greater than zero; the first tick is due now, or at
    // `first_due`, in the runtime's time.
    Interval(const Executor& executor, Duration period);
    Interval(const Executor& executor, Duration period, TimePoint first_due);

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

    [[nodiscard]] TimePoint next_due() const { return next_; }
    [[nodiscard]] Duration period() const { return period_; }

  private:
    Timer timer_;
    Duration period_;
    TimePoint next_;
};

}  // namespace dvk_runtime
