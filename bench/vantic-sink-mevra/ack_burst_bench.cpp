// An operator's client acknowledging every alarm of a site of 10,000 DOWN
// sensors in ten calls of 1,000: the acknowledgement sinks, one per sensor
// on the real path (factory, data description, data point through the
// actor's mailbox), send them to the Mevra API test double, which answers
// each request after --latency-ms (default 20), as a Mevra server busy with
// other work does. For each width of the acknowledgements' lane it prints how
// many of the 10,000 arrived, the most requests open at the double at once,
// and how long until the last one was taken, with its ratio to the double's
// own time in the same run: the same 30,000 requests (sensor, data, POST)
// asked directly by a client with as many in flight as the lane has places.
// The last rows are against a double that answers 503 beyond 64 requests
// open at once, as a loaded server refuses part of a burst. The
// acknowledgements may be on their way for 60 s, two update intervals of
// the README's site. Absolute figures vary on a shared machine; the ratios
// are what to compare.
//
// The section "stop" stops the program's way (the acknowledgements, then
// every sink) while the 10,000 are on their way to a Mevra that is down
// (refusing connections) or does not answer: how long the stop took, against
// the 5 s a request at hand may still take, and how many sensors the one
// WARN of the given-up acknowledgements names. The section "slow" makes the
// 10,000 with their moment (as the gateway's alarm source gives it) against
// a Mevra that answers each request after --slow-latency-ms (default 200),
// slower than the lane can serve them within their time on its way
// (--in-flight-ms, default the gateway's 60,000): how many arrived, and how
// many after that time had passed since they were made, when their alarms
// may be raised again (none may).
//
//     bench_vantic_sink_mevra_burst [--latency-ms 20] [--widths 8,16,32,64,128,10000]
//         [--sections burst,stop,slow] [--slow-latency-ms 200] [--in-flight-ms 60000]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_records.hpp"
#include "bench_support/must.hpp"
#include "dvk_actors.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_api/acknowledgements.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/endpoints.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "vantic_sink_mevra/sink.hpp"

namespace {

using bench_support::must;
using mevra_api_double::MevraApiDouble;
using mevra_api_double::Rule;
using vantic_core_job::Consumer;
using Clock = std::chrono::steady_clock;

constexpr int kSensors = 10'000;
constexpr int kCalls = 10;
constexpr std::uint32_t kFirstSensor = 100'000;
constexpr int kThreads = 4;

std::string fixture_text() {
    nlohmann::json sensors = nlohmann::json::array();
    for (int i = 0; i < kSensors; ++i) {
        sensors.push_back({{"id", std::to_string(kFirstSensor + i)},
                           {"name", fmt::format("Ping {}", i)},
                           {"status", "DOWN"},
                           {"message", "Timeout"}});
    }
    return nlohmann::json{{"sensors", std::move(sensors)}}.dump();
}

struct Outcome {
    std::size_t acks = 0;
    std::size_t most_open = 0;
    double seconds = 0.0;
};

// Milliseconds since 1970 of the system clock, as the double stamps an acknowledgement.
std::int64_t utc_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

enum class Down : std::uint8_t { Refusing, NotAnswering };

struct StopOutcome {
    double seconds = 0.0;      // from the stop's begin until every sink has stopped
    std::size_t named = 0;     // the sensors the one WARN names
    std::size_t warnings = 0;  // WARNs of given-up acknowledgements
    std::size_t acks = 0;
};

struct SlowOutcome {
    std::size_t acks = 0;
    std::size_t late = 0;       // arrived after their time on its way since they were made
    double last_after_s = 0.0;  // the last arrival, seconds after they were made
    std::size_t given_up = 0;   // WARNs "Failed acknowledge sensor"
    double seconds = 0.0;
};

constexpr std::string_view kGivenUp =
    "Gave up the acknowledgements still on their way to Mevra at the stop; acknowledge these "
    "sensors' alarms again";

class Bench {
  public:
    explicit Bench(int latency_ms)
        : fixture_(must(mevra_api_double::FixtureFile::write(fixture_text()))),
          api_(must(MevraApiDouble::start({.fixture = fixture_.path()}))),
          latency_ms_(latency_ms) {}

    // The double's own time: the sensor read and the POST of every sensor,
    // asked by `width` tasks of one client, one sensor after the other.
    Outcome directly(std::size_t width) {
        prepare({});
        const auto client =
            must(mevra_api::build_client(config(), mevra_api::http::kDefaultTimeout));
        const auto next = std::make_shared<std::atomic<int>>(0);
        const auto start = Clock::now();
        std::vector<dvk_runtime::JoinHandle<void>> askers;
        askers.reserve(width);
        for (std::size_t i = 0; i < width; ++i) {
            askers.push_back(dvk_runtime::spawn(runtime_.executor(), ask(client, next)));
        }
        for (auto& asker : askers) {
            if (!runtime_.block_on(asker.join())) {
                throw std::runtime_error("a direct request failed");
            }
        }
        return outcome(start);
    }

    // The sinks with a lane of `width`, all 10,000 acknowledgements sent in
    // ten calls of 1,000 one after the other.
    Outcome through_sinks(std::size_t width, const std::optional<Rule>& refusal) {
        const vantic_sink_mevra::MevraApiAckSinkFactory factory(
            mevra_api::SharedClientCache(mevra_api::http::kDefaultTimeout, width));
        std::vector<std::shared_ptr<Consumer>> sinks;
        sinks.reserve(kSensors);
        const auto description = std::make_shared<const vantic_core_job::DataPointDescription>(
            vantic_sink_mevra::testing::alarm_description());
        for (int i = 0; i < kSensors; ++i) {
            sinks.push_back(must(runtime_.block_on(factory.create(settings(i), component(i)))));
            must(runtime_.block_on(sinks.back()->send_data_description(description)));
        }
        prepare(refusal);
        const auto point = std::make_shared<const vantic_core_job::DataPoint>(
            vantic_sink_mevra::testing::alarm_point());
        const auto start = Clock::now();
        std::vector<dvk_runtime::JoinHandle<dvk_common::Result<void, dvk_actors::ActorError>>>
            deliveries;
        deliveries.reserve(kSensors);
        constexpr int kPerCall = kSensors / kCalls;
        for (int call = 0; call < kCalls; ++call) {
            for (int i = call * kPerCall; i < (call + 1) * kPerCall; ++i) {
                deliveries.push_back(
                    dvk_runtime::spawn(runtime_.executor(),
                                       sinks[static_cast<std::size_t>(i)]->send_data_point(point)));
            }
        }
        for (auto& delivery : deliveries) {
            const auto delivered = runtime_.block_on(delivery.join());
            if (!delivered || !delivered->has_value()) {
                throw std::runtime_error("a sink did not take its data point");
            }
        }
        // The sinks' handlers end with their acknowledgements, so the last
        // point handled is the last acknowledgement taken or given up.
        const Outcome taken = outcome(start);
        for (const auto& sink : sinks) {
            runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(sink->shutdown())));
        }
        return taken;
    }

    // Every acknowledgement on its way to a Mevra that is down, then the
    // stop as the program makes it.
    StopOutcome stop_on_their_way(Down down) {
        const mevra_api::SharedClientCache cache;
        const vantic_sink_mevra::MevraApiAckSinkFactory factory(cache);
        auto sinks = made_sinks(factory, "");
        must(api_.reset());
        if (down == Down::Refusing) {
            must(api_.down());
        } else {
            must(api_.add_rule({.path_prefix = "/api/v2/", .hold = true}));
        }
        const dvk_tracing::ScopedCapture capture(
            dvk_tracing::TargetFilter{dvk_tracing::LevelFilter::Warn, {}});
        auto deliveries = deliver(sinks, 0);
        if (down == Down::Refusing) {
            if (!capture->wait_for_message("Mevra did not take an acknowledgement, trying again")) {
                throw std::runtime_error("no acknowledgement was tried again");
            }
        } else {
            must(api_.wait_for_held(mevra_api::kAcknowledgementsInFlight));
        }
        // The rest have taken their data points and wait their turn.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto start = Clock::now();
        cache.stop_acknowledgements();
        std::vector<dvk_runtime::JoinHandle<void>> stopping;
        stopping.reserve(sinks.size());
        for (const auto& sink : sinks) {
            stopping.push_back(dvk_runtime::spawn(runtime_.executor(), stop(sink)));
        }
        for (auto& stopped : stopping) {
            runtime_.block_on(stopped.join());
        }
        vantic_sink_mevra::tell_given_up_acknowledgements(cache);
        StopOutcome outcome;
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto told = capture->find(kGivenUp);
        outcome.warnings = told.size();
        if (!told.empty()) {
            const std::string& named = told.front().fields.at("sensor_ids");
            outcome.named =
                named.empty()
                    ? 0
                    : 1 + static_cast<std::size_t>(std::count(named.begin(), named.end(), ','));
        }
        must(api_.up());
        must(api_.release());
        for (auto& delivery : deliveries) {
            runtime_.block_on(delivery.join());
        }
        outcome.acks = must(api_.stats()).acks;
        return outcome;
    }

    // The acknowledgements made now, with their moment, against a Mevra
    // that answers each request after `latency_ms`.
    SlowOutcome slow_mevra(int latency_ms, std::int64_t in_flight_ms) {
        const mevra_api::SharedClientCache cache;
        const vantic_sink_mevra::MevraApiAckSinkFactory factory(cache);
        auto sinks = made_sinks(factory, fmt::format("acknowledged_at: !ref alarms/time\n"
                                                     "in_flight_ms: {}\n",
                                                     in_flight_ms));
        must(api_.reset());
        must(api_.add_rule({.path_prefix = "/api/v2/", .delay_ms = latency_ms}));
        const dvk_tracing::ScopedCapture capture(
            dvk_tracing::TargetFilter{dvk_tracing::LevelFilter::Warn, {}});
        const std::int64_t made = utc_ms();
        const auto start = Clock::now();
        auto deliveries = deliver(sinks, made / 1000);
        for (auto& delivery : deliveries) {
            runtime_.block_on(delivery.join());
        }
        SlowOutcome outcome;
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        outcome.given_up = capture->count("Failed acknowledge sensor");
        for (const auto& ack : must(api_.acknowledgements())) {
            ++outcome.acks;
            outcome.late += ack.at_ms > made + in_flight_ms ? 1 : 0;
            outcome.last_after_s =
                std::max(outcome.last_after_s, static_cast<double>(ack.at_ms - made) / 1000.0);
        }
        for (const auto& sink : sinks) {
            runtime_.block_on(stop(sink));
        }
        return outcome;
    }

  private:
    static dvk_runtime::Task<void> stop(std::shared_ptr<Consumer> sink) {
        co_await dvk_actors::wait_until_stopped(co_await sink->shutdown());
    }

    // A sink for every sensor with the settings and `extra`, described.
    std::vector<std::shared_ptr<Consumer>> made_sinks(
        const vantic_sink_mevra::MevraApiAckSinkFactory& factory, const std::string& extra) {
        std::vector<std::shared_ptr<Consumer>> sinks;
        sinks.reserve(kSensors);
        const auto description = std::make_shared<const vantic_core_job::DataPointDescription>(
            vantic_sink_mevra::testing::alarm_description());
        for (int i = 0; i < kSensors; ++i) {
            sinks.push_back(
                must(runtime_.block_on(factory.create(settings(i, extra), component(i)))));
            must(runtime_.block_on(sinks.back()->send_data_description(description)));
        }
        return sinks;
    }

    // Every sink's acknowledgement at once, made at `made_s` (seconds since
    // 1970) where the sinks read it.
    std::vector<dvk_runtime::JoinHandle<dvk_common::Result<void, dvk_actors::ActorError>>> deliver(
        const std::vector<std::shared_ptr<Consumer>>& sinks, std::int64_t made_s) {
        const auto point = std::make_shared<const vantic_core_job::DataPoint>(
            vantic_sink_mevra::testing::alarm_point_with(
                vantic_sink_mevra::testing::Time, vantic_core_job::FieldValue::integer(made_s)));
        std::vector<dvk_runtime::JoinHandle<dvk_common::Result<void, dvk_actors::ActorError>>>
            deliveries;
        deliveries.reserve(sinks.size());
        for (const auto& sink : sinks) {
            deliveries.push_back(
                dvk_runtime::spawn(runtime_.executor(), sink->send_data_point(point)));
        }
        return deliveries;
    }

    [[nodiscard]] mevra_api::ApiConfig config() const {
        return {*mevra_api::deserialize_address(api_.http_url()), MevraApiDouble::default_api_key(),
                false};
    }

    // The application's settings; a time on its way of its own in `extra` first.
    [[nodiscard]] std::string settings(int sensor, const std::string& extra = {}) const {
        return extra +
               fmt::format(
                   "sensor_id: !const {}\nmessage: !ref alarms/comment\ndo_ack: !ref "
                   "alarms/acknowledge\n{}address: {}\napi_key: {}\n",
                   kFirstSensor + sensor,
                   extra.find("in_flight_ms") == std::string::npos ? "in_flight_ms: 60000\n" : "",
                   api_.http_url(), MevraApiDouble::default_api_key());
    }

    static vantic_core_job::FqComponentId component(int sensor) {
        return vantic_sink_mevra::testing::component(kFirstSensor + sensor, "ack");
    }

    // Every sensor DOWN again, the first matching rule `refusal`, then the latency.
    void prepare(const std::optional<Rule>& refusal) {
        must(api_.reset());
        if (refusal) {
            must(api_.add_rule(*refusal));
        }
        if (latency_ms_ > 0) {
            must(api_.add_rule({.path_prefix = "/api/v2/", .delay_ms = latency_ms_}));
        }
        must(api_.clear_stats());
    }

    static dvk_runtime::Task<void> ask(mevra_api::V2Client client,
                                       std::shared_ptr<std::atomic<int>> next) {
        for (int i = next->fetch_add(1); i < kSensors; i = next->fetch_add(1)) {
            const std::uint32_t id = kFirstSensor + static_cast<std::uint32_t>(i);
            must(co_await mevra_api::read_sensor_overview(client, id));
            must(co_await mevra_api::acknowledge_sensor(client, id, 0, "Looked at it"));
        }
    }

    [[nodiscard]] Outcome outcome(Clock::time_point start) const {
        const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto stats = must(api_.stats());
        return {stats.acks, stats.most_open, seconds};
    }

    mevra_api_double::FixtureFile fixture_;
    MevraApiDouble api_;
    int latency_ms_;
    dvk_runtime::Runtime runtime_{kThreads};
};

void print_row(std::string_view name, std::size_t width, const Outcome& outcome, double baseline) {
    std::printf("%-36s %9zu %6zu %9zu %8.2f %6.2f\n", std::string(name).c_str(), width,
                outcome.acks, outcome.most_open, outcome.seconds, outcome.seconds / baseline);
}

std::vector<std::size_t> widths_of(std::string_view list) {
    std::vector<std::size_t> widths;
    while (!list.empty()) {
        const auto comma = list.find(',');
        widths.push_back(std::stoul(std::string(list.substr(0, comma))));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return widths;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int latency_ms = 20;
        int slow_latency_ms = 200;
        std::int64_t in_flight_ms = 60'000;
        std::string sections = "burst,stop,slow";
        std::vector<std::size_t> widths = {8, 16, 32, 64, 128, kSensors};
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--latency-ms") {
                latency_ms = std::stoi(std::string(args[i + 1]));
            } else if (args[i] == "--widths") {
                widths = widths_of(args[i + 1]);
            } else if (args[i] == "--sections") {
                sections = args[i + 1];
            } else if (args[i] == "--slow-latency-ms") {
                slow_latency_ms = std::stoi(std::string(args[i + 1]));
            } else if (args[i] == "--in-flight-ms") {
                in_flight_ms = std::stoll(std::string(args[i + 1]));
            } else {
                throw std::invalid_argument("unknown option " + std::string(args[i]));
            }
        }
        Bench bench(latency_ms);
        if (sections.find("stop") != std::string::npos) {
            const double request_limit =
                std::chrono::duration<double>(mevra_api::http::kDefaultTimeout).count();
            std::printf("%-40s %8s %8s %6s %9s %6s\n", "the stop with 10,000 on their way",
                        "stop (s)", "ratio", "WARNs", "sensors", "acks");
            for (const auto& [name, down] :
                 {std::pair{"Mevra down, refusing", Down::Refusing},
                  std::pair{"Mevra not answering", Down::NotAnswering}}) {
                const StopOutcome stopped = bench.stop_on_their_way(down);
                std::printf("%-40s %8.2f %8.2f %6zu %9zu %6zu\n", name, stopped.seconds,
                            stopped.seconds / request_limit, stopped.warnings, stopped.named,
                            stopped.acks);
            }
            std::printf("(ratio: the stop's time to the %.0f s a request at hand may take)\n",
                        request_limit);
        }
        if (sections.find("slow") != std::string::npos) {
            const SlowOutcome slow = bench.slow_mevra(slow_latency_ms, in_flight_ms);
            std::printf(
                "Mevra answering each request after %d ms, %lld ms on their way: %zu of %d "
                "arrived, %zu after their time on its way, the last %.2f s after they were "
                "made; %zu given up; %.1f s in all\n",
                slow_latency_ms, static_cast<long long>(in_flight_ms), slow.acks, kSensors,
                slow.late, slow.last_after_s, slow.given_up, slow.seconds);
        }
        if (sections.find("burst") == std::string::npos) {
            return 0;
        }
        const std::size_t lane = mevra_api::kAcknowledgementsInFlight;
        const Outcome baseline = bench.directly(lane);
        std::printf("latency %d ms; the acknowledgements' lane has %zu places\n", latency_ms, lane);
        std::printf("%-36s %9s %6s %9s %8s %6s\n", "", "in flight", "acks", "most open", "last (s)",
                    "ratio");
        print_row("the double's own time, directly", lane, baseline, baseline.seconds);
        for (const std::size_t width : widths) {
            print_row("through the sinks", width, bench.through_sinks(width, std::nullopt),
                      baseline.seconds);
        }
        const Rule busy{.path_prefix = "/api/v2/", .busy_over = 64, .status = 503};
        for (const std::size_t width : {lane, std::size_t{kSensors}}) {
            print_row("sinks, the double 503 over 64 open", width, bench.through_sinks(width, busy),
                      baseline.seconds);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
