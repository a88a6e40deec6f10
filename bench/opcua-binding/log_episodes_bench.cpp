// What a line of the OPC UA library costs in the log bridge with the server's
// episodes: a peer's repeated line, which they count and nobody writes, and a
// server's own line, which they let through at once; each against the same
// line through a logger without episodes, run in the same iteration. The
// subscriber drops what it gets, so a line really written costs more than
// its baseline here.

#include <benchmark/benchmark.h>
#include <open62541/plugin/log.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "dvk_tracing.hpp"
#include "dvk_tracing/filter.hpp"
#include "line_episodes.hpp"
#include "log_bridge.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using opcua_binding::detail::LineEpisodes;

class NullSubscriber final : public dvk_tracing::Subscriber {
  public:
    [[nodiscard]] dvk_tracing::LevelFilter max_level() const noexcept override {
        return filter_.max_level();
    }
    [[nodiscard]] bool enabled(dvk_tracing::Level level,
                               std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }
    void on_event(const dvk_tracing::Event& event) override {
        benchmark::DoNotOptimize(event.fields.data());
    }

  private:
    dvk_tracing::TargetFilter filter_{dvk_tracing::LevelFilter::Info, {}};
};

void log_line(const UA_Logger& logger, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger.log(logger.context, UA_LOGLEVEL_INFO, UA_LOGCATEGORY_SECURECHANNEL, format, args);
    va_end(args);
}

constexpr const char* peer_line = "TCP %d\t| SC %d\t| from 10.0.0.5\t| SecureChannel created";
constexpr const char* own_line = "TCP %d\t| Creating listen socket on port %d";
constexpr int batch = 10'000;

// Runs `line` through a logger with episodes and through one without in
// every iteration; reports the nanoseconds of each per line and their ratio.
void compare(benchmark::State& state, const char* line) {
    const auto previous = dvk_tracing::subscriber();
    dvk_tracing::set_subscriber(std::make_shared<NullSubscriber>());
    {
        const opcua_binding::detail::Logger plain =
            opcua_binding::detail::create_logger(opcua_binding::detail::server_log_callback);
        UA_Logger* counted =
            opcua_binding::detail::create_logger(opcua_binding::detail::server_log_callback)
                .release();
        opcua_binding::detail::tell_peer_lines_once(
            *counted, std::make_shared<LineEpisodes>(std::chrono::hours(1), 256, "bench"));
        Clock::duration line_time{};
        Clock::duration baseline_time{};
        for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
            const auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                log_line(*counted, line, i, i + 1);
            }
            const auto t1 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                log_line(*plain.get(), line, i, i + 1);
            }
            const auto t2 = Clock::now();
            line_time += t1 - t0;
            baseline_time += t2 - t1;
        }
        const auto lines = static_cast<double>(state.iterations()) * batch;
        const auto ns = [&](Clock::duration d) {
            return std::chrono::duration<double, std::nano>(d).count() / lines;
        };
        state.counters["with_episodes_ns"] = ns(line_time);
        state.counters["without_ns"] = ns(baseline_time);
        state.counters["ratio"] = ns(line_time) / ns(baseline_time);
        counted->clear(counted);
    }
    dvk_tracing::set_subscriber(previous);
}

void BM_PeersRepeatedLineCounted(benchmark::State& state) {
    compare(state, peer_line);
}

void BM_ServersOwnLineWithEpisodes(benchmark::State& state) {
    compare(state, own_line);
}

BENCHMARK(BM_PeersRepeatedLineCounted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServersOwnLineWithEpisodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
