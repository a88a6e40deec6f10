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
//     bench_vantic_sink_mevra_burst [--latency-ms 20] [--widths 8,16,32,64,128,10000]

#include <fmt/format.h>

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
#include <vector>

#include "alarm_records.hpp"
#include "bench_support/must.hpp"
#include "dvk_actors.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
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

  private:
    [[nodiscard]] mevra_api::ApiConfig config() const {
        return {*mevra_api::deserialize_address(api_.http_url()), MevraApiDouble::default_api_key(),
                false};
    }

    [[nodiscard]] std::string settings(int sensor) const {
        return fmt::format(
            "sensor_id: !const {}\nmessage: !ref alarms/comment\ndo_ack: !ref "
            "alarms/acknowledge\nin_flight_ms: 60000\naddress: {}\napi_key: {}\n",
            kFirstSensor + sensor, api_.http_url(), MevraApiDouble::default_api_key());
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
        std::vector<std::size_t> widths = {8, 16, 32, 64, 128, kSensors};
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--latency-ms") {
                latency_ms = std::stoi(std::string(args[i + 1]));
            } else if (args[i] == "--widths") {
                widths = widths_of(args[i + 1]);
            } else {
                throw std::invalid_argument("unknown option " + std::string(args[i]));
            }
        }
        Bench bench(latency_ms);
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
