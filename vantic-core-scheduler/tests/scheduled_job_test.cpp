#include "vantic_core_scheduler/scheduled_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_scheduler;
using namespace vantic_core_job::testing;
using dvk_actors::ActorError;

// A trigger refused by a busy source, as the ScheduledJob logs it.
constexpr std::string_view trigger_failed =
    "DEBUG vantic_core_scheduler::scheduled_job Job trigger failed | error=Can not trigger "
    "producer, data acquisition already in progress";

std::string error_text(const dvk_common::Result<void, ScheduledJobError>& result) {
    return result ? std::string("success") : dvk_common::error_chain_text(result.error());
}

class ScheduledJobTest : public ::testing::Test {
  protected:
    JobHandle job(std::int64_t id, TriggerType trigger) {
        return start_test_job(rt.executor(), id, control, trigger).job;
    }

    dvk_tracing::ScopedCapture capture;
    Runtime rt{2};
    std::shared_ptr<SourceControl> control = std::make_shared<SourceControl>();
};

TEST_F(ScheduledJobTest, IntervalTriggersAtOnceAndRefusesASecondStart) {
    auto scheduled = spawn_scheduled_job(job(7, TriggerType::interval_millis(3'600'000)));
    rt.block_on([&]() -> Task<void> {
        auto trigger = co_await scheduled.get_trigger_configuration();
        EXPECT_TRUE(trigger && *trigger == TriggerType::interval_millis(3'600'000));
        EXPECT_TRUE(co_await scheduled.start_data_acquisition());
        co_await control->triggers.wait_for(1);  // no wait of one period
        EXPECT_EQ(error_text(co_await scheduled.start_data_acquisition()),
                  "Job Job#7 is already scheduled for execution");
    }());
    EXPECT_TRUE(scheduled.is_running());
    auto triggered = capture->wait_for_message("Triggered job");
    ASSERT_TRUE(triggered.has_value());
    EXPECT_EQ(triggered->spans, std::vector<std::string>{"handle_trigger_message"});
}

TEST_F(ScheduledJobTest, TriggersThatCannotBeScheduledAreRefused) {
    const std::pair<TriggerType, std::string> cases[] = {
        {TriggerType::async(), "Cannot start periodic data acquisition for Job Job#7 with Async"},
        {TriggerType::interval_millis(0),
         "Cannot start periodic data acquisition for Job Job#7 with "
         "Interval(IntervalSettings { milliseconds: 0 })"},
    };
    for (const auto& [trigger, text] : cases) {
        SCOPED_TRACE(text);
        auto scheduled = spawn_scheduled_job(job(7, trigger));
        auto started = rt.block_on(scheduled.start_data_acquisition());
        EXPECT_EQ(error_text(started), text);
        EXPECT_EQ(to_debug_string(started.error()),
                  "UnsupportedTriggerType(JobId(7), " + to_debug_string(trigger) + ")");
        EXPECT_TRUE(scheduled.is_running());
    }
    EXPECT_EQ(control->triggers.value(), 0U);
}

TEST_F(ScheduledJobTest, SingleShotTriggersOnceEvenWhenItFailsAndStops) {
    control->mode.set(TriggerMode::Fail);
    control->failure.set(vantic_core_job::ProducerError::data_acquisition_in_progress());
    auto scheduled = spawn_scheduled_job(job(3, TriggerType::single_shot()));
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await scheduled.start_data_acquisition());
        co_await dvk_actors::wait_until_stopped(scheduled.handle.state_receiver());
        auto after = co_await scheduled.get_trigger_configuration();
        EXPECT_FALSE(after.has_value());
        if (!after) {
            EXPECT_EQ(after.error().actor_error(), ActorError::failed_to_send());
        }
    }());
    EXPECT_EQ(control->triggers.value(), 1U);
    EXPECT_EQ(event_lines(*capture, "Job trigger failed"),
              std::vector<std::string>{std::string(trigger_failed)});
    EXPECT_EQ(event_lines(*capture, "Shutdown ScheduledJob"),
              std::vector<std::string>{
                  "TRACE vantic_core_scheduler::scheduled_job::__generated_for_scheduled_job "
                  "Shutdown ScheduledJob"});
}

TEST_F(ScheduledJobTest, AFailedPeriodicTriggerIsLoggedAndTheNextPeriodTriggersAgain) {
    control->mode.set(TriggerMode::Busy);
    auto scheduled = spawn_scheduled_job(job(4, TriggerType::interval_millis(5)));
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await scheduled.start_data_acquisition());
        co_await control->triggers.wait_for(4);
    }());
    EXPECT_TRUE(scheduled.is_running());
    auto failed = capture->wait_for_message("Job trigger failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(event_line(*failed), trigger_failed);
    EXPECT_EQ(failed->spans, std::vector<std::string>{"handle_trigger_message"});
}

TEST_F(ScheduledJobTest, StopsWithItsJob) {
    auto running = job(5, TriggerType::interval_millis(5));
    auto scheduled = spawn_scheduled_job(running);
    auto stopped_job = job(6, TriggerType::interval_millis(5));
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await scheduled.start_data_acquisition());
        co_await control->triggers.wait_for(2);
        co_await dvk_actors::wait_until_stopped(co_await running.shutdown());
        co_await dvk_actors::wait_until_stopped(scheduled.handle.state_receiver());

        // A job that has stopped before its ScheduledJob was made.
        co_await dvk_actors::wait_until_stopped(co_await stopped_job.shutdown());
        auto late = spawn_scheduled_job(stopped_job);
        co_await dvk_actors::wait_until_stopped(late.handle.state_receiver());
        EXPECT_EQ(error_text(co_await late.start_data_acquisition()),
                  "Received an error from the underlying actor; " +
                      to_string(ActorError::failed_to_send()));
    }());

    const auto first = std::stoull(scheduled.handle.id().name().substr(12));
    EXPECT_EQ(spawn_scheduled_job(running).handle.id().name(),
              "ScheduledJob" + std::to_string(first + 2));
}

// Ticks missed while a trigger stalls follow back to back until the
// schedule has caught up; the schedule does not shift.
TEST_F(ScheduledJobTest, CatchesUpMissedTriggersAfterAStall) {
    using namespace std::chrono_literals;
    constexpr auto period = 200ms;
    control->mode.set(TriggerMode::Hold);
    auto scheduled = spawn_scheduled_job(job(9, TriggerType::interval_millis(200)));
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await scheduled.start_data_acquisition());
        co_await control->triggers.wait_for(1);
        const auto stalled_from = control->trigger_times().front();
        // The stall itself has no event: the point is that time passes.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return std::chrono::steady_clock::now() > stalled_from + 5 * period + 50ms; }));
        control->hold_gate.open();
        co_await control->triggers.wait_for(6);
    }());
    const auto times = control->trigger_times();
    ASSERT_GE(times.size(), 6U);
    // The missed ticks follow back to back: one period apart, the four steps
    // would take four periods at least. The bound leaves room for a loaded
    // machine's slow steps.
    EXPECT_LT(times[5] - times[1], 3 * period);
}

}  // namespace
