/*
 * Tests a single job actor that passes triggers on to its source and is tied to the source's
 * lifetime. A successful trigger raises a counter shared by the copies of the handle; a busy
 * source is tolerated, while another trigger failure ends the job. Stopping works in both
 * directions: the job ends when its source ends, and a job told to stop waits for its source
 * first. Controls set how the source behaves and expose its state, and a log capture shows what
 * the job recorded.
 */
#include "vantic_core_job/job.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_job;
using namespace vantic_core_job::testing;
using dvk_actors::ActorError;
using dvk_actors::ActorState;

// Drops the source that start_test_job also returns, for tests that reach it through the control
// alone.
JobHandle start_job(const dvk_runtime::Executor& executor, std::int64_t job_id,
                    const std::shared_ptr<SourceControl>& control) {
    return start_test_job(executor, job_id, control).job;
}

TEST(Job, BusySourceIsToleratedAndLeavesTheCounterAlone) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(2);
    auto control = std::make_shared<SourceControl>();
    control->mode.set(TriggerMode::Busy);
    auto job = start_job(rt.executor(), 5, control);
    EXPECT_EQ(job.triggered->load(), 0U);
    rt.block_on([](JobHandle job) -> Task<void> {
        EXPECT_TRUE(co_await trigger_job(job));
        // The first acquisition has not been finished, so this trigger meets a busy source. The
        // caller gets the error, but the job keeps running and the counter stays at 1.
        auto busy = co_await trigger_job(job);
        EXPECT_FALSE(busy.has_value());
        if (!busy) {
            EXPECT_EQ(busy.error().kind(), ProducerError::Kind::DataAcquisitionInProgress);
        }
    }(job));
    EXPECT_EQ(job.triggered->load(), 1U);
    EXPECT_TRUE(job.is_running());

    using Lines = std::vector<std::string>;
    EXPECT_EQ(event_lines(*capture, "Triggered job"),
              Lines{"TRACE vantic_core_job::job Triggered job | job_id=Job#5 | triggered=1"});
    EXPECT_EQ(event_lines(*capture, "Requested data from source"),
              Lines{"TRACE vantic_core_job::job Requested data from source | source=5/source"});
    EXPECT_EQ(event_lines(*capture, "Too fast scheduling interval"),
              Lines{"TRACE vantic_core_job::job Too fast scheduling interval | error=Can not "
                    "trigger producer, data acquisition already in progress | source_id=5/source"});
    EXPECT_EQ(capture->find("Too fast scheduling interval").at(0).spans, Lines{"on_trigger_work"});
    EXPECT_EQ(capture->count("Triggering the source failed"), 0U);

    // A copy shares the counter.
    auto copy = job;
    rt.block_on([](JobHandle job, std::shared_ptr<SourceControl> control) -> Task<void> {
        // Ends the pending acquisition. Waiting for its delivery makes sure that the source is
        // free again, as the next trigger would otherwise be refused as busy.
        control->finish_acquisition();
        co_await control->deliveries.wait_for(1);
        EXPECT_TRUE(co_await trigger_job(job));
    }(copy, control));
    // The trigger went through the copy, yet the original handle reads 2.
    EXPECT_EQ(job.triggered->load(), 2U);
}

TEST(Job, OtherTriggerFailuresStopTheJobAndItsSource) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(2);
    auto control = std::make_shared<SourceControl>();
    control->mode.set(TriggerMode::Fail);
    control->failure.set(ProducerError::trigger_not_supported());
    auto job = start_job(rt.executor(), 6, control);
    rt.block_on([](JobHandle job, std::shared_ptr<SourceControl> control) -> Task<void> {
        auto failed = co_await trigger_job(job);
        EXPECT_FALSE(failed.has_value());
        if (!failed) {
            EXPECT_EQ(failed.error().kind(), ProducerError::Kind::TriggerNotSupported);
        }
        // The caller receives the error before the job has stopped. Without these waits the next
        // trigger could still reach the job, instead of failing because the message cannot be
        // sent.
        co_await dvk_actors::wait_until_stopped(job.handle.state_receiver());
        co_await dvk_actors::wait_until_stopped(control->builds.states().front());
        auto after = co_await trigger_job(job);
        EXPECT_FALSE(after.has_value());
        if (!after) {
            EXPECT_EQ(after.error().kind(), ProducerError::Kind::HandleFailure);
            EXPECT_EQ(after.error().actor_error(), ActorError::failed_to_send());
        }
    }(job, control));
    // Two triggers were tried and neither succeeded, so the counter has not moved.
    EXPECT_EQ(job.triggered->load(), 0U);
    EXPECT_EQ(event_lines(*capture, "Triggering the source failed"),
              std::vector<std::string>{
                  "DEBUG vantic_core_job::job Triggering the source failed | error=Manual trigger "
                  "of producer is not supported. | source=6/source"});
    // Waits for the entry instead of reading it at once, since it may be recorded after the
    // stopped state becomes visible.
    auto stopped = capture->wait_for_message("Shutdown Job");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->target, "vantic_core_job::job::__generated_for_job");
}

TEST(Job, EndsWhenItsSourceEndsAndStopsOnlyAfterItsSource) {
    Runtime rt(2);
    auto control = std::make_shared<SourceControl>();
    auto [ended, source] = start_test_job(rt.executor(), 7, control);
    auto held = std::make_shared<SourceControl>();
    // This source stays in Stopping until its gate is opened, which gives the test time to look at
    // the job in between.
    held->hold_stop.set(true);
    auto stopping = start_job(rt.executor(), 8, held);
    rt.block_on([](JobHandle ended, std::shared_ptr<Producer> source, JobHandle stopping,
                   std::shared_ptr<SourceControl> held) -> Task<void> {
        // The source is stopped behind the job's back: the watcher stops the job.
        co_await dvk_actors::wait_until_stopped(co_await source->shutdown());
        co_await dvk_actors::wait_until_stopped(ended.handle.state_receiver());
        EXPECT_FALSE(ended.is_running());

        // The job stays Stopping while its source takes long to stop.
        auto state = co_await stopping.shutdown();
        auto source_state = held->builds.states().front();
        // The stop request reaches the source asynchronously, so its state is polled. Checking the
        // job only afterwards proves that it is waiting for a source that is already stopping.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return source_state.borrow() == ActorState::Stopping; }));
        EXPECT_EQ(state.borrow(), ActorState::Stopping);
        held->stop_gate.open();
        co_await dvk_actors::wait_until_stopped(state);
        // Read without waiting: once the job is Stopped its source must be Stopped too, which
        // fixes the order of the two.
        EXPECT_EQ(source_state.borrow(), ActorState::Stopped);
    }(ended, source, stopping, held));
}

TEST(Job, ActorIdsCountFromTheFirstJobBuilt) {
    Runtime rt(2);
    auto control = std::make_shared<SourceControl>();
    auto first = start_job(rt.executor(), 30, control);
    auto second = start_job(rt.executor(), 10, control);
    auto third = start_job(rt.executor(), 20, control);
    // Job ids 30, 10 and 20 are out of order, so the consecutive actor numbers must come from the
    // order of building. If the first name is "Job4", the next two are "Job5" and "Job6". Only the
    // distance from the first is checked, because other tests in the process may have built jobs
    // before.
    const auto& name = first.handle.id().name();
    ASSERT_TRUE(name.starts_with("Job"));
    const auto base = std::stoull(name.substr(3));
    EXPECT_EQ(second.handle.id().name(), "Job" + std::to_string(base + 1));
    EXPECT_EQ(third.handle.id().name(), "Job" + std::to_string(base + 2));
}

}  // namespace
