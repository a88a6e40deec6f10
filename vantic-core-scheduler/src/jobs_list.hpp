#pragma once

#include <cstddef>
#include <unordered_map>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_scheduler/scheduled_job.hpp"
#include "vantic_core_scheduler/scheduler.hpp"

namespace vantic_core_scheduler {

// The Scheduler's list: at most one entry per job id, only for Interval jobs.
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

}  // namespace vantic_core_scheduler
