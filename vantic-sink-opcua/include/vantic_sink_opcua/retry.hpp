#pragma once

// The time a sink's waits follow, the once-per-episode notice of a fault that
// repeats, and the back-off of a step that keeps failing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace vantic_sink_opcua {

using TimePoint = std::chrono::steady_clock::time_point;
// Asked only while a wait runs, never for every data point; a test gives a
// time that it moves on itself.
using Clock = std::function<TimePoint()>;

[[nodiscard]] Clock steady_clock();

// A fault that an unchanged system would bring with every data point is
// told at its first failure and not again until a success has ended it.
class FaultNotice {
  public:
    // True only at the first failure of an episode: the fault is to be told.
    [[nodiscard]] bool first_failure() noexcept { return !std::exchange(told_, true); }
    void recovered() noexcept { told_ = false; }

  private:
    bool told_ = false;
};

// When a step that failed is tried again: one update interval later, then
// after twice the wait each time, at most `kMaxRetryWait` apart. A sink is
// not told its update interval, but its data points come one interval apart:
// the waits are counted in data points, and the cap is taken on the clock.
class RetryBackoff {
  public:
    static constexpr std::chrono::minutes kMaxRetryWait{10};

    // A try at a description failed. The data point of the same reading,
    // which follows it at once, does not count as an interval.
    void failed_at_description(TimePoint now) noexcept;
    // A try made before a data point failed.
    void failed_at_data_point(TimePoint now) noexcept;
    // Called once for every data point while a step waits: true when the
    // step is to be tried before this one.
    [[nodiscard]] bool due_at_data_point(const Clock& clock);

  private:
    void failed(TimePoint now, std::uint32_t points_to_pass) noexcept;

    std::uint32_t wait_ = 1;  // data points from one try to the next
    std::uint32_t points_to_pass_ = 0;
    TimePoint last_try_{};
};

}  // namespace vantic_sink_opcua
