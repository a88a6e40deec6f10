#pragma once

// Helpers for tests of code that runs on the runtime.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/runtime.hpp"

namespace dvk_runtime::testing {

// Yields to the runtime until `condition` holds; for states that other tasks
// reach without a completion of their own to wait on. It polls on the steady
// clock, so it also works on a runtime in manual time.
Task<bool> eventually_impl(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// How long a test waits for a state before it fails. Generous, because it
// only bounds a failing test, and on a loaded machine the work a test waits
// on (a key made, a connection refused on the blocking pool) can take many
// seconds.
inline constexpr std::chrono::seconds kEventuallyLimit{60};

template <class Condition>
Task<bool> eventually(Condition condition, std::chrono::milliseconds limit = kEventuallyLimit) {
    co_return co_await eventually_impl(std::function<bool()>(std::move(condition)), limit);
}

// Puts a runtime's timers on a time that moves only when the test advances
// it. Install it before the runtime's first timer waits; every sleep,
// interval and delayed send of that runtime then follows it.
class ManualClock {
  public:
    explicit ManualClock(Runtime& runtime);

    [[nodiscard]] TimePoint now() const;
    // Moves time on by `by` and completes every timer due, earliest first.
    void advance(Duration by) const;
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) const {
        advance(Duration::from_chrono(by));
    }

    // Timers waiting, and the earliest time one of them waits for.
    [[nodiscard]] std::size_t waiting() const;
    [[nodiscard]] std::optional<TimePoint> next_deadline() const;
    // Completes once at least `count` timers wait (polling the steady clock);
    // false after `kEventuallyLimit`.
    [[nodiscard]] Task<bool> wait_for_timers(std::size_t count) const;

  private:
    detail::ClockService* clock_;
};

}  // namespace dvk_runtime::testing
