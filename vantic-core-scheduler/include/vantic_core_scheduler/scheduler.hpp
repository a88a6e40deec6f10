#pragma once

// The one actor that keeps jobs running periodically: one ScheduledJob per
// job with an interval trigger, started through a start strategy, and
// stopped when the job is deleted. The job manager reaches it only through a
// NotificationHandle, its JobObserver.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "dvk_actors.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_scheduler/scheduled_job.hpp"
#include "vantic_core_scheduler/strategy.hpp"

namespace vantic_core_scheduler {

class SchedulerError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        SchedulingJobFailed,
        NotFound,
        NoLongerScheduled,
        AlreadyScheduled,
        HandleError,
        kind_count
    };

    // HandleError: what a failed exchange with the Scheduler gives; the
    // ActorError is the cause.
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

  private:
    SchedulerError(Kind kind, JobId job_id);
    SchedulerError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
    std::optional<ScheduledJobError> scheduling_error_;
    std::optional<JobId> job_id_;
    std::optional<dvk_actors::ActorError> actor_error_;
};

class JobsList;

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
    explicit Scheduler(std::optional<dvk_runtime::Duration> start_delay);
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    Scheduler(Scheduler&& other) noexcept;
    Scheduler& operator=(Scheduler&& other) noexcept;
    ~Scheduler();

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

    // Null only in a moved-from Scheduler.
    std::unique_ptr<JobsList> jobs_;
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
