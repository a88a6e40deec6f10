#include "vantic_core_scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/job_manager.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_scheduler;
using namespace vantic_core_job::testing;
using SchedulerHandle = dvk_actors::Handle<Scheduler>;

template <class T, class E>
std::string text_of(const dvk_common::Result<T, E>& result) {
    return result ? std::string("success") : to_string(result.error());
}

class SchedulerTest : public ::testing::Test {
  protected:
    JobHandle job(std::int64_t id, TriggerType trigger,
                  const std::shared_ptr<SourceControl>& source) {
        return start_test_job(rt.executor(), id, source, trigger).job;
    }
    JobHandle job(std::int64_t id, TriggerType trigger) { return job(id, trigger, control); }

    Task<dvk_common::Result<void, SchedulerError>> schedule(JobHandle job) {
        return scheduler.send(ScheduleJobMessage{{}, std::move(job)});
    }
    Task<dvk_common::Result<bool, SchedulerError>> check(std::int64_t id) {
        return scheduler.send(CheckScheduledMessage{{}, JobId(id)});
    }
    Task<dvk_common::Result<void, SchedulerError>> stop(std::int64_t id) {
        return scheduler.send(StopSchedulingMessage{{}, JobId(id)});
    }

    std::size_t scheduled_jobs_stopped() const { return capture->count("Shutdown ScheduledJob"); }

    dvk_tracing::ScopedCapture capture;
    Runtime rt{2};
    std::shared_ptr<SourceControl> control = std::make_shared<SourceControl>();
    SchedulerHandle scheduler =
        dvk_actors::ActorBuilder<Scheduler>(Scheduler(std::nullopt)).spawn(rt.executor());
};

TEST_F(SchedulerTest, AnIdNeverScheduledIsNotFound) {
    rt.block_on(
        [&]() -> Task<void> { EXPECT_EQ(text_of(co_await check(12)), "Job#12 not found"); }());
}

TEST_F(SchedulerTest, AnIntervalJobStartsAtOnceAndIsScheduledOnlyOnce) {
    rt.block_on([&]() -> Task<void> {
        auto first = job(3, TriggerType::interval_millis(3'600'000));
        EXPECT_TRUE(co_await schedule(first));
        co_await control->triggers.wait_for(1);  // started at once: no start delay
        EXPECT_EQ(text_of(co_await schedule(job(3, TriggerType::interval_millis(1000)))),
                  "Job#3 already scheduled");
        EXPECT_TRUE((co_await check(3)).value_or(false));
        // The list still holds the first ScheduledJob: it goes stale when the first job
        // ends. The refused one, never started, has stopped by itself.
        co_await dvk_actors::wait_until_stopped(co_await first.shutdown());
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return scheduled_jobs_stopped() == 2; }));
        EXPECT_EQ((co_await check(3)).value_or(true), false);
    }());
}

TEST_F(SchedulerTest, JobsWithoutAUsablePeriodAreRefusedAndNotListed) {
    rt.block_on([&]() -> Task<void> {
        auto async = co_await schedule(job(7, TriggerType::async()));
        EXPECT_EQ(text_of(async),
                  "Cannot start periodic data acquisition for Job Job#7 with Async");
        EXPECT_EQ(to_debug_string(async.error()),
                  "SchedulingJobFailed(UnsupportedTriggerType(JobId(7), Async))");
        EXPECT_EQ(text_of(co_await schedule(job(8, TriggerType::interval_millis(0)))),
                  "Cannot start periodic data acquisition for Job Job#8 with "
                  "Interval(IntervalSettings { milliseconds: 0 })");
        EXPECT_EQ(text_of(co_await check(7)), "Job#7 not found");
    }());
}

TEST_F(SchedulerTest, ASingleShotJobIsTriggeredButNotListed) {
    rt.block_on([&]() -> Task<void> {
        auto single = std::make_shared<SourceControl>();
        EXPECT_TRUE(co_await schedule(job(5, TriggerType::single_shot(), single)));
        co_await single->triggers.wait_for(1);
        EXPECT_EQ(text_of(co_await check(5)), "Job#5 not found");
    }());
}

TEST_F(SchedulerTest, TheCheckRemovesTheEntryOfAnEndedJob) {
    rt.block_on([&]() -> Task<void> {
        // The job ends, its ScheduledJob with it: the check finds the entry stale.
        auto ended = job(4, TriggerType::interval_millis(3'600'000));
        EXPECT_TRUE(co_await schedule(ended));
        co_await dvk_actors::wait_until_stopped(co_await ended.shutdown());
        // Waits by yielding: a blocking wait would hold this task's worker,
        // which the ScheduledJob may share.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return scheduled_jobs_stopped() == 1; }));
        EXPECT_EQ((co_await check(4)).value_or(true), false);
        EXPECT_EQ(text_of(co_await check(4)), "Job#4 not found");
    }());
}

TEST_F(SchedulerTest, AStaleEntryIsReplacedAndAStopWaitsForTheScheduledJob) {
    rt.block_on([&]() -> Task<void> {
        // Scheduling an id whose listed ScheduledJob has stopped lists the new one.
        auto again = job(6, TriggerType::interval_millis(3'600'000));
        EXPECT_TRUE(co_await schedule(again));
        co_await dvk_actors::wait_until_stopped(co_await again.shutdown());
        capture->clear();
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return scheduled_jobs_stopped() == 1; }));
        auto fresh = std::make_shared<SourceControl>();
        EXPECT_TRUE(co_await schedule(job(6, TriggerType::interval_millis(3'600'000), fresh)));
        co_await fresh->triggers.wait_for(1);
        EXPECT_TRUE((co_await check(6)).value_or(false));

        capture->clear();
        EXPECT_TRUE(co_await stop(6));
        EXPECT_EQ(scheduled_jobs_stopped(), 1U);  // replied only after the stop
        EXPECT_EQ(text_of(co_await stop(6)), "Job#6 not found");
    }());
}

TEST_F(SchedulerTest, StopSchedulingAllStopsEveryListedJob) {
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await scheduler.send(StopSchedulingAllMessage{}));  // nothing listed
        for (auto id : {1, 2, 3}) {
            EXPECT_TRUE(co_await schedule(job(id, TriggerType::interval_millis(3'600'000))));
        }
        capture->clear();
        EXPECT_TRUE(co_await scheduler.send(StopSchedulingAllMessage{}));
        EXPECT_EQ(scheduled_jobs_stopped(), 3U);
        for (auto id : {1, 2, 3}) {
            EXPECT_EQ(text_of(co_await check(id)), "Job#" + std::to_string(id) + " not found");
        }
    }());
}

TEST_F(SchedulerTest, NotificationHandleTurnsRepliesIntoObserverResults) {
    auto notifications = std::make_shared<NotificationHandle>(scheduler);
    EXPECT_TRUE(notifications->debug_string().starts_with(
        "NotificationHandle(Handle { id: ActorId(\"Scheduler"));
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await notifications->after_job_created(
            job(1, TriggerType::interval_millis(3'600'000))));
        capture->clear();
        EXPECT_TRUE(co_await notifications->after_job_deleted(JobId(1)));
        EXPECT_EQ(scheduled_jobs_stopped(), 1U);  // returned only after the stop

        EXPECT_EQ(text_of(co_await notifications->after_job_created(job(2, TriggerType::async()))),
                  "Observer refused: Cannot start periodic data acquisition for Job Job#2 with "
                  "Async");
        EXPECT_TRUE(co_await notifications->after_job_created(job(5, TriggerType::single_shot())));
        EXPECT_EQ(text_of(co_await notifications->after_job_deleted(JobId(5))),
                  "Job Job#5 does not exist");

        co_await dvk_actors::wait_until_stopped(co_await scheduler.shutdown());
        auto refused = co_await notifications->after_job_created(job(3, TriggerType::async()));
        EXPECT_EQ(text_of(refused),
                  "Observer refused: Received an error from the underlying actor");
        if (!refused) {
            EXPECT_EQ(refused.error().refusal().cause().text(),
                      to_string(dvk_actors::ActorError::failed_to_send()));
        }
        EXPECT_EQ(text_of(co_await notifications->after_job_deleted(JobId(3))),
                  "Job Job#3 does not exist");
    }());
}

TEST(SchedulerErrorTexts, EveryKind) {
    using dvk_actors::ActorError;
    const std::string failed_to_send = to_string(ActorError::failed_to_send());
    const std::string unsupported =
        "Cannot start periodic data acquisition for Job Job#7 with Async";
    struct Row {
        SchedulerError error;
        std::string display;
        std::string debug;
        std::string chain;
    };
    const Row rows[] = {
        {SchedulerError::scheduling_job_failed(
             ScheduledJobError::unsupported_trigger_type(JobId(7), TriggerType::async())),
         unsupported, "SchedulingJobFailed(UnsupportedTriggerType(JobId(7), Async))", unsupported},
        {SchedulerError::scheduling_job_failed(
             ScheduledJobError::handle_error(ActorError::failed_to_send())),
         "Received an error from the underlying actor",
         "SchedulingJobFailed(HandleError(FailedToSend))",
         "Received an error from the underlying actor; " + failed_to_send},
        {SchedulerError::not_found(JobId(3)), "Job#3 not found", "NotFound(JobId(3))",
         "Job#3 not found"},
        {SchedulerError::no_longer_scheduled(JobId(3)), "Job#3 is no longer scheduled",
         "NoLongerScheduled(JobId(3))", "Job#3 is no longer scheduled"},
        {SchedulerError::already_scheduled(JobId(3)), "Job#3 already scheduled",
         "AlreadyScheduled(JobId(3))", "Job#3 already scheduled"},
        {SchedulerError::handle_error(ActorError::failed_to_send()),
         "Received an error from the underlying actor", "HandleError(FailedToSend)",
         "Received an error from the underlying actor; " + failed_to_send},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.debug);
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(to_debug_string(row.error), row.debug);
        EXPECT_EQ(dvk_common::error_chain_text(row.error), row.chain);
    }
    EXPECT_EQ(SchedulerError::not_found(JobId(3)).job_id(), JobId(3));
    EXPECT_EQ(SchedulerError(ActorError::failed_to_send()).actor_error(),
              ActorError::failed_to_send());
    EXPECT_TRUE(
        SchedulerError::scheduling_job_failed(ScheduledJobError::already_scheduled(JobId(1)))
            .scheduling_error()
            .has_value());
}

// The whole road: the manager tells the scheduler, which triggers the job
// until it is deleted; stopping the manager ends every job and then the
// scheduler, whose only handle the manager held.
TEST(SchedulerWithJobManager, SchedulesCreatedJobsAndEndsAfterTheManager) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(2);
    auto sources = std::make_shared<SourceControl>();
    auto sinks = std::make_shared<SinkControl>();
    auto scheduler =
        dvk_actors::ActorBuilder<Scheduler>(Scheduler(dvk_runtime::Duration::from_millis(20)))
            .spawn(rt.executor());
    auto scheduler_state = scheduler.state_receiver();
    vantic_core_job::JobObservers observers{
        std::make_shared<NotificationHandle>(std::move(scheduler))};
    auto manager =
        dvk_actors::ActorBuilder<vantic_core_job::JobManager>(
            vantic_core_job::JobManager(test_factory(sources, sinks), std::move(observers)))
            .spawn(rt.executor());
    rt.block_on([](dvk_actors::Handle<vantic_core_job::JobManager> manager,
                   std::shared_ptr<SourceControl> sources, std::shared_ptr<SinkControl> sinks,
                   dvk_actors::StateReceiver scheduler_state) -> Task<void> {
        EXPECT_TRUE(
            co_await create_job(manager, test_request(1, 1, TriggerType::interval_millis(5))));
        EXPECT_TRUE(co_await create_job(manager, test_request(2, 1, TriggerType::async())));
        EXPECT_TRUE(co_await create_job(
            manager, test_request(3, 1, TriggerType::interval_millis(3'600'000))));
        co_await sinks->data_points.wait_for(3);
        EXPECT_TRUE(co_await delete_job(manager, JobId(1)));
        EXPECT_TRUE(co_await delete_job(manager, JobId(2)));
        EXPECT_GE(sources->triggers.value(), 3U);
        co_await dvk_actors::wait_until_stopped(co_await manager.shutdown());
        co_await dvk_actors::wait_until_stopped(scheduler_state);
    }(manager, sources, sinks, scheduler_state));

    EXPECT_EQ(event_lines(*capture, "Failed to notify scheduler about job creation"),
              std::vector<std::string>{
                  "ERROR vantic_core_job::job_manager Failed to notify scheduler about job "
                  "creation | error=Observer refused: Cannot start periodic data acquisition for "
                  "Job Job#2 with Async | job_id=Job#2"});
    EXPECT_EQ(event_lines(*capture, "Error while waiting on deletion"),
              std::vector<std::string>{"DEBUG vantic_core_job::job_manager Error while waiting on "
                                       "deletion | error=Job Job#2 does not exist | job_id=Job#2"});

    // Every job stops before the scheduler does.
    const auto events = capture->events();
    auto position = [&](const std::string& message, bool last) {
        std::ptrdiff_t found = -1;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].message == message) {
                found = static_cast<std::ptrdiff_t>(i);
                if (!last) {
                    break;
                }
            }
        }
        return found;
    };
    EXPECT_EQ(capture->count("Shutdown Job"), 3U);
    ASSERT_GE(position("Shutdown Scheduler", false), 0);
    EXPECT_LT(position("Shutdown Job", true), position("Shutdown Scheduler", false));
    EXPECT_EQ(event_lines(*capture, "Shutdown Scheduler"),
              std::vector<std::string>{
                  "TRACE vantic_core_scheduler::scheduler::__generated_for_scheduler Shutdown "
                  "Scheduler"});
}

}  // namespace
