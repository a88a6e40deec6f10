#pragma once

// One actor per scheduled job: once a start strategy has told it to start
// data acquisition it triggers the job, periodically for Interval and once
// for SingleShot, and it stops itself when the job's actor has stopped, so
// that no trigger outlives its job.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/spawn.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/job.hpp"
#include "vantic_core_scheduler/trigger.hpp"

namespace vantic_core_scheduler {

using vantic_core_job::JobHandle;
using vantic_core_job::JobId;

class ScheduledJobError {
  public:
    enum class Kind { UnsupportedTriggerType, AlreadyScheduled, HandleError };

    // HandleError: what a failed exchange with the actor gives.
    explicit ScheduledJobError(dvk_actors::ActorError error);

    static ScheduledJobError unsupported_trigger_type(JobId job_id, TriggerType trigger);
    static ScheduledJobError already_scheduled(JobId job_id);
    static ScheduledJobError handle_error(dvk_actors::ActorError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The id of UnsupportedTriggerType and AlreadyScheduled.
    [[nodiscard]] const std::optional<JobId>& job_id() const noexcept { return job_id_; }
    // The trigger of UnsupportedTriggerType.
    [[nodiscard]] const std::optional<TriggerType>& trigger() const noexcept { return trigger_; }
    [[nodiscard]] const std::optional<dvk_actors::ActorError>& actor_error() const noexcept {
        return actor_error_;
    }
    // The ActorError of HandleError.
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

  private:
    ScheduledJobError(Kind kind, JobId job_id, std::optional<TriggerType> trigger = {})
        : kind_(kind), job_id_(job_id), trigger_(trigger) {}

    Kind kind_;
    std::optional<JobId> job_id_;
    std::optional<TriggerType> trigger_;
    std::optional<dvk_actors::ActorError> actor_error_;
    dvk_common::Cause cause_;
};

std::string to_string(const ScheduledJobError& error);
std::string to_debug_string(const ScheduledJobError& error);
std::ostream& operator<<(std::ostream& out, const ScheduledJobError& error);

struct TriggerMessage : dvk_actors::Ask<dvk_common::Result<void, ScheduledJobError>> {};
struct StartDataAcquisitionMessage : dvk_actors::Ask<dvk_common::Result<void, ScheduledJobError>> {
};
struct GetTriggerConfiguration
    : dvk_actors::Ask<dvk_common::Result<TriggerType, ScheduledJobError>> {};

class ScheduledJob {
  public:
    static constexpr std::string_view actor_name = "ScheduledJob";
    static constexpr std::string_view module_path = "vantic_core_scheduler::scheduled_job";
    using Messages =
        dvk_actors::Messages<TriggerMessage, StartDataAcquisitionMessage, GetTriggerConfiguration>;

    explicit ScheduledJob(JobHandle job) : job_(std::move(job)) {}

    // Triggers the job; a failure is logged and answered as success, so the
    // periodic triggering goes on.
    dvk_runtime::Task<TriggerMessage::Result> handle(TriggerMessage msg,
                                                     dvk_actors::ActorContext<ScheduledJob>& ctx);
    dvk_runtime::Task<StartDataAcquisitionMessage::Result> handle(
        StartDataAcquisitionMessage msg, dvk_actors::ActorContext<ScheduledJob>& ctx);
    dvk_runtime::Task<GetTriggerConfiguration::Result> handle(
        GetTriggerConfiguration msg, dvk_actors::ActorContext<ScheduledJob>& ctx);

    // Cancels the periodic trigger task.
    dvk_runtime::Task<void> on_stop(dvk_actors::ActorContext<ScheduledJob>& ctx);

  private:
    JobHandle job_;
    std::optional<dvk_runtime::JoinHandle<void>> periodic_trigger_;
};

// The handle through which everything else talks to one ScheduledJob.
struct ScheduledJobHandle {
    dvk_actors::Handle<ScheduledJob> handle;
    JobId job_id;

    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, ScheduledJobError>>
    start_data_acquisition() const;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<TriggerType, ScheduledJobError>>
    get_trigger_configuration() const;
    [[nodiscard]] dvk_runtime::Task<dvk_actors::StateReceiver> shutdown() const {
        return handle.shutdown();
    }
    [[nodiscard]] bool is_running() const { return handle.is_running(); }
};

// Whether the scheduler can trigger jobs of this kind: not Async, and not an
// Interval of zero, which is no usable period.
[[nodiscard]] bool is_schedulable(const TriggerType& trigger);

// Starts the ScheduledJob of the job (default options, id ScheduledJob
// followed by its counter) and its watcher, on the job's runtime.
ScheduledJobHandle spawn_scheduled_job(JobHandle job);

}  // namespace vantic_core_scheduler
