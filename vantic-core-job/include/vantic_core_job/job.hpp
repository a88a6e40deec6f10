#pragma once

// A running job: one actor that triggers the job's source when the scheduler
// triggers the job, stops its source when it stops, and is stopped when its
// source ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/trigger.hpp"

namespace vantic_core_job {

struct TriggerWork : dvk_actors::Ask<dvk_common::Result<void, ProducerError>> {};

class Job {
  public:
    static constexpr std::string_view actor_name = "Job";
    static constexpr std::string_view module_path = "vantic_core_job::job";
    using Messages = dvk_actors::Messages<TriggerWork>;

    Job(TriggerType trigger, std::vector<ProducerHandleObject> sources, JobId job_id)
        : trigger(trigger), sources(std::move(sources)), job_id(job_id) {}

    // Triggers every source in order; a busy source is tolerated, any other
    // failure makes the job stop itself. Replies the first error met.
    dvk_runtime::Task<TriggerWork::Result> handle(TriggerWork msg,
                                                  dvk_actors::ActorContext<Job>& ctx);

    // Stops the sources one after another, each waited for; the sinks end
    // with the source that holds them.
    dvk_runtime::Task<void> on_stop(dvk_actors::ActorContext<Job>& ctx);

    TriggerType trigger;
    std::vector<ProducerHandleObject> sources;
    JobId job_id;
};

// The cloneable handle of a built job. Every copy is a live sender of the
// job's mailbox and shares the trigger counter.
struct JobHandle {
    TriggerType trigger;
    dvk_actors::Handle<Job> handle;
    // Successful trigger_job calls so far.
    std::shared_ptr<std::atomic<std::uint64_t>> triggered;
    JobId job_id;

    [[nodiscard]] bool is_running() const { return handle.is_running(); }
    // Asks the job to stop; yields its state receiver to wait on.
    [[nodiscard]] dvk_runtime::Task<dvk_actors::StateReceiver> shutdown() const {
        return handle.shutdown();
    }
};

// Asks the job to trigger its source. Counts and logs each success.
dvk_runtime::Task<dvk_common::Result<void, ProducerError>> trigger_job(JobHandle job);

// Starts the Job actor (default options, id Job followed by its counter) and
// one watcher task per source that stops the job when that source has stopped.
JobHandle spawn_job(const dvk_runtime::Executor& executor, JobId job_id, TriggerType trigger,
                    std::vector<ProducerHandleObject> sources);

}  // namespace vantic_core_job
