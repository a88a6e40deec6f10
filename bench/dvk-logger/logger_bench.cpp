// Events per second and CPU time per event of the file output, against
// spdlog's own file logger writing an equal line in the same run; and the
// cost of an event that the filter rejects, against spdlog's level check.
//
// Both sides are timed until their lines are in the file: ours until the
// guard has written out the writer's queue, spdlog's until its flush. CPU time
// is the whole process's, so our writer thread counts too.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "dvk_common/testing/temp_dir.hpp"
#include "dvk_logger/logger.hpp"
#include "dvk_tracing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dvk_tracing::Level;
using dvk_tracing::LevelFilter;

constexpr int kBatch = 20'000;
constexpr std::string_view kTarget = "vantic_core_job::job_manager";

double cpu_seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

using Folder = dvk_common::testing::TempDir;

dvk_logger::Config file_config(const Folder& folder) {
    dvk_logger::Config config;
    config.file = dvk_logger::file::Config{LevelFilter::Info, (folder.path() / "ours").string(),
                                           1'000'000'000, 5};
    config.global_filter = "info";
    return config;
}

dvk_logger::SetUpContext context() {
    auto ctx = dvk_logger::process_context();
    ctx.program_name = "bench";
    return ctx;
}

std::shared_ptr<spdlog::logger> spdlog_file(const Folder& folder) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (folder.path() / "spdlog" / "bench.log").string());
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::info);
    return logger;
}

struct Totals {
    Clock::duration wall{};
    double cpu = 0;         // the whole process
    double caller_cpu = 0;  // the logging thread alone
};

void report(benchmark::State& state, const Totals& ours, const Totals& theirs) {
    const auto events = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ours_events_per_s"] = events / seconds(ours.wall);
    state.counters["spdlog_events_per_s"] = events / seconds(theirs.wall);
    state.counters["ours_cpu_ns_per_event"] = ours.cpu * 1e9 / events;
    state.counters["spdlog_cpu_ns_per_event"] = theirs.cpu * 1e9 / events;
    state.counters["ours_caller_cpu_ns_per_event"] = ours.caller_cpu * 1e9 / events;
    state.counters["spdlog_caller_cpu_ns_per_event"] = theirs.caller_cpu * 1e9 / events;
    state.counters["wall_ratio"] = seconds(ours.wall) / seconds(theirs.wall);
    state.counters["cpu_ratio"] = ours.cpu / theirs.cpu;
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

template <class Body>
void timed(Totals& totals, Body body) {
    const auto cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto caller0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = Clock::now();
    body();
    totals.wall += Clock::now() - t0;
    totals.cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    totals.caller_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
}

// An INFO event with two fields inside one span, into the log file.
void BM_FileEventVersusSpdlogFile(benchmark::State& state) {
    Folder folder;
    auto theirs_logger = spdlog_file(folder);
    Totals ours;
    Totals theirs;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto set_up = dvk_logger::build_subscriber(file_config(folder), context());
        dvk_tracing::set_subscriber(set_up.subscriber);
        timed(ours, [&] {
            {
                dvk_tracing::SpanGuard span(Level::Info, kTarget, "on_create_job", {{"job_id", 7}});
                for (int i = 0; i < kBatch; ++i) {
                    DVK_INFO(kTarget, "created", {"job_id", i}, {"name", "sensor"});
                }
            }
            set_up.guard.reset();  // every line written
        });
        dvk_tracing::set_subscriber(nullptr);
        timed(theirs, [&] {
            for (int i = 0; i < kBatch; ++i) {
                theirs_logger->info(
                    " INFO on_create_job{{job_id=7}}: {}: created job_id={} name=\"{}\"", kTarget,
                    i, "sensor");
            }
            theirs_logger->flush();
        });
    }
    report(state, ours, theirs);
}

// A DEBUG event that the filter rejects, against spdlog's own level check.
void BM_FilteredOutEventVersusSpdlog(benchmark::State& state) {
    Folder folder;
    auto theirs_logger = spdlog_file(folder);
    auto set_up = dvk_logger::build_subscriber(file_config(folder), context());
    dvk_tracing::set_subscriber(set_up.subscriber);
    Totals ours;
    Totals theirs;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        timed(ours, [&] {
            for (int i = 0; i < kBatch; ++i) {
                DVK_DEBUG(kTarget, "created", {"job_id", i}, {"name", "sensor"});
                benchmark::ClobberMemory();
            }
        });
        timed(theirs, [&] {
            for (int i = 0; i < kBatch; ++i) {
                theirs_logger->debug(
                    " DEBUG on_create_job{{job_id=7}}: {}: created job_id={} name=\"{}\"", kTarget,
                    i, "sensor");
                benchmark::ClobberMemory();
            }
        });
    }
    dvk_tracing::set_subscriber(nullptr);
    report(state, ours, theirs);
    state.counters["ours_ns_per_event"] =
        seconds(ours.wall) * 1e9 / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["spdlog_ns_per_event"] =
        seconds(theirs.wall) * 1e9 / (static_cast<double>(state.iterations()) * kBatch);
}

BENCHMARK(BM_FileEventVersusSpdlogFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredOutEventVersusSpdlog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
