#include "vantic_core_scheduler/strategy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_scheduler;
using namespace vantic_core_job::testing;
using dvk_runtime::Duration;

TEST(RandomDelay, ThePauseStaysBelowTheDelayAndTheInterval) {
    const auto delay = Duration::from_secs(30);
    const std::pair<TriggerType, Duration> bounds[] = {
        {TriggerType::interval_millis(30000), Duration::from_secs(30)},
        {TriggerType::interval_millis(10000), Duration::from_secs(10)},
        {TriggerType::interval_millis(500), Duration::from_millis(500)},
        {TriggerType::single_shot(), Duration::zero()},
        {TriggerType::async(), Duration::from_secs(30)},
    };
    auto engine = seeded_random_engine();
    for (const auto& [trigger, expected] : bounds) {
        const auto bound = random_delay_bound(delay, trigger);
        EXPECT_EQ(bound, expected) << to_debug_string(trigger);
        std::set<std::uint64_t> seen;
        for (int i = 0; i < 1000; ++i) {
            const auto pause = random_delay_duration(bound, engine);
            EXPECT_TRUE(pause < bound || bound.is_zero()) << to_debug_string(trigger);
            EXPECT_LE(pause, delay);
            seen.insert(pause.as_nanos_saturating());
        }
        // A draw, not a constant: a bound of seconds gives many different pauses.
        EXPECT_EQ(seen.size() > 900, !bound.is_zero()) << to_debug_string(trigger);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(random_delay_duration(Duration::from_nanos(1), engine), Duration::zero());
        const auto pause = random_delay_duration(Duration::from_millis(500), engine);
        EXPECT_EQ(pause.seconds(), 0U);
        EXPECT_LT(pause.subsec_nanos(), 500'000'000U);
    }
}

TEST(Strategy, ImmediateStartsAtOnce) {
    Runtime rt(2);
    auto control = std::make_shared<SourceControl>();
    auto job = start_test_job(rt.executor(), 1, control, TriggerType::interval_millis(3'600'000));
    rt.block_on(
        [](vantic_core_job::JobHandle job, std::shared_ptr<SourceControl> control) -> Task<void> {
            // The scheduler's list keeps a handle; the strategy holds its own copy.
            auto scheduled = spawn_scheduled_job(job);
            Strategy::immediate().start(scheduled);
            co_await control->triggers.wait_for(1);
        }(job.job, control));
}

// The pause is bounded by the job's own period as well: with a start delay of
// an hour, a job of a 20 ms interval and a single-shot job start at once or
// within their period, not somewhere in the hour.
TEST(Strategy, RandomDelayStartsWithinTheJobsOwnPeriod) {
    Runtime rt(2);
    for (const auto trigger : {TriggerType::interval_millis(20), TriggerType::single_shot()}) {
        auto control = std::make_shared<SourceControl>();
        auto job = start_test_job(rt.executor(), 2, control, trigger);
        rt.block_on([](vantic_core_job::JobHandle job, TriggerType trigger,
                       std::shared_ptr<SourceControl> control) -> Task<void> {
            // Kept, as the scheduler's list keeps it, so that the ScheduledJob outlives the start.
            auto scheduled = spawn_scheduled_job(job);
            Strategy::random_delay(Duration::from_secs(3600)).start(scheduled);
            EXPECT_TRUE(co_await dvk_runtime::testing::eventually([&] {
                return control->triggers.value() >= 1;
            })) << to_debug_string(trigger);
        }(job.job, trigger, control));
    }
}

// The ScheduledJob stops between the strategy's query and its start request:
// the random-delay strategy logs that it could not start the job.
TEST(Strategy, RandomDelayLogsAStartThatFails) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(2);
    auto control = std::make_shared<SourceControl>();
    control->mode.set(TriggerMode::Hold);
    auto job = start_test_job(rt.executor(), 8, control, TriggerType::interval_millis(1));
    rt.block_on(
        [](vantic_core_job::JobHandle job, std::shared_ptr<SourceControl> control) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto scheduled = spawn_scheduled_job(job);
            // A trigger held by the source keeps the ScheduledJob busy while the
            // strategy's query and then a shutdown request queue up behind it.
            auto busy = dvk_runtime::spawn(ex, scheduled.handle.send(TriggerMessage{}));
            co_await control->triggers.wait_for(1);
            Strategy::random_delay(Duration::from_millis(5)).start(scheduled);
            EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
                [&] { return scheduled.handle.queued() == 1; }));
            auto stop = dvk_runtime::spawn(ex, scheduled.shutdown());
            EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
                [&] { return scheduled.handle.queued() == 2; }));
            control->hold_gate.open();
            co_await dvk_actors::wait_until_stopped(scheduled.handle.state_receiver());
            (void)co_await busy.join();
            (void)co_await stop.join();
        }(job.job, control));
    auto failed = capture->wait_for_message("Job could not be started");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(event_line(*failed),
              "ERROR vantic_core_scheduler::strategy::random_delay Job could not be started | "
              "error=Received an error from the underlying actor | job=Job#8");
}

}  // namespace
