// What the job core costs per operation: creating and deleting jobs through
// the job manager (each job a test source, a test sink and the Job actor),
// and triggering one job whose source hands every data point to 1, 10 or 100
// sinks and waits until all of them have handled it. The trigger is measured
// against the same work done directly (the source's and the sinks' steps as
// plain calls on one thread) in the same iteration; the counters give the
// wall time and the CPU time of the process per trigger, each as a ratio to
// the direct work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support/process.hpp"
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

// What the test source and its sinks do for one trigger, as plain calls:
// the source counts the trigger and builds one data point, each sink keeps
// it and counts it, the source counts the delivery.
struct DirectJob {
    std::shared_ptr<SourceControl> source = std::make_shared<SourceControl>();
    std::shared_ptr<SinkControl> sink = std::make_shared<SinkControl>();
    FqComponentId id{JobId(1), sanitize_component_id("source")};
    std::size_t sinks = 1;
    std::int64_t delivered = 0;

    void trigger() {
        source->record_trigger_time();
        source->triggers.add();
        Measurement measurement;
        measurement.fields.insert_or_assign(FieldId(0), FieldValue::integer(++delivered));
        auto data_point = std::make_shared<DataPoint>();
        data_point->insert_measurement(id, std::move(measurement));
        const std::shared_ptr<const DataPoint> shared = std::move(data_point);
        for (std::size_t i = 0; i < sinks; ++i) {
            if (!sink->fail_data_points.get()) {
                sink->last_data_point.set(shared);
                sink->data_points.add();
            }
        }
        source->deliveries.add();
    }
};

// The source answers a trigger only after every sink has handled the data
// point, so a trigger's cost includes the delivery to all sinks.
void BM_TriggerToSinks(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto sinks = static_cast<std::size_t>(state.range(0));
    const JobFactory factory =
        test_factory(std::make_shared<SourceControl>(), std::make_shared<SinkControl>());
    auto job = runtime().block_on(factory.build_job(test_request(1, sinks))).value();
    DirectJob direct;
    direct.sinks = sinks;
    Clock::duration job_time{};
    Clock::duration direct_time{};
    double job_cpu_us = 0;
    double direct_cpu_us = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto start = Clock::now();
        const double cpu_start = bench_support::cpu_us();
        runtime().block_on(trigger_round(job));
        const auto middle = Clock::now();
        const double cpu_middle = bench_support::cpu_us();
        state.PauseTiming();  // the benchmark's own time is the job's
        const auto direct_start = Clock::now();
        const double direct_cpu_start = bench_support::cpu_us();
        for (int i = 0; i < triggers_per_round; ++i) {
            direct.trigger();
        }
        direct_time += Clock::now() - direct_start;
        direct_cpu_us += bench_support::cpu_us() - direct_cpu_start;
        state.ResumeTiming();
        job_time += middle - start;
        job_cpu_us += cpu_middle - cpu_start;
    }
    const double triggers = static_cast<double>(state.iterations()) * triggers_per_round;
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / triggers;
    };
    state.SetItemsProcessed(state.iterations() * triggers_per_round);
    state.counters["per_trigger"] =
        benchmark::Counter(triggers_per_round, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
    state.counters["per_delivery"] = benchmark::Counter(
        static_cast<double>(triggers_per_round) * static_cast<double>(sinks),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["direct_us"] = us(direct_time);
    state.counters["ratio"] = us(job_time) / us(direct_time);
    state.counters["job_cpu_us"] = job_cpu_us / triggers;
    state.counters["direct_cpu_us"] = direct_cpu_us / triggers;
    state.counters["cpu_ratio"] = job_cpu_us / direct_cpu_us;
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
