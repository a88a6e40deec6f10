/*
 * Drives the job manager actor through its messages and checks its table of jobs, the observer
 * calls and the log. A creation for an unknown id builds a job at once; one for a job being
 * deleted is queued until the old job has stopped, and the latest queued request wins. Tests make
 * that window visible by holding the source's stop behind a gate, which they open when the
 * intermediate state has been checked. Completion is seen by waiting on the observer's call count
 * or by polling the listing.
 */
#include "vantic_core_job/job_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_job;
using namespace vantic_core_job::testing;
using dvk_actors::ActorState;
using Manager = dvk_actors::Handle<JobManager>;
using Kind = JobManagerError::Kind;

std::vector<JobId> ids(std::initializer_list<std::int64_t> values) {
    std::vector<JobId> out;
    for (auto v : values) {
        out.emplace_back(v);
    }
    return out;
}

// A failed query turns into an empty list, so comparing the result with a non-empty list also
// fails on an error. To wait for an empty table use listed, which tells the two apart.
std::vector<JobId> listing(const dvk_common::Result<std::vector<JobId>, JobManagerError>& result) {
    return result.value_or(std::vector<JobId>{});
}

// A success gets a text of its own, so a missing error shows up as a readable mismatch instead of
// an access to an absent error.
template <class T>
std::string error_text(const dvk_common::Result<T, JobManagerError>& result) {
    return result ? std::string("success") : dvk_common::error_chain_text(result.error());
}

// The table changes after a deletion completes without an event to wait on,
// so these waits poll the listing.
Task<bool> listed(Manager manager, std::vector<JobId> expected) {
    // Asks again about every millisecond and gives up after ten seconds, so a table that never
    // matches makes the test fail with false rather than poll forever. A failed query counts as no
    // match, even when the expected list is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto now = co_await get_all_job_ids(manager);
        if (now && *now == expected) {
            co_return true;
        }
        co_await dvk_runtime::sleep(dvk_runtime::Duration::from_millis(1));
    }
    co_return false;
}

Task<dvk_common::Result<JobHandle, JobManagerError>> get_job(Manager manager, std::int64_t id) {
    co_return co_await manager.send(GetJob{{}, JobId(id)});
}

// The order of the members matters: the manager is spawned on the runtime and takes the controls
// and the observer, so it has to come last. The log capture comes first, so it is in place before
// the runtime starts and outlives it.
class JobManagerTest : public ::testing::Test {
  protected:
    JobManagerTest()
        : manager(dvk_actors::ActorBuilder<JobManager>(
                      JobManager(test_factory(sources, sinks), {observer}))
                      .spawn(rt.executor())) {}

    dvk_tracing::ScopedCapture capture;
    Runtime rt{2};
    std::shared_ptr<SourceControl> sources = std::make_shared<SourceControl>();
    std::shared_ptr<SinkControl> sinks = std::make_shared<SinkControl>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    Manager manager;
};

TEST_F(JobManagerTest, CreatesAndRefusesASecondCreationForALiveJob) {
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await create_job(manager, test_request(1)));
        // Asks for three sinks where the live job has one. The refusal must leave that job as it
        // is, which the registration count of 1 confirms at the end.
        auto again = co_await create_job(manager, test_request(1, 3));
        EXPECT_EQ(error_text(again),
                  "Failed to create Job; A job with id Job#1 is already running");
        EXPECT_EQ(listing(co_await get_all_job_ids(manager)), ids({1}));
        auto job = co_await get_job(manager, 1);
        EXPECT_TRUE(job && job->is_running());
        // An unknown source type fails during the build, so job 2 gets neither a table entry nor
        // an observer call.
        auto failed = co_await create_job(
            manager, JobRequest{JobId(2), TriggerType::async(), {{"nope", "", std::nullopt}}, {}});
        EXPECT_EQ(error_text(failed),
                  "Failed to create Job; Could not build source; Factory for `nope` not found");
        EXPECT_EQ(listing(co_await get_all_job_ids(manager)), ids({1}));
    }());
    EXPECT_EQ(observer->calls(), std::vector<std::string>{"created Job#1"});
    EXPECT_EQ(sources->registrations.value(), 1U);  // the refused request built nothing
    const std::string repeated =
        "Repeated creation message while handle exists and no deletion for it queued";
    EXPECT_EQ(event_lines(*capture, repeated),
              std::vector<std::string>{"DEBUG vantic_core_job::job_manager " + repeated});
}

TEST_F(JobManagerTest, ReplacesAJobOnceTheOldOneHasStoppedWithTheLatestRequest) {
    // Keeps the old job from finishing its stop. Without this the deletion could complete before
    // the next creation arrives, and nothing would be queued.
    sources->hold_stop.set(true);
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await create_job(manager, test_request(1, 1)));
        EXPECT_TRUE(co_await delete_job(manager, JobId(1)));
        // Success here means that the request was queued, not that a job was built. Until the old
        // job is gone the id stays listed, but asking for its handle is answered with busy.
        EXPECT_TRUE(co_await create_job(manager, test_request(1, 2)));
        EXPECT_EQ(error_text(co_await get_job(manager, 1)), "Job Job#1 is busy");
        EXPECT_EQ(listing(co_await get_all_job_ids(manager)), ids({1}));
        EXPECT_TRUE(co_await create_job(manager, test_request(1, 3)));  // the latest wins
        sources->stop_gate.open();
        // The third call is the creation of the replacement, after the first creation and the
        // deletion. Asking for the job earlier could still be answered with busy.
        co_await observer->call_count.wait_for(3);
        auto job = co_await get_job(manager, 1);
        EXPECT_TRUE(job && job->is_running());
    }());
    EXPECT_EQ(observer->calls(),
              (std::vector<std::string>{"created Job#1", "deleted Job#1", "created Job#1"}));
    // The first job has one sink and the replacement three. The overwritten request would have
    // added two more registrations had it been built.
    EXPECT_EQ(sources->registrations.value(), 1U + 3U);
}

TEST_F(JobManagerTest, DeletionsAndTheirRefusals) {
    sources->hold_stop.set(true);
    rt.block_on([&]() -> Task<void> {
        for (auto id : {10, -3, 2}) {
            EXPECT_TRUE(co_await create_job(manager, test_request(id)));
        }
        EXPECT_TRUE(co_await delete_job(manager, JobId(2)));
        auto twice = co_await delete_job(manager, JobId(2));
        EXPECT_EQ(error_text(twice), "Double deletion of job Job#2");
        EXPECT_EQ(error_text(co_await delete_job(manager, JobId(9))), "Job#9 does not exist");
        // Deleting entries are listed, in ascending order.
        EXPECT_EQ(listing(co_await get_all_job_ids(manager)), ids({-3, 2, 10}));

        // Delete, create, delete: the queued request is dropped, no double deletion.
        EXPECT_TRUE(co_await delete_job(manager, JobId(10)));
        EXPECT_TRUE(co_await create_job(manager, test_request(10)));
        EXPECT_TRUE(co_await delete_job(manager, JobId(10)));
        sources->stop_gate.open();
        EXPECT_TRUE(co_await listed(manager, ids({-3})));
    }());
    // Job 10 is reported as created once, since its queued second creation was dropped by the
    // deletion that followed. Jobs 2 and 10 are each reported as deleted once despite two deletion
    // requests.
    EXPECT_EQ(observer->calls(),
              (std::vector<std::string>{"created Job#10", "created Job#-3", "created Job#2",
                                        "deleted Job#2", "deleted Job#10"}));
    EXPECT_EQ(capture->count("Ignoring double deletion for job Job#2"), 1U);
    EXPECT_EQ(capture->count("Deletion request for not existing job Job#9"), 1U);
}

TEST_F(JobManagerTest, CompletionsThatDoNotFitAreRefused) {
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await create_job(manager, test_request(1)));
        // The completion message is sent by hand, without a deletion behind it. An unknown id and
        // a running job are both refused, each with its own error and log entry, and the running
        // job stays untouched.
        auto gone = co_await manager.send(JobDeleted{{}, JobId(4)});
        EXPECT_EQ(error_text(gone), "Job#4 does not exist");
        auto running = co_await manager.send(JobDeleted{{}, JobId(1)});
        EXPECT_EQ(error_text(running), "Deletion completed while job Job#1 is running");
        auto job = co_await get_job(manager, 1);
        EXPECT_TRUE(job && job->is_running());
    }());
    EXPECT_EQ(capture->count("Inconsistent job manager state: job with ID Job#4 gone"), 1U);
    EXPECT_EQ(
        capture->count("Inconsistent job manager state: no operation scheduled for deleted job"),
        1U);
}

// A job whose source ended on its own is gone for the manager: not listed,
// not found, and a new creation for its id builds a new job.
TEST_F(JobManagerTest, AJobThatStoppedOnItsOwnCountsAsGone) {
    sources->mode.set(TriggerMode::Fail);
    sources->failure.set(ProducerError::data_acquisition_failed(TestFailure{"source ended"}));
    rt.block_on([&]() -> Task<void> {
        // Three stopped jobs are needed because each is then met by a different request: job 1 by
        // a creation, job 2 by a lookup and job 3 by a listing.
        for (auto id : {1, 2, 3}) {
            EXPECT_TRUE(co_await create_job(manager, test_request(id)));
            auto job = co_await get_job(manager, id);
            EXPECT_FALSE(co_await trigger_job(*job));  // the job stops itself
            // The failed trigger only sets the stop in motion. The manager must find the job
            // already stopped, or it could still treat it as alive.
            co_await dvk_actors::wait_until_stopped(job->handle.state_receiver());
        }
        sources->mode.set(TriggerMode::Deliver);
        EXPECT_TRUE(co_await create_job(manager, test_request(1)));  // replaces the stopped one
        EXPECT_EQ(error_text(co_await get_job(manager, 2)), "Job#2 does not exist");
        EXPECT_EQ(listing(co_await get_all_job_ids(manager)), ids({1}));  // 3 is left out
        EXPECT_TRUE(co_await create_job(manager, test_request(3)));
        auto job = co_await get_job(manager, 3);
        EXPECT_TRUE(job && job->is_running());
    }());
    // Job 1 had stopped before job 2 was created, yet its deletion is reported after the creation
    // of job 3: the manager reports such an end when a later request comes upon it. A replaced job
    // is reported as deleted before its successor is reported as created.
    EXPECT_EQ(observer->calls(),
              (std::vector<std::string>{"created Job#1", "created Job#2", "created Job#3",
                                        "deleted Job#1", "created Job#1", "deleted Job#2",
                                        "deleted Job#3", "created Job#3"}));
}

TEST_F(JobManagerTest, AFailedReplacementLeavesNoEntry) {
    sources->hold_stop.set(true);
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await create_job(manager, test_request(1)));
        EXPECT_TRUE(co_await delete_job(manager, JobId(1)));
        // Accepted although "nope" cannot be built, because a queued request is built only after
        // the old job has stopped. The build then fails, the entry disappears and the id is free
        // for the creation below.
        EXPECT_TRUE(co_await create_job(
            manager, JobRequest{JobId(1), TriggerType::async(), {{"nope", "", std::nullopt}}, {}}));
        sources->stop_gate.open();
        EXPECT_TRUE(co_await listed(manager, {}));
        EXPECT_TRUE(co_await create_job(manager, test_request(1)));
    }());
}

TEST_F(JobManagerTest, ObserverFailuresAreLoggedAndChangeNothing) {
    // Both notifications are set to fail, yet the creation and deletion below still succeed. The
    // failures appear only in the log, as an error for the creation and at debug level for the
    // deletion.
    observer->fail_created(JobObserverError::observer_refused(TestFailure{"not scheduled"}));
    observer->fail_deleted(JobObserverError::does_not_exist(JobId(5)));
    rt.block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await create_job(manager, test_request(5)));
        auto job = co_await get_job(manager, 5);
        EXPECT_TRUE(job && job->is_running());
        EXPECT_TRUE(co_await delete_job(manager, JobId(5)));
        EXPECT_TRUE(co_await listed(manager, {}));
    }());
    EXPECT_EQ(event_lines(*capture, "Failed to notify scheduler about job creation"),
              std::vector<std::string>{
                  "ERROR vantic_core_job::job_manager Failed to notify scheduler about job "
                  "creation | error=Observer refused: not scheduled | job_id=Job#5"});
    EXPECT_EQ(event_lines(*capture, "Error while waiting on deletion"),
              std::vector<std::string>{"DEBUG vantic_core_job::job_manager Error while waiting on "
                                       "deletion | error=Job Job#5 does not exist | job_id=Job#5"});
}

TEST_F(JobManagerTest, StoppingTheManagerReportsAndStopsEveryJobFirst) {
    std::vector<JobHandle> jobs;
    rt.block_on([&]() -> Task<void> {
        for (auto id : {3, 1, 2}) {
            EXPECT_TRUE(co_await create_job(manager, test_request(id)));
            // The handles are kept outside the manager, since it no longer answers requests once
            // it has stopped.
            jobs.push_back((co_await get_job(manager, id)).value());
        }
        auto state = co_await manager.shutdown();
        co_await dvk_actors::wait_until_stopped(state);
        EXPECT_EQ(error_text(co_await get_all_job_ids(manager)),
                  to_string(dvk_actors::ActorError::failed_to_send()));
    }());
    // No waiting here: the manager has reported its own stop, so its jobs must already be stopped.
    for (const auto& job : jobs) {
        EXPECT_EQ(job.handle.state(), ActorState::Stopped);
    }
    auto calls = observer->calls();
    ASSERT_EQ(calls.size(), 6U);
    // Creations were awaited one by one and keep their order 3, 1, 2, so just the last three calls
    // are sorted. The size check above guarantees that begin() + 3 is valid.
    std::sort(calls.begin() + 3, calls.end());  // the deletions are reported all at once
    EXPECT_EQ(calls, (std::vector<std::string>{"created Job#3", "created Job#1", "created Job#2",
                                               "deleted Job#1", "deleted Job#2", "deleted Job#3"}));
    EXPECT_EQ(event_lines(*capture, "Shutdown JobManager"),
              std::vector<std::string>{
                  "TRACE vantic_core_job::job_manager::__generated_for_job_manager Shutdown "
                  "JobManager"});
    // Three jobs give three entries; the manager's own "Shutdown JobManager" is not counted,
    // although it begins with the same words.
    EXPECT_EQ(capture->count("Shutdown Job"), 3U);
}

}  // namespace
