#pragma once

// The one actor that keeps jobs running periodically: one ScheduledJob per
// job with an interval trigger, started through a start strategy, and
// stopped when the job is deleted. The job manager reaches it only through a
// NotificationHandle, its JobObserver.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_scheduler/scheduled_job.hpp"
#include "vantic_core_scheduler/strategy.hpp"

namespace vantic_core_scheduler {

class SchedulerError {
  public:
    enum class Kind {
        SchedulingJobFailed,
        NotFound,
        NoLongerScheduled,
        AlreadyScheduled,
        HandleError
    };

    // HandleError: what a failed exchange with the Scheduler gives.
    explicit SchedulerError(dvk_actors::ActorError error);

    // Transparent: text and cause are those of the carried error.
    static SchedulerError scheduling_job_failed(ScheduledJobError error);
    static SchedulerError not_found(JobId job_id);
    static SchedulerError no_longer_scheduled(JobId job_id);
    static SchedulerError already_scheduled(JobId job_id);
    static SchedulerError handle_error(dvk_actors::ActorError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::optional<ScheduledJobError>& scheduling_error() const noexcept {
        return scheduling_error_;
    }
    [[nodiscard]] const std::optional<JobId>& job_id() const noexcept { return job_id_; }
    [[nodiscard]] const std::optional<dvk_actors::ActorError>& actor_error() const noexcept {
        return actor_error_;
    }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

  private:
    SchedulerError(Kind kind, std::optional<JobId> job_id) : kind_(kind), job_id_(job_id) {}

    Kind kind_;
    std::optional<ScheduledJobError> scheduling_error_;
    std::optional<JobId> job_id_;
    std::optional<dvk_actors::ActorError> actor_error_;
    dvk_common::Cause cause_;
};

std::string to_string(const SchedulerError& error);
std::string to_debug_string(const SchedulerError& error);
std::ostream& operator<<(std::ostream& out, const SchedulerError& error);

// At most one entry per job id, only for Interval jobs.
class JobsList {
  public:
    // Replaces an entry of the same id without stopping its ScheduledJob.
    void insert(JobId job_id, ScheduledJobHandle job);
    // Whether the listed ScheduledJob runs; an entry that does not is
    // removed and its ScheduledJob waited for until Stopped.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<bool, SchedulerError>> check_job(
        JobId job_id);
    // Removes the entry and waits until its ScheduledJob is Stopped.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, SchedulerError>> stop_job(
        JobId job_id);
    // Removes the entry and asks its ScheduledJob to stop, without waiting.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<dvk_actors::StateReceiver, SchedulerError>>
    release_job(JobId job_id);
    // Empties the list, stopping the ScheduledJobs one after another.
    [[nodiscard]] dvk_runtime::Task<void> stop_all();

    [[nodiscard]] std::size_t size() const noexcept { return jobs_.size(); }

  private:
    std::unordered_map<JobId, ScheduledJobHandle> jobs_;
};

struct ScheduleJobMessage : dvk_actors::Ask<dvk_common::Result<void, SchedulerError>> {
    JobHandle job;
};
struct StopSchedulingAllMessage : dvk_actors::Ask<dvk_common::Result<void, SchedulerError>> {};
struct StopSchedulingMessage : dvk_actors::Ask<dvk_common::Result<void, SchedulerError>> {
    JobId job_id;
};
struct CheckScheduledMessage : dvk_actors::Ask<dvk_common::Result<bool, SchedulerError>> {
    JobId job_id;
};
struct AfterJobCreatedMessage : dvk_actors::Ask<dvk_common::Result<void, SchedulerError>> {
    JobHandle job;
};
// Answered with a receiver of the state of the ScheduledJob asked to stop.
struct AfterJobDeletedMessage
    : dvk_actors::Ask<dvk_common::Result<dvk_actors::StateReceiver, SchedulerError>> {
    JobId job_id;
};

class Scheduler {
  public:
    static constexpr std::string_view actor_name = "Scheduler";
    static constexpr std::string_view module_path = "vantic_core_scheduler::scheduler";
    using Messages =
        dvk_actors::Messages<ScheduleJobMessage, StopSchedulingAllMessage, StopSchedulingMessage,
                             CheckScheduledMessage, AfterJobCreatedMessage, AfterJobDeletedMessage>;

    // With a start delay every job starts after a random pause below it;
    // without one, at once.
    explicit Scheduler(std::optional<dvk_runtime::Duration> start_delay)
        : start_delay_(start_delay) {}

    dvk_runtime::Task<ScheduleJobMessage::Result> handle(ScheduleJobMessage msg,
                                                         dvk_actors::ActorContext<Scheduler>& ctx);
    dvk_runtime::Task<StopSchedulingAllMessage::Result> handle(
        StopSchedulingAllMessage msg, dvk_actors::ActorContext<Scheduler>& ctx);
    dvk_runtime::Task<StopSchedulingMessage::Result> handle(
        StopSchedulingMessage msg, dvk_actors::ActorContext<Scheduler>& ctx);
    dvk_runtime::Task<CheckScheduledMessage::Result> handle(
        CheckScheduledMessage msg, dvk_actors::ActorContext<Scheduler>& ctx);
    dvk_runtime::Task<AfterJobCreatedMessage::Result> handle(
        AfterJobCreatedMessage msg, dvk_actors::ActorContext<Scheduler>& ctx);
    dvk_runtime::Task<AfterJobDeletedMessage::Result> handle(
        AfterJobDeletedMessage msg, dvk_actors::ActorContext<Scheduler>& ctx);

  private:
    [[nodiscard]] Strategy strategy() const;

    JobsList jobs_;
    std::optional<dvk_runtime::Duration> start_delay_;
};

// The Scheduler as the job manager's JobObserver; the only holder of the
// Scheduler's handle, so the Scheduler ends when it is released.
class NotificationHandle final : public vantic_core_job::JobObserver {
  public:
    explicit NotificationHandle(dvk_actors::Handle<Scheduler> scheduler)
        : scheduler_(std::move(scheduler)) {}

    // NotificationHandle(Handle { .. }).
    [[nodiscard]] std::string debug_string() const override;
    // Any refusal of the Scheduler becomes ObserverRefused.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, vantic_core_job::JobObserverError>>
    after_job_created(JobHandle job) const override;
    // Returns once the job's ScheduledJob is Stopped; any failure is DoesNotExist.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, vantic_core_job::JobObserverError>>
    after_job_deleted(JobId job_id) const override;

  private:
    dvk_actors::Handle<Scheduler> scheduler_;
};

}  // namespace vantic_core_scheduler
