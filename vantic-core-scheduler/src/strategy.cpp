#include "vantic_core_scheduler/strategy.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_tracing.hpp"

namespace vantic_core_scheduler {

namespace {

constexpr std::string_view random_delay_target = "vantic_core_scheduler::strategy::random_delay";

dvk_runtime::Task<void> start_immediately(ScheduledJobHandle job) {
    if (!co_await job.get_trigger_configuration()) {
        co_return;
    }
    (void)co_await job.start_data_acquisition();
}

dvk_runtime::Task<void> start_after_random_delay(ScheduledJobHandle job,
                                                 dvk_runtime::Duration delay) {
    auto trigger = co_await job.get_trigger_configuration();
    if (!trigger) {
        co_return;
    }
    const auto bound = random_delay_bound(delay, *trigger);
    auto pause = dvk_runtime::Duration::zero();
    if (!bound.is_zero()) {
        auto engine = seeded_random_engine();
        pause = random_delay_duration(bound, engine);
    }
    co_await dvk_runtime::sleep(pause);
    auto started = co_await job.start_data_acquisition();
    if (!started) {
        DVK_ERROR(random_delay_target, "Job could not be started", {"job", job.job_id},
                  {"error", to_string(started.error())});
    }
}

}  // namespace

void Strategy::start(ScheduledJobHandle job) const {
    const auto executor = job.handle.executor();
    if (delay_) {
        dvk_runtime::spawn(executor, start_after_random_delay(std::move(job), *delay_));
    } else {
        dvk_runtime::spawn(executor, start_immediately(std::move(job)));
    }
}

RandomEngine seeded_random_engine() {
    // The kernel's entropy pool; the standard library's device may read the
    // processor's random instruction instead, which is not the same source.
    std::array<std::uint32_t, 8> seed{};
    if (::getentropy(seed.data(), sizeof(seed)) != 0) {
        std::random_device device;
        std::generate(seed.begin(), seed.end(), [&device] { return device(); });
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return RandomEngine(sequence);
}

dvk_runtime::Duration random_delay_bound(dvk_runtime::Duration delay, const TriggerType& trigger) {
    return std::min(delay, period(trigger));
}

dvk_runtime::Duration random_delay_duration(dvk_runtime::Duration bound, RandomEngine& engine) {
    if (bound.is_zero()) {
        return dvk_runtime::Duration::zero();
    }
    std::uniform_int_distribution<std::uint64_t> nanos(0, bound.as_nanos_saturating() - 1);
    return dvk_runtime::Duration::from_nanos(nanos(engine));
}

}  // namespace vantic_core_scheduler
