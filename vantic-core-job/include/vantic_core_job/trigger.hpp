#pragma once

// How a job wants to be triggered. The value travels in the job request into
// the job's handle and with it to the scheduler, which reads it.

#include <cstdint>
#include <ostream>
#include <string>

#include "dvk_runtime/duration.hpp"

namespace vantic_core_job {

struct IntervalSettings {
    std::uint64_t milliseconds = 0;

    friend bool operator==(const IntervalSettings&, const IntervalSettings&) = default;
};

// IntervalSettings { milliseconds: 30000 }.
std::string to_debug_string(const IntervalSettings& settings);

class TriggerType {
  public:
    enum class Kind {
        // Triggered at once when data acquisition starts, then every period.
        Interval,
        // Triggered exactly once, when data acquisition starts.
        SingleShot,
        // Never triggered by the scheduler: the source delivers on its own.
        Async,
    };

    static constexpr TriggerType interval(IntervalSettings settings) noexcept {
        return {Kind::Interval, settings};
    }
    static constexpr TriggerType interval_millis(std::uint64_t milliseconds) noexcept {
        return {Kind::Interval, IntervalSettings{milliseconds}};
    }
    static constexpr TriggerType single_shot() noexcept { return {Kind::SingleShot, {}}; }
    static constexpr TriggerType async() noexcept { return {Kind::Async, {}}; }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    // The settings of Interval; zero milliseconds for the other kinds.
    [[nodiscard]] constexpr const IntervalSettings& settings() const noexcept { return settings_; }

    friend bool operator==(const TriggerType&, const TriggerType&) = default;

  private:
    constexpr TriggerType(Kind kind, IntervalSettings settings) noexcept
        : kind_(kind), settings_(settings) {}

    Kind kind_;
    IntervalSettings settings_;
};

// The period the trigger stands for: the interval at millisecond resolution,
// zero for SingleShot, the longest duration for Async (so that the smaller of
// a delay and this period is always the delay).
dvk_runtime::Duration period(const TriggerType& trigger);

// "SingleShot", "Async" or Interval(IntervalSettings { milliseconds: 30000 }).
std::string to_debug_string(const TriggerType& trigger);
std::ostream& operator<<(std::ostream& out, const TriggerType& trigger);

}  // namespace vantic_core_job
