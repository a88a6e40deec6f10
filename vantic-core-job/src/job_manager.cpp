/*
 * Keeps the jobs in a map by id and handles the messages that create, look up, list and delete
 * them. A creation has the factory build the job, stores it and then tells the observers. A
 * deletion marks the slot, asks the job to shut down and spawns a waiter, which sends JobDeleted
 * once the job has stopped; that message erases the slot and builds a queued replacement, if there
 * is one. The scheduled operation in a slot steers all this: null means the job is in service,
 * anything else that its deletion is under way.
 */
#include "vantic_core_job/job_manager.hpp"

#include <fmt/format.h>

#include "concurrent.hpp"
#include "dvk_common/try.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"

namespace vantic_core_job {

namespace {

constexpr std::string_view job_manager_target = JobManager::module_path;
using dvk_tracing::Level;
using dvk_tracing::SpanGuard;

using ObserverCall = dvk_runtime::Task<dvk_common::Result<void, JobObserverError>>;

// The calls own their observer, so that an abandoned call cannot outlive it.
ObserverCall tell_created(std::shared_ptr<const JobObserver> observer, JobHandle job) {
    co_return co_await observer->after_job_created(std::move(job));
}

ObserverCall tell_deleted(std::shared_ptr<const JobObserver> observer, JobId job_id) {
    co_return co_await observer->after_job_deleted(job_id);
}

// One call per observer, all at once; the first failure, if any.
template <class MakeCall>
ObserverCall tell_all(const JobObservers& observers, MakeCall make_call) {
    std::vector<ObserverCall> calls;
    calls.reserve(observers.size());
    for (const auto& observer : observers) {
        calls.push_back(make_call(observer));
    }
    // As this is no coroutine, observers and make_call are used up before it returns, and a
    // callback may capture by reference. Without observers the result is success.
    return detail::first_failure(std::move(calls));
}

// Reports the stop of a deleted job back to the manager. While it waits it
// holds a live handle, so the manager does not end before the job has stopped.
dvk_runtime::Task<void> await_deletion(dvk_actors::Handle<JobManager> manager,
                                       dvk_actors::StateReceiver job_state, JobId job_id) {
    // The wait has to come first: JobDeleted frees the id, and sent too early it would let a
    // replacement start beside the old job.
    co_await dvk_actors::wait_until_stopped(std::move(job_state));
    (void)co_await manager.send(JobDeleted{{}, job_id});
}

// Owns its copy of the job handle. The first await only asks for the shutdown and gets the state
// receiver; the outer one waits for the end.
dvk_runtime::Task<void> stop_job(JobHandle job) {
    co_await dvk_actors::wait_until_stopped(co_await job.shutdown());
}

}  // namespace

namespace {

using dvk_common::CauseRule;

// The rows with a placeholder belong to the kinds built from a job id, which is carried as the
// value to show.
constexpr dvk_common::ErrorRows<JobManagerError::Kind> job_manager_error_rows({
    {"JobCreationFailed", "Failed to create Job", CauseRule::Carried},
    {"JobNotAvailable", "{} does not exist", CauseRule::None},
    {"HandleActorFailure", "", CauseRule::AsInner},
    {"DoubleDelete", "Double deletion of job {}", CauseRule::None},
    {"DeletionCompletedWhileRunning", "Deletion completed while job {} is running",
     CauseRule::None},
    {"BusyJob", "Job {} is busy", CauseRule::None},
});

}  // namespace

JobManagerError::JobManagerError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(job_manager_error_rows[kind], std::move(carried)), kind_(kind) {}

JobManagerError::JobManagerError(Kind kind, JobId job_id)
    : JobManagerError(kind, dvk_common::carried_value(job_id)) {
    job_id_ = job_id;
}

JobManagerError::JobManagerError(dvk_actors::ActorError error)
    : JobManagerError(Kind::HandleActorFailure, dvk_common::carried_error(error)) {
    actor_error_ = error;
}

JobManagerError JobManagerError::job_creation_failed(JobCreationError error) {
    return {Kind::JobCreationFailed, dvk_common::carried_error(std::move(error))};
}
JobManagerError JobManagerError::job_not_available(JobId job_id) {
    return {Kind::JobNotAvailable, job_id};
}
JobManagerError JobManagerError::handle_actor_failure(dvk_actors::ActorError error) {
    return JobManagerError(error);
}
JobManagerError JobManagerError::double_delete(JobId job_id) {
    return {Kind::DoubleDelete, job_id};
}
JobManagerError JobManagerError::deletion_completed_while_running(JobId job_id) {
    return {Kind::DeletionCompletedWhileRunning, job_id};
}
JobManagerError JobManagerError::busy_job(JobId job_id) {
    return {Kind::BusyJob, job_id};
}

dvk_runtime::Task<CreateJob::Result> JobManager::handle(
    CreateJob msg, dvk_actors::ActorContext<JobManager>& /*ctx*/) {
    const auto job_id = msg.request.job_id;
    SpanGuard span(Level::Trace, job_manager_target, "on_create_job", {{"job_id", job_id}});
    co_await forget_if_stopped(job_id);
    // Looked up only after the await, because forget_if_stopped may erase this very entry.
    auto entry = jobs_.find(job_id);
    if (entry == jobs_.end()) {
        co_return co_await create(std::move(msg.request));
    }
    // No operation scheduled means the job is in service, so the request is refused rather than
    // replacing it.
    if (!entry->second.scheduled) {
        DVK_DEBUG(job_manager_target,
                  "Repeated creation message while handle exists and no deletion for it queued");
        co_return dvk_common::unexpected(
            JobManagerError::job_creation_failed(JobCreationError::job_already_running(job_id)));
    }
    // The most recent request wins; it is built once the deletion completes.
    entry->second.scheduled =
        std::make_unique<ScheduledOperation>(ScheduledOperation::replace(std::move(msg.request)));
    // Success here means queued, not built. If the later build fails, the error goes into the
    // reply to JobDeleted, which await_deletion discards.
    co_return CreateJob::Result();
}

dvk_runtime::Task<GetJob::Result> JobManager::handle(
    GetJob msg, dvk_actors::ActorContext<JobManager>& /*ctx*/) {
    SpanGuard span(Level::Trace, job_manager_target, "on_get_job", {{"job_id", msg.job_id}});
    co_await forget_if_stopped(msg.job_id);
    auto entry = jobs_.find(msg.job_id);
    if (entry == jobs_.end()) {
        co_return dvk_common::unexpected(JobManagerError::job_not_available(msg.job_id));
    }
    // Covers a plain deletion as well as a pending replacement: in both cases the stored handle
    // belongs to a job on its way out.
    if (entry->second.scheduled) {
        co_return dvk_common::unexpected(JobManagerError::busy_job(msg.job_id));
    }
    co_return entry->second.handle;
}

dvk_runtime::Task<GetAllJobIds::Result> JobManager::handle(
    GetAllJobIds /*msg*/, dvk_actors::ActorContext<JobManager>& /*ctx*/) {
    SpanGuard span(Level::Trace, job_manager_target, "on_get_all_job_ids");
    // The ids are copied first because forget_if_stopped erases from jobs_ and suspends; a loop
    // over the map itself could be left with an invalid iterator.
    std::vector<JobId> listed;
    listed.reserve(jobs_.size());
    for (const auto& [job_id, slot] : jobs_) {
        listed.push_back(job_id);
    }
    std::vector<JobId> ids;
    ids.reserve(listed.size());
    for (const auto job_id : listed) {
        co_await forget_if_stopped(job_id);
        // Looked up again, as the call above may just have dropped the job. Jobs being deleted
        // keep their entry and are still listed.
        if (jobs_.contains(job_id)) {
            ids.push_back(job_id);
        }
    }
    co_return ids;
}

dvk_runtime::Task<QuitJob::Result> JobManager::handle(QuitJob msg,
                                                      dvk_actors::ActorContext<JobManager>& ctx) {
    const auto job_id = msg.job_id;
    SpanGuard span(Level::Trace, job_manager_target, "on_quit_job", {{"job_id", job_id}});
    // Stopped jobs are not swept out here, so deleting a job that ended on its own takes the
    // normal path and succeeds.
    auto entry = jobs_.find(job_id);
    if (entry == jobs_.end()) {
        DVK_DEBUG(job_manager_target,
                  fmt::format("Deletion request for not existing job {}", to_string(job_id)));
        co_return dvk_common::unexpected(JobManagerError::job_not_available(job_id));
    }
    auto& slot = entry->second;
    // A shutdown has already been requested, so neither branch asks for another or spawns a second
    // waiter.
    if (slot.scheduled) {
        if (slot.scheduled->kind == ScheduledOperation::Kind::Delete) {
            DVK_DEBUG(job_manager_target,
                      fmt::format("Ignoring double deletion for job {}", to_string(job_id)));
            co_return dvk_common::unexpected(JobManagerError::double_delete(job_id));
        }
        // Replacing: the deletion under way goes on, the queued request is dropped.
        slot.scheduled = std::make_unique<ScheduledOperation>(ScheduledOperation::remove());
        co_return QuitJob::Result();
    }
    // Has to be set before JobDeleted arrives: that handler answers DeletionCompletedWhileRunning
    // and keeps the entry when nothing is scheduled.
    slot.scheduled = std::make_unique<ScheduledOperation>(ScheduledOperation::remove());
    // With this copy, the slot reference is not used after the first suspension.
    auto job = slot.handle;
    auto manager = ctx.handle.upgrade();
    auto job_state = co_await job.shutdown();
    // Without a live manager handle no waiter is spawned and the entry stays in the map, where
    // on_stop finds it and waits for the job.
    if (!manager) {
        DVK_DEBUG(job_manager_target, "Ignoring deletion while manager is shutting down.");
    } else {
        // Spawned, not awaited, so the reply to QuitJob does not wait for the job to end.
        dvk_runtime::spawn(ctx.handle.executor(),
                           await_deletion(std::move(*manager), std::move(job_state), job_id));
    }
    // Observers hear of the deletion here, possibly while the job is still stopping; JobDeleted
    // does not tell them again.
    co_await notify_job_deleted(job_id);
    co_return QuitJob::Result();
}

dvk_runtime::Task<JobDeleted::Result> JobManager::handle(
    JobDeleted msg, dvk_actors::ActorContext<JobManager>& /*ctx*/) {
    const auto job_id = msg.job_id;
    SpanGuard span(Level::Trace, job_manager_target, "on_job_deleted", {{"job_id", job_id}});
    auto entry = jobs_.find(job_id);
    if (entry == jobs_.end()) {
        DVK_DEBUG(
            job_manager_target,
            fmt::format("Inconsistent job manager state: job with ID {} gone", to_string(job_id)));
        co_return dvk_common::unexpected(JobManagerError::job_not_available(job_id));
    }
    // A reference into the map entry, valid only until the erase calls below.
    auto& scheduled = entry->second.scheduled;
    if (!scheduled) {
        DVK_DEBUG(job_manager_target,
                  "Inconsistent job manager state: no operation scheduled for deleted job");
        co_return dvk_common::unexpected(JobManagerError::deletion_completed_while_running(job_id));
    }
    if (scheduled->kind == ScheduledOperation::Kind::Delete) {
        jobs_.erase(entry);
        co_return JobDeleted::Result();
    }
    // A replacement whose build fails leaves no entry, like a first creation
    // that fails, so that a later request for the id is built afresh.
    auto request = std::move(*scheduled->request);
    // The request was moved out first, since erasing the entry destroys the scheduled operation
    // that holds it.
    jobs_.erase(entry);
    co_return co_await create(std::move(request));
}

dvk_runtime::Task<void> JobManager::on_stop(dvk_actors::ActorContext<JobManager>& ctx) {
    std::vector<ObserverCall> deletions;
    for (const auto& [job_id, slot] : jobs_) {
        for (const auto& observer : observers_) {
            // One call for each pair of job and observer: 3 jobs and 2 observers make 6 calls, all
            // run at once.
            deletions.push_back(tell_deleted(observer, job_id));
        }
    }
    // The first failure cancels the calls still running. It is only logged, so the jobs below are
    // stopped in any case.
    auto reported = co_await detail::first_failure(std::move(deletions));
    if (!reported) {
        DVK_DEBUG(job_manager_target, "Error while waiting on shutdown deletion",
                  {"error", to_string(reported.error())});
    }
    std::vector<dvk_runtime::JoinHandle<void>> stops;
    stops.reserve(jobs_.size());
    for (const auto& [job_id, slot] : jobs_) {
        // All the stops are started before the first join, so the jobs shut down side by side and
        // not one after another.
        stops.push_back(dvk_runtime::spawn(ctx.handle.executor(), stop_job(slot.handle)));
    }
    // Joining each one keeps on_stop from returning while a job is still being stopped.
    for (auto& stop : stops) {
        (void)co_await stop.join();
    }
}

namespace {
// Not inside the coroutine: clang 14 destroys a braced temporary that holds
// a unique_ptr in a coroutine frame from the wrong place.
void remember_job(std::map<JobId, JobSlot>& jobs, JobId job_id, const JobHandle& job) {
    // The null operation marks the job as in service. Both callers of create reach it with no
    // entry under the id.
    jobs.insert_or_assign(job_id, JobSlot{job, nullptr});
}
}  // namespace

dvk_runtime::Task<dvk_common::Result<void, JobManagerError>> JobManager::create(
    JobRequest request) {
    const auto job_id = request.job_id;
    // On failure this returns at once: nothing is stored and no observer is told.
    DVK_CO_TRY_ASSIGN(auto job, (co_await factory_.build_job(std::move(request)))
                                    .transform_error(&JobManagerError::job_creation_failed));
    // Stored before the observers are told, and before the handle is moved away in the next step.
    remember_job(jobs_, job_id, job);
    co_await notify_job_created(std::move(job));
    // An observer's failure is only logged, so the creation still counts as a success.
    co_return dvk_common::Result<void, JobManagerError>();
}

// A live entry whose job has stopped on its own (its source ended) counts as
// gone: without this it would be listed and refuse a new creation for ever,
// and the object it stands for would never be updated again. The observers
// hear of the deletion before anything new is built under the id, so that the
// scheduler has let go of the old job first.
dvk_runtime::Task<void> JobManager::forget_if_stopped(JobId job_id) {
    auto entry = jobs_.find(job_id);
    // An entry with a scheduled operation must stay even if its job has stopped, because the
    // coming JobDeleted needs it, and with it a queued replacement.
    if (entry == jobs_.end() || entry->second.scheduled || entry->second.handle.is_running()) {
        co_return;
    }
    // Erased before the await, so no iterator is held across the suspension.
    jobs_.erase(entry);
    co_await notify_job_deleted(job_id);
}

dvk_runtime::Task<void> JobManager::notify_job_created(JobHandle job) {
    // The reference to job is enough: tell_created takes its own copy for each observer, and job
    // itself is still needed for the log below.
    auto notified = co_await tell_all(
        observers_, [&job](const auto& observer) { return tell_created(observer, job); });
    if (!notified) {
        DVK_ERROR(job_manager_target, "Failed to notify scheduler about job creation",
                  {"error", to_string(notified.error())}, {"job_id", job.job_id});
    }
}

dvk_runtime::Task<void> JobManager::notify_job_deleted(JobId job_id) {
    auto notified = co_await tell_all(
        observers_, [job_id](const auto& observer) { return tell_deleted(observer, job_id); });
    if (!notified) {
        DVK_DEBUG(job_manager_target, "Error while waiting on deletion",
                  {"error", to_string(notified.error())}, {"job_id", job_id});
    }
}

// Success can also mean that the request was queued behind a running deletion.
dvk_runtime::Task<dvk_common::Result<void, JobManagerError>> create_job(
    const dvk_actors::Handle<JobManager>& manager, JobRequest request) {
    return manager.send(CreateJob{{}, std::move(request)});
}

dvk_runtime::Task<dvk_common::Result<std::vector<JobId>, JobManagerError>> get_all_job_ids(
    const dvk_actors::Handle<JobManager>& manager) {
    return manager.send(GetAllJobIds{});
}

// Completes once the shutdown has been requested and the observers told; the job may still be
// stopping, and get_job-style lookups report it as busy until then.
dvk_runtime::Task<dvk_common::Result<void, JobManagerError>> delete_job(
    const dvk_actors::Handle<JobManager>& manager, JobId job_id) {
    return manager.send(QuitJob{{}, job_id});
}

}  // namespace vantic_core_job
