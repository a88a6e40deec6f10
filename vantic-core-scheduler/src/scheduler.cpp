#include "vantic_core_scheduler/scheduler.hpp"

#include "dvk_common/debug.hpp"
#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "jobs_list.hpp"

namespace vantic_core_scheduler {

namespace {

constexpr std::string_view scheduler_target = Scheduler::module_path;
constexpr std::string_view notified_target = "vantic_core_scheduler::scheduler::notified";
using dvk_common::CauseRule;
using dvk_tracing::Level;
using dvk_tracing::SpanGuard;
using vantic_core_job::JobObserverError;

constexpr dvk_common::ErrorRows<SchedulerError::Kind> scheduler_error_rows({
    {"SchedulingJobFailed", "", CauseRule::AsInner},
    {"NotFound", "{} not found", CauseRule::None},
    {"NoLongerScheduled", "{} is no longer scheduled", CauseRule::None},
    {"AlreadyScheduled", "{} already scheduled", CauseRule::None},
    {"HandleError", "Received an error from the underlying actor", CauseRule::Carried},
});

}  // namespace

SchedulerError::SchedulerError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(scheduler_error_rows[kind], std::move(carried)), kind_(kind) {}

SchedulerError::SchedulerError(Kind kind, JobId job_id)
    : SchedulerError(kind, dvk_common::carried_value(job_id)) {
    job_id_ = job_id;
}

SchedulerError::SchedulerError(dvk_actors::ActorError error)
    : SchedulerError(Kind::HandleError, dvk_common::carried_error(error)) {
    actor_error_ = error;
}

SchedulerError SchedulerError::scheduling_job_failed(ScheduledJobError error) {
    SchedulerError e(Kind::SchedulingJobFailed, dvk_common::carried_error(error));
    e.scheduling_error_ = std::move(error);
    return e;
}
SchedulerError SchedulerError::not_found(JobId job_id) {
    return {Kind::NotFound, job_id};
}
SchedulerError SchedulerError::no_longer_scheduled(JobId job_id) {
    return {Kind::NoLongerScheduled, job_id};
}
SchedulerError SchedulerError::already_scheduled(JobId job_id) {
    return {Kind::AlreadyScheduled, job_id};
}
SchedulerError SchedulerError::handle_error(dvk_actors::ActorError error) {
    return SchedulerError(error);
}

Scheduler::Scheduler(std::optional<dvk_runtime::Duration> start_delay)
    : jobs_(std::make_unique<JobsList>()), start_delay_(start_delay) {}
Scheduler::Scheduler(Scheduler&& other) noexcept = default;
Scheduler& Scheduler::operator=(Scheduler&& other) noexcept = default;
Scheduler::~Scheduler() = default;

Strategy Scheduler::strategy() const {
    return start_delay_ ? Strategy::random_delay(*start_delay_) : Strategy::immediate();
}

dvk_runtime::Task<ScheduleJobMessage::Result> Scheduler::handle(
    ScheduleJobMessage msg, dvk_actors::ActorContext<Scheduler>& /*ctx*/) {
    SpanGuard span(Level::Trace, scheduler_target, "handle_schedule_job_message");
    const auto job_id = msg.job.job_id;
    const auto trigger = msg.job.trigger;
    if (!is_schedulable(trigger)) {
        co_return dvk_common::unexpected(SchedulerError::scheduling_job_failed(
            ScheduledJobError::unsupported_trigger_type(job_id, trigger)));
    }
    auto scheduled = spawn_scheduled_job(std::move(msg.job));
    if (trigger.kind() == TriggerType::Kind::Interval) {
        if (!scheduled.is_running()) {
            co_return dvk_common::unexpected(SchedulerError::no_longer_scheduled(job_id));
        }
        auto listed = co_await jobs_->check_job(job_id);
        if (listed && *listed) {
            co_return dvk_common::unexpected(SchedulerError::already_scheduled(job_id));
        }
        jobs_->insert(job_id, scheduled);
    }
    strategy().start(std::move(scheduled));
    co_return ScheduleJobMessage::Result();
}

dvk_runtime::Task<StopSchedulingAllMessage::Result> Scheduler::handle(
    StopSchedulingAllMessage /*msg*/, dvk_actors::ActorContext<Scheduler>& /*ctx*/) {
    SpanGuard span(Level::Trace, scheduler_target, "handle_stop_scheduling_all_message");
    co_await jobs_->stop_all();
    co_return StopSchedulingAllMessage::Result();
}

dvk_runtime::Task<StopSchedulingMessage::Result> Scheduler::handle(
    StopSchedulingMessage msg, dvk_actors::ActorContext<Scheduler>& /*ctx*/) {
    SpanGuard span(Level::Trace, scheduler_target, "handle_stop_scheduling_message");
    co_return co_await jobs_->stop_job(msg.job_id);
}

dvk_runtime::Task<CheckScheduledMessage::Result> Scheduler::handle(
    CheckScheduledMessage msg, dvk_actors::ActorContext<Scheduler>& /*ctx*/) {
    SpanGuard span(Level::Trace, scheduler_target, "handle_check_scheduled_message");
    co_return co_await jobs_->check_job(msg.job_id);
}

dvk_runtime::Task<AfterJobCreatedMessage::Result> Scheduler::handle(
    AfterJobCreatedMessage msg, dvk_actors::ActorContext<Scheduler>& ctx) {
    SpanGuard span(Level::Trace, notified_target, "handle_after_job_created_message");
    co_return co_await handle(ScheduleJobMessage{{}, std::move(msg.job)}, ctx);
}

dvk_runtime::Task<AfterJobDeletedMessage::Result> Scheduler::handle(
    AfterJobDeletedMessage msg, dvk_actors::ActorContext<Scheduler>& /*ctx*/) {
    SpanGuard span(Level::Trace, notified_target, "handle_after_job_deleted_message");
    co_return co_await jobs_->release_job(msg.job_id);
}

std::string NotificationHandle::debug_string() const {
    return dvk_common::debug_tuple("NotificationHandle", to_debug_string(scheduler_));
}

dvk_runtime::Task<dvk_common::Result<void, JobObserverError>> NotificationHandle::after_job_created(
    JobHandle job) const {
    DVK_CO_TRY((co_await scheduler_.send(AfterJobCreatedMessage{{}, std::move(job)}))
                   .transform_error([](SchedulerError refusal) {
                       return JobObserverError::observer_refused(std::move(refusal));
                   }));
    co_return dvk_common::Result<void, JobObserverError>();
}

dvk_runtime::Task<dvk_common::Result<void, JobObserverError>> NotificationHandle::after_job_deleted(
    JobId job_id) const {
    auto released = co_await scheduler_.send(AfterJobDeletedMessage{{}, job_id});
    if (!released) {
        co_return dvk_common::unexpected(JobObserverError::does_not_exist(job_id));
    }
    co_await dvk_actors::wait_until_stopped(std::move(*released));
    co_return dvk_common::Result<void, JobObserverError>();
}

}  // namespace vantic_core_scheduler
