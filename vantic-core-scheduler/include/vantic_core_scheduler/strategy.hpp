#pragma once

// How a fresh ScheduledJob is started: at once, or after a random pause below
// the start delay and below the job's own period, so that the first reads of
// many jobs spread over one update interval instead of all coming at once.

#include <optional>
#include <random>

#include "dvk_runtime/duration.hpp"
#include "vantic_core_scheduler/scheduled_job.hpp"
#include "vantic_core_scheduler/trigger.hpp"

namespace vantic_core_scheduler {

class Strategy {
  public:
    static Strategy immediate() { return Strategy(std::nullopt); }
    static Strategy random_delay(dvk_runtime::Duration delay) { return Strategy(delay); }

    // The delay of RandomDelay; nothing for Immediate.
    [[nodiscard]] const std::optional<dvk_runtime::Duration>& delay() const noexcept {
        return delay_;
    }

    // Starts the strategy as a task of its own on the job's runtime and
    // returns at once; nobody waits for the task or sees its outcome.
    void start(ScheduledJobHandle job) const;

  private:
    explicit Strategy(std::optional<dvk_runtime::Duration> delay) : delay_(delay) {}

    std::optional<dvk_runtime::Duration> delay_;
};

using RandomEngine = std::mt19937_64;

// A generator seeded with 32 bytes from the operating system's random source.
RandomEngine seeded_random_engine();

// The bound of a random pause: the smaller of the delay and the trigger's period.
dvk_runtime::Duration random_delay_bound(dvk_runtime::Duration delay, const TriggerType& trigger);

// A uniform, unbiased draw from zero up to, but excluding, the bound, at
// nanosecond resolution; zero for a zero bound, without touching `engine`.
dvk_runtime::Duration random_delay_duration(dvk_runtime::Duration bound, RandomEngine& engine);

}  // namespace vantic_core_scheduler
