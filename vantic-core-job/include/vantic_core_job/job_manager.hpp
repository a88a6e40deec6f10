#pragma once

// The one actor that owns all jobs: it builds them from requests, keeps one
// entry per job id, deletes them by stopping their Job actors, and tells its
// observers after each creation and each deletion.

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/job.hpp"
#include "vantic_core_job/job_request.hpp"

namespace vantic_core_job {

class JobManagerError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        JobCreationFailed,
        JobNotAvailable,
        HandleActorFailure,
        DoubleDelete,
        DeletionCompletedWhileRunning,
        BusyJob,
        kind_count
    };

    // HandleActorFailure: what a failed exchange with the manager gives.
    explicit JobManagerError(dvk_actors::ActorError error);

    // The JobCreationError is the cause.
    static JobManagerError job_creation_failed(JobCreationError error);
    static JobManagerError job_not_available(JobId job_id);
    static JobManagerError handle_actor_failure(dvk_actors::ActorError error);
    static JobManagerError double_delete(JobId job_id);
    static JobManagerError deletion_completed_while_running(JobId job_id);
    static JobManagerError busy_job(JobId job_id);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::optional<JobId>& job_id() const noexcept { return job_id_; }
    [[nodiscard]] const std::optional<dvk_actors::ActorError>& actor_error() const noexcept {
        return actor_error_;
    }

  private:
    JobManagerError(Kind kind, JobId job_id);
    JobManagerError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
    std::optional<JobId> job_id_;
    std::optional<dvk_actors::ActorError> actor_error_;
};

struct CreateJob : dvk_actors::Ask<dvk_common::Result<void, JobManagerError>> {
    JobRequest request;
};
struct GetJob : dvk_actors::Ask<dvk_common::Result<JobHandle, JobManagerError>> {
    JobId job_id;
};
// Every listed id, in ascending order.
struct GetAllJobIds : dvk_actors::Ask<dvk_common::Result<std::vector<JobId>, JobManagerError>> {};
struct QuitJob : dvk_actors::Ask<dvk_common::Result<void, JobManagerError>> {
    JobId job_id;
};
// The job of a deletion has stopped; sent by the manager's own wait tasks.
struct JobDeleted : dvk_actors::Ask<dvk_common::Result<void, JobManagerError>> {
    JobId job_id;
};

// What the manager does when the deletion of an entry's job completes.
struct ScheduledOperation {
    enum class Kind { Delete, Replace };

    static ScheduledOperation remove() { return {Kind::Delete, std::nullopt}; }
    static ScheduledOperation replace(JobRequest request) {
        return {Kind::Replace, std::move(request)};
    }

    Kind kind;
    // The request of Replace, built when the old job has stopped.
    std::optional<JobRequest> request;
};

// Live (nothing scheduled), deleting or replacing.
struct JobSlot {
    JobHandle handle;
    // On the heap: only the few entries being deleted have one, and every
    // live job's entry would otherwise hold the room of a whole request.
    std::unique_ptr<ScheduledOperation> scheduled;
};

using JobObservers = std::vector<std::shared_ptr<const JobObserver>>;

class JobManager {
  public:
    static constexpr std::string_view actor_name = "JobManager";
    static constexpr std::string_view module_path = "vantic_core_job::job_manager";
    using Messages = dvk_actors::Messages<CreateJob, GetJob, GetAllJobIds, QuitJob, JobDeleted>;

    JobManager(JobFactory factory, JobObservers observers)
        : factory_(std::move(factory)), observers_(std::move(observers)) {}

    dvk_runtime::Task<CreateJob::Result> handle(CreateJob msg,
                                                dvk_actors::ActorContext<JobManager>& ctx);
    dvk_runtime::Task<GetJob::Result> handle(GetJob msg, dvk_actors::ActorContext<JobManager>& ctx);
    dvk_runtime::Task<GetAllJobIds::Result> handle(GetAllJobIds msg,
                                                   dvk_actors::ActorContext<JobManager>& ctx);
    dvk_runtime::Task<QuitJob::Result> handle(QuitJob msg,
                                              dvk_actors::ActorContext<JobManager>& ctx);
    dvk_runtime::Task<JobDeleted::Result> handle(JobDeleted msg,
                                                 dvk_actors::ActorContext<JobManager>& ctx);

    // Reports every entry as deleted, then stops every job and waits for all.
    dvk_runtime::Task<void> on_stop(dvk_actors::ActorContext<JobManager>& ctx);

  private:
    dvk_runtime::Task<dvk_common::Result<void, JobManagerError>> create(JobRequest request);
    dvk_runtime::Task<void> forget_if_stopped(JobId job_id);
    dvk_runtime::Task<void> notify_job_created(JobHandle job);
    dvk_runtime::Task<void> notify_job_deleted(JobId job_id);

    JobFactory factory_;
    JobObservers observers_;
    std::map<JobId, JobSlot> jobs_;
};

// The asks of the job service, each answered by the manager's handler; a
// failed exchange gives HandleActorFailure.
dvk_runtime::Task<dvk_common::Result<void, JobManagerError>> create_job(
    const dvk_actors::Handle<JobManager>& manager, JobRequest request);
dvk_runtime::Task<dvk_common::Result<std::vector<JobId>, JobManagerError>> get_all_job_ids(
    const dvk_actors::Handle<JobManager>& manager);
dvk_runtime::Task<dvk_common::Result<void, JobManagerError>> delete_job(
    const dvk_actors::Handle<JobManager>& manager, JobId job_id);

}  // namespace vantic_core_job
