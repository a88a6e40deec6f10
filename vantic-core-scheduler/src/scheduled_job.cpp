/*
 * Runs the triggering of one job as an actor and ties its life to that of the job's actor.
 * Spawning creates the actor and a watcher but triggers nothing yet; only a start message does,
 * and it either triggers once and stops or sets up a periodic task. That task sends trigger
 * messages back to the same actor, whose handler then triggers the job. The kept task handle both
 * marks the actor as started and lets the stop hook cancel the task.
 */
#include "vantic_core_scheduler/scheduled_job.hpp"

#include "dvk_tracing.hpp"

namespace vantic_core_scheduler {

namespace {

constexpr std::string_view scheduled_job_target = ScheduledJob::module_path;
using dvk_tracing::Level;
using dvk_tracing::SpanGuard;

// Takes the handle by value so that the coroutine keeps it alive until the request is through; the
// returned state receiver is not needed here.
dvk_runtime::Task<void> shut_down(dvk_actors::Handle<ScheduledJob> scheduled) {
    (void)co_await scheduled.shutdown();
}

// Stops the ScheduledJob once its job's actor has stopped. It holds the
// ScheduledJob only weakly, so that it does not keep its mailbox open.
void stop_with_job(dvk_actors::StateReceiver job_state,
                   dvk_actors::WeakHandle<ScheduledJob> scheduled,
                   const dvk_runtime::Executor& executor) {
    // The handle brings its runtime: a copy of the executor in the watcher
    // would double its size.
    dvk_actors::when_stopped(std::move(job_state), executor, [scheduled = std::move(scheduled)] {
        // Upgrading fails when the ScheduledJob is already gone, and then nothing is left to stop.
        // The callback itself cannot await, so the shutdown runs as a task of its own.
        if (auto handle = scheduled.upgrade()) {
            dvk_runtime::spawn(handle->executor(), shut_down(*handle));
        }
    });
}

}  // namespace

// The error is kept twice: typed for actor_error(), and as the cause for code that walks an error
// chain.
ScheduledJobError::ScheduledJobError(dvk_actors::ActorError error)
    : kind_(Kind::HandleError), actor_error_(error), cause_(error) {}

ScheduledJobError ScheduledJobError::unsupported_trigger_type(JobId job_id, TriggerType trigger) {
    return {Kind::UnsupportedTriggerType, job_id, trigger};
}

ScheduledJobError ScheduledJobError::already_scheduled(JobId job_id) {
    return {Kind::AlreadyScheduled, job_id};
}

ScheduledJobError ScheduledJobError::handle_error(dvk_actors::ActorError error) {
    return ScheduledJobError(error);
}

std::string to_string(const ScheduledJobError& error) {
    switch (error.kind()) {
        case ScheduledJobError::Kind::UnsupportedTriggerType:
            // The dereferences rely on the factory functions: this kind is created with both a job
            // id and a trigger, AlreadyScheduled with a job id only.
            return "Cannot start periodic data acquisition for Job " + to_string(*error.job_id()) +
                   " with " + to_debug_string(*error.trigger());
        case ScheduledJobError::Kind::AlreadyScheduled:
            return "Job " + to_string(*error.job_id()) + " is already scheduled for execution";
        case ScheduledJobError::Kind::HandleError:
            return "Received an error from the underlying actor";
    }
    // Reached only for a value outside the enumerators, as each case above returns.
    return {};
}

std::string to_debug_string(const ScheduledJobError& error) {
    switch (error.kind()) {
        case ScheduledJobError::Kind::UnsupportedTriggerType:
            return "UnsupportedTriggerType(" + to_debug_string(*error.job_id()) + ", " +
                   to_debug_string(*error.trigger()) + ")";
        case ScheduledJobError::Kind::AlreadyScheduled:
            return "AlreadyScheduled(" + to_debug_string(*error.job_id()) + ")";
        case ScheduledJobError::Kind::HandleError:
            return "HandleError(" + dvk_actors::to_debug_string(*error.actor_error()) + ")";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ScheduledJobError& error) {
    return out << to_string(error);
}

dvk_runtime::Task<TriggerMessage::Result> ScheduledJob::handle(
    TriggerMessage /*msg*/, dvk_actors::ActorContext<ScheduledJob>& /*ctx*/) {
    SpanGuard span(Level::Trace, scheduled_job_target, "handle_trigger_message",
                   {{"job", job_.job_id}});
    auto triggered = co_await vantic_core_job::trigger_job(job_);
    if (!triggered) {
        DVK_DEBUG(scheduled_job_target, "Job trigger failed",
                  {"error", to_string(triggered.error())});
    }
    co_return TriggerMessage::Result();
}

dvk_runtime::Task<StartDataAcquisitionMessage::Result> ScheduledJob::handle(
    StartDataAcquisitionMessage /*msg*/, dvk_actors::ActorContext<ScheduledJob>& ctx) {
    SpanGuard span(Level::Trace, scheduled_job_target, "handle_start_data_acquisition_message",
                   {{"job", job_.job_id}});
    // Set only once an Interval start has succeeded. A second start would otherwise overwrite the
    // handle of the first task, which on_stop could then no longer cancel.
    if (periodic_trigger_) {
        co_return dvk_common::unexpected(ScheduledJobError::already_scheduled(job_.job_id));
    }
    // The context holds its own actor weakly, while send_interval below needs a real handle. A
    // failed upgrade is answered as an actor that is not running.
    auto self = ctx.handle.upgrade();
    if (!self) {
        co_return dvk_common::unexpected(
            ScheduledJobError::handle_error(dvk_actors::ActorError::actor_not_running()));
    }
    const auto trigger = job_.trigger;
    switch (trigger.kind()) {
        case TriggerType::Kind::Async:
            break;
        case TriggerType::Kind::SingleShot: {
            // The trigger is awaited within the start message, so the answer comes after the
            // attempt. A failure is only logged, and the start still counts as successful.
            auto triggered = co_await vantic_core_job::trigger_job(job_);
            if (!triggered) {
                DVK_DEBUG(scheduled_job_target, "Job trigger failed",
                          {"error", to_string(triggered.error())});
            }
            // No further trigger will follow, so the actor ends itself instead of staying idle
            // until the job stops.
            dvk_actors::request_shutdown(ctx);
            co_return StartDataAcquisitionMessage::Result();
        }
        case TriggerType::Kind::Interval: {
            // Sends to this same actor, so each tick passes through its mailbox and the
            // TriggerMessage handler instead of calling the job directly.
            auto periodic = dvk_actors::send_interval(*self, TriggerMessage{}, period(trigger));
            if (periodic) {
                // From here on a repeated start is refused, and on_stop has a task to cancel.
                periodic_trigger_ = std::move(*periodic);
                co_return StartDataAcquisitionMessage::Result();
            }
            // Kept apart from the other failure because it says nothing about the trigger: the
            // actor is going away, so the caller gets HandleError and not UnsupportedTriggerType.
            if (periodic.error().kind() == dvk_actors::SendIntervalError::Kind::ActorNotRunning) {
                co_return dvk_common::unexpected(
                    ScheduledJobError::handle_error(dvk_actors::ActorError::actor_not_running()));
            }
            break;  // a zero period cannot be triggered at
        }
    }
    // Reached by Async and by an interval that send_interval refuses as such. The field stays
    // unset in both cases, so a later start gets this same error and not AlreadyScheduled.
    co_return dvk_common::unexpected(
        ScheduledJobError::unsupported_trigger_type(job_.job_id, trigger));
}

dvk_runtime::Task<GetTriggerConfiguration::Result> ScheduledJob::handle(
    GetTriggerConfiguration /*msg*/, dvk_actors::ActorContext<ScheduledJob>& /*ctx*/) {
    SpanGuard span(Level::Trace, scheduled_job_target, "handle_get_trigger_configuration",
                   {{"job", job_.job_id}});
    co_return job_.trigger;
}

dvk_runtime::Task<void> ScheduledJob::on_stop(dvk_actors::ActorContext<ScheduledJob>& /*ctx*/) {
    // Empty when no periodic start succeeded, which includes SingleShot. Resetting after the
    // cancel means that the handle is not used again.
    if (periodic_trigger_) {
        periodic_trigger_->cancel();
        periodic_trigger_.reset();
    }
    co_return;
}

dvk_runtime::Task<dvk_common::Result<void, ScheduledJobError>>
ScheduledJobHandle::start_data_acquisition() const {
    // Refusals by the handler and failures of the exchange itself arrive in the same result, the
    // latter as HandleError.
    return handle.send(StartDataAcquisitionMessage{});
}

dvk_runtime::Task<dvk_common::Result<TriggerType, ScheduledJobError>>
ScheduledJobHandle::get_trigger_configuration() const {
    return handle.send(GetTriggerConfiguration{});
}

bool is_schedulable(const TriggerType& trigger) {
    switch (trigger.kind()) {
        case TriggerType::Kind::Interval:
            // An interval of 0 ms is refused and 1 ms is the smallest accepted. This lets a caller
            // rule out beforehand what the start handler would answer with UnsupportedTriggerType.
            return trigger.settings().milliseconds > 0;
        case TriggerType::Kind::SingleShot:
            return true;
        case TriggerType::Kind::Async:
            return false;
    }
    return false;
}

ScheduledJobHandle spawn_scheduled_job(JobHandle job) {
    // The executor, the id and the state receiver are all read before the job handle is moved into
    // the actor; afterwards the local job must not be used.
    const auto executor = job.handle.executor();
    const auto job_id = job.job_id;
    auto job_state = job.handle.state_receiver();
    auto handle =
        dvk_actors::ActorBuilder<ScheduledJob>(ScheduledJob(std::move(job))).spawn(executor);
    // The watcher gets a weak handle taken before the strong one moves into the result, so the
    // caller receives the only strong handle held here.
    stop_with_job(std::move(job_state), handle.downgrade(), executor);
    return ScheduledJobHandle{std::move(handle), job_id};
}

}  // namespace vantic_core_scheduler
