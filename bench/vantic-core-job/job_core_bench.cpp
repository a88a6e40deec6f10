// What the job core costs per operation: creating and deleting jobs through
// the job manager (each job a test source, a test sink and the Job actor),
// and triggering one job whose source hands every data point to 1, 10 or 100
// sinks and waits until all of them have handled it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/time.hpp"
#include "vantic_core_job/job_manager.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using dvk_runtime::Task;
using namespace vantic_core_job;
using namespace vantic_core_job::testing;
using Manager = dvk_actors::Handle<JobManager>;

constexpr std::int64_t jobs_per_round = 10'000;
constexpr int triggers_per_round = 100;

dvk_runtime::Runtime& runtime() {
    static dvk_runtime::Runtime rt;  // one runtime for the whole program run
    return rt;
}

Manager spawn_manager() {
    return dvk_actors::ActorBuilder<JobManager>(
               JobManager(
                   test_factory(std::make_shared<SourceControl>(), std::make_shared<SinkControl>()),
                   {}))
        .spawn(runtime().executor());
}

Task<void> create_all(Manager manager) {
    for (std::int64_t id = 0; id < jobs_per_round; ++id) {
        benchmark::DoNotOptimize(co_await create_job(manager, test_request(id)));
    }
}

// Deleting is done once every job has stopped and left the table.
Task<void> delete_all(Manager manager) {
    for (std::int64_t id = 0; id < jobs_per_round; ++id) {
        benchmark::DoNotOptimize(co_await delete_job(manager, JobId(id)));
    }
    while (!(co_await get_all_job_ids(manager)).value_or(std::vector<JobId>{}).empty()) {
        co_await dvk_runtime::sleep(dvk_runtime::Duration::from_millis(1));
    }
}

Task<void> stop(Manager manager) {
    co_await dvk_actors::wait_until_stopped(co_await manager.shutdown());
}

void per_job(benchmark::State& state) {
    state.counters["per_job"] = benchmark::Counter(
        static_cast<double>(jobs_per_round),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CreateJobs(benchmark::State& state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        auto manager = spawn_manager();
        state.ResumeTiming();
        runtime().block_on(create_all(manager));
        state.PauseTiming();
        runtime().block_on(stop(manager));
        state.ResumeTiming();
    }
    per_job(state);
}
BENCHMARK(BM_CreateJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteJobs(benchmark::State& state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        auto manager = spawn_manager();
        runtime().block_on(create_all(manager));
        state.ResumeTiming();
        runtime().block_on(delete_all(manager));
        state.PauseTiming();
        runtime().block_on(stop(manager));
        state.ResumeTiming();
    }
    per_job(state);
}
BENCHMARK(BM_DeleteJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<void> trigger_round(JobHandle job) {
    for (int i = 0; i < triggers_per_round; ++i) {
        benchmark::DoNotOptimize(co_await trigger_job(job));
    }
}

// The source answers a trigger only after every sink has handled the data
// point, so a trigger's cost includes the delivery to all sinks.
void BM_TriggerToSinks(benchmark::State& state) {
    const auto sinks = static_cast<std::size_t>(state.range(0));
    const JobFactory factory =
        test_factory(std::make_shared<SourceControl>(), std::make_shared<SinkControl>());
    auto job = runtime().block_on(factory.build_job(test_request(1, sinks))).value();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        runtime().block_on(trigger_round(job));
    }
    state.SetItemsProcessed(state.iterations() * triggers_per_round);
    state.counters["per_trigger"] =
        benchmark::Counter(triggers_per_round, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
    state.counters["per_delivery"] = benchmark::Counter(
        static_cast<double>(triggers_per_round) * static_cast<double>(sinks),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    runtime().block_on([](JobHandle job) -> Task<void> {
        co_await dvk_actors::wait_until_stopped(co_await job.shutdown());
    }(job));
}
BENCHMARK(BM_TriggerToSinks)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
