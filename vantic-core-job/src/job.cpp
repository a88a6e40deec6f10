#include "vantic_core_job/job.hpp"

#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"

namespace vantic_core_job {

namespace {

constexpr std::string_view job_target = Job::module_path;

dvk_runtime::Task<void> shut_down(dvk_actors::Handle<Job> job) {
    (void)co_await job.shutdown();
}

// Stops the job once its source has stopped. It holds the job only weakly,
// so that it does not keep the job's mailbox open, and the source not at
// all: it waits on the source's state alone.
void stop_job_with_source(const ProducerHandleObject& source, dvk_actors::WeakHandle<Job> job,
                          const dvk_runtime::Executor& executor) {
    // The job's own handle brings its runtime: a copy of the executor in
    // the watcher would double its size.
    dvk_actors::when_stopped(source.handle->state_receiver(), executor, [job = std::move(job)] {
        if (auto handle = job.upgrade()) {
            dvk_runtime::spawn(handle->executor(), shut_down(*handle));
        }
    });
}

}  // namespace

dvk_runtime::Task<TriggerWork::Result> Job::handle(TriggerWork /*msg*/,
                                                   dvk_actors::ActorContext<Job>& ctx) {
    dvk_tracing::SpanGuard span(dvk_tracing::Level::Trace, job_target, "on_trigger_work",
                                {{"job", job_id}});
    TriggerWork::Result reply;
    for (const auto& source : sources) {
        // The job holds its sources while it handles the trigger: the
        // trigger needs no frame of its own to keep the source alive.
        auto result = co_await source.handle->trigger();
        if (result) {
            DVK_TRACE(job_target, "Requested data from source", {"source", source.id});
            continue;
        }
        const auto& error = result.error();
        if (error.kind() == ProducerError::Kind::DataAcquisitionInProgress) {
            DVK_TRACE(job_target, "Too fast scheduling interval", {"error", to_string(error)},
                      {"source_id", source.id});
        } else {
            DVK_DEBUG(job_target, "Triggering the source failed", {"error", to_string(error)},
                      {"source", source.id});
            dvk_actors::request_shutdown(ctx);
        }
        if (reply) {
            reply = TriggerWork::Result(dvk_common::unexpected(error));
        }
    }
    co_return reply;
}

dvk_runtime::Task<void> Job::on_stop(dvk_actors::ActorContext<Job>& /*ctx*/) {
    for (const auto& source : sources) {
        co_await dvk_actors::wait_until_stopped(co_await source.shutdown());
    }
}

dvk_runtime::Task<dvk_common::Result<void, ProducerError>> trigger_job(JobHandle job) {
    // Counted inside the send's own frame: no coroutine of its own.
    return job.handle.send_mapped(TriggerWork{}, [triggered = std::move(job.triggered),
                                                  job_id = job.job_id](TriggerWork::Result result) {
        if (result) {
            const auto count = triggered->fetch_add(1) + 1;
            DVK_TRACE(job_target, "Triggered job", {"job_id", job_id}, {"triggered", count});
        }
        return result;
    });
}

JobHandle spawn_job(const dvk_runtime::Executor& executor, JobId job_id, TriggerType trigger,
                    std::vector<ProducerHandleObject> sources) {
    auto watched = sources;
    auto handle =
        dvk_actors::ActorBuilder<Job>(Job(trigger, std::move(sources), job_id)).spawn(executor);
    for (const auto& source : watched) {
        stop_job_with_source(source, handle.downgrade(), executor);
    }
    return JobHandle{trigger, std::move(handle), std::make_shared<std::atomic<std::uint64_t>>(0),
                     job_id};
}

}  // namespace vantic_core_job
