// What an event or a span costs at a call site: filtered out (by level, or by
// target behind a level that passes) and enabled towards a subscriber that
// drops everything, each against an empty loop of the same length run in the
// same iteration, so that the report shows the cost on top of the loop.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dvk_tracing.hpp"
#include "dvk_tracing/filter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dvk_tracing::Level;
using dvk_tracing::LevelFilter;

// An id whose text costs what a real one does.
struct BenchId {
    std::uint64_t value;
};

std::string to_string(const BenchId& id) {
    return "job-" + std::to_string(id.value);
}

// Wants Info and more serious events of every target and Debug ones of
// "noisy"; drops what it gets.
class NullSubscriber final : public dvk_tracing::Subscriber {
  public:
    [[nodiscard]] LevelFilter max_level() const noexcept override { return filter_.max_level(); }
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }
    void on_event(const dvk_tracing::Event& event) override {
        benchmark::DoNotOptimize(event.fields.data());
    }

  private:
    dvk_tracing::TargetFilter filter_{LevelFilter::Info, {{"noisy", LevelFilter::Debug}}};
};

constexpr int batch = 100'000;

void empty_loop() {
    for (int i = 0; i < batch; ++i) {
        benchmark::DoNotOptimize(i);
    }
}

// Runs the call site and the empty loop in every iteration and reports the
// nanoseconds of each per call and their ratio.
template <class CallSite>
void compare(benchmark::State& state, CallSite call_site) {
    const auto previous = dvk_tracing::subscriber();
    dvk_tracing::set_subscriber(std::make_shared<NullSubscriber>());
    Clock::duration site_time{};
    Clock::duration loop_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            call_site(BenchId{static_cast<std::uint64_t>(i)}, i);
        }
        const auto t1 = Clock::now();
        empty_loop();
        const auto t2 = Clock::now();
        site_time += t1 - t0;
        loop_time += t2 - t1;
    }
    dvk_tracing::set_subscriber(previous);
    const auto calls = static_cast<double>(state.iterations()) * batch;
    const auto ns = [&](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / calls;
    };
    state.counters["ns_per_call"] = ns(site_time);
    state.counters["empty_loop_ns"] = ns(loop_time);
    state.counters["ratio_to_empty_loop"] = ns(site_time) / ns(loop_time);
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}

void BM_EventFilteredOutByLevel(benchmark::State& state) {
    compare(state, [](const BenchId& id, int n) {
        DVK_TRACE("bench::job", "Triggered", {"job_id", id}, {"n", n});
    });
}

void BM_EventFilteredOutByTarget(benchmark::State& state) {
    compare(state, [](const BenchId& id, int n) {
        DVK_DEBUG("bench::job", "Triggered", {"job_id", id}, {"n", n});
    });
}

void BM_SpanFilteredOutByLevel(benchmark::State& state) {
    compare(state, [](const BenchId& id, int /*n*/) {
        const dvk_tracing::SpanGuard span(Level::Trace, "bench::job", "on_trigger",
                                          {{"job_id", id}});
    });
}

void BM_SpanFilteredOutByTarget(benchmark::State& state) {
    compare(state, [](const BenchId& id, int /*n*/) {
        const dvk_tracing::SpanGuard span(Level::Debug, "bench::job", "on_trigger",
                                          {{"job_id", id}});
    });
}

void BM_EventEnabledToNullSubscriber(benchmark::State& state) {
    compare(state, [](const BenchId& id, int n) {
        DVK_INFO("bench::job", "Triggered", {"job_id", id}, {"n", n});
    });
}

void BM_SpanEnabledToNullSubscriber(benchmark::State& state) {
    compare(state, [](const BenchId& id, int /*n*/) {
        const dvk_tracing::SpanGuard span(Level::Info, "bench::job", "on_trigger",
                                          {{"job_id", id}});
    });
}

BENCHMARK(BM_EventFilteredOutByLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventFilteredOutByTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanFilteredOutByLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanFilteredOutByTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventEnabledToNullSubscriber)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanEnabledToNullSubscriber)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
