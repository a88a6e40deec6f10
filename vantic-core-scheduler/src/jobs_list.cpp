/*
 * Keeps the handles of ScheduledJobs by job id and takes them out again when they stop. Removal
 * comes before the wait in each stopping path, so a ScheduledJob being stopped is no longer listed
 * while the coroutine is suspended.
 */
#include "jobs_list.hpp"

#include "dvk_common/try.hpp"

namespace vantic_core_scheduler {

namespace {

dvk_runtime::Task<void> stop_and_wait(ScheduledJobHandle job) {
    // The inner await only requests the stop and yields a state receiver; the outer one waits for
    // Stopped.
    co_await dvk_actors::wait_until_stopped(co_await job.shutdown());
}

// The entry of the id, taken out of the list; NotFound when there is none.
dvk_common::Result<ScheduledJobHandle, SchedulerError> take_entry(
    std::unordered_map<JobId, ScheduledJobHandle>& jobs, JobId job_id) {
    auto entry = jobs.find(job_id);
    if (entry == jobs.end()) {
        return dvk_common::unexpected(SchedulerError::not_found(job_id));
    }
    // The handle must be moved out first, since erase destroys the element.
    auto job = std::move(entry->second);
    jobs.erase(entry);
    return job;
}

}  // namespace

void JobsList::insert(JobId job_id, ScheduledJobHandle job) {
    jobs_.insert_or_assign(job_id, std::move(job));
}

dvk_runtime::Task<dvk_common::Result<bool, SchedulerError>> JobsList::check_job(JobId job_id) {
    auto entry = jobs_.find(job_id);
    if (entry == jobs_.end()) {
        co_return dvk_common::unexpected(SchedulerError::not_found(job_id));
    }
    if (entry->second.is_running()) {
        co_return true;
    }
    // Erased before the await, so no iterator is held across a suspension.
    auto stale = std::move(entry->second);
    jobs_.erase(entry);
    co_await stop_and_wait(std::move(stale));
    co_return false;
}

dvk_runtime::Task<dvk_common::Result<void, SchedulerError>> JobsList::stop_job(JobId job_id) {
    DVK_CO_TRY_ASSIGN(auto job, take_entry(jobs_, job_id));
    co_await stop_and_wait(std::move(job));
    co_return dvk_common::Result<void, SchedulerError>();
}

dvk_runtime::Task<dvk_common::Result<dvk_actors::StateReceiver, SchedulerError>>
JobsList::release_job(JobId job_id) {
    DVK_CO_TRY_ASSIGN(auto job, take_entry(jobs_, job_id));
    co_return co_await job.shutdown();
}

dvk_runtime::Task<void> JobsList::stop_all() {
    auto taken = std::move(jobs_);
    // A moved-from map has an unspecified content; clearing makes it surely empty.
    jobs_.clear();
    for (auto& [job_id, job] : taken) {
        co_await stop_and_wait(std::move(job));
    }
}

}  // namespace vantic_core_scheduler
