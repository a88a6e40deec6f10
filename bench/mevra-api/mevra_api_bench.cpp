// Throughput of the API client against the test double: decoding a paged
// list of 10,000 sensors (with the raw JSON parse of the same bytes for
// comparison) and requests per second with 1 and 16 requests in flight.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "dvk_runtime/runtime.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/endpoints.hpp"
#include "mevra_api_double/mevra_api_double.hpp"

namespace {

using mevra_api::NewSensorOverview;
using mevra_api::QueryPairs;

constexpr int kSensors = 10000;
constexpr std::size_t kPageSize = 1000;

std::string fixture_text() {
    nlohmann::json fixture = {{"probes", {{{"id", "1"}, {"name", "Probe"}}}},
                              {"devices", {{{"id", "2"}, {"name", "Device"}, {"parent", "1"}}}}};
    auto& sensors = fixture["sensors"] = nlohmann::json::array();
    for (int i = 0; i < kSensors; ++i) {
        sensors.push_back({{"id", std::to_string(10000 + i)},
                           {"name", "Sensor " + std::to_string(i)},
                           {"parent", "2"},
                           {"status", i % 7 == 0 ? "DOWN" : "UP"},
                           {"message", "OK"},
                           {"kind_name", "Ping"},
                           {"tags", {"bench"}}});
    }
    return fixture.dump();
}

// The double, the runtime and the pages, made once for all benchmarks of the
// run (a function-local static: benchmarks have no fixture object of their own).
struct Environment {
    mevra_api_double::FixtureFile fixture;
    mevra_api_double::MevraApiDouble api;
    dvk_runtime::Runtime runtime{4};
    mevra_api::V2Client client;
    std::vector<std::string> pages;
    std::size_t bytes = 0;

    static Environment& get() {
        static Environment environment = make();
        return environment;
    }

    static Environment make() {
        auto fixture = mevra_api_double::FixtureFile::write(fixture_text());
        if (!fixture) {
            std::cerr << fixture.error().text << "\n";
            std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any thread
        }
        auto api = mevra_api_double::MevraApiDouble::start(
            {.fixture = fixture->path(), .page_size = kPageSize});
        if (!api) {
            std::cerr << api.error().text << "\n";
            std::exit(1);  // NOLINT(concurrency-mt-unsafe)
        }
        auto address = mevra_api::deserialize_address(api->http_url());
        auto client = mevra_api::build_client(
            {*address, mevra_api_double::MevraApiDouble::default_api_key(), false});
        return Environment{std::move(*fixture), std::move(*api), *client};
    }

    Environment(mevra_api_double::FixtureFile f, mevra_api_double::MevraApiDouble a,
                mevra_api::V2Client c)
        : fixture(std::move(f)), api(std::move(a)), client(std::move(c)) {
        mevra_api::PageSink keep =
            [this](std::string_view body) -> dvk_common::Result<void, mevra_api::DecodeError> {
            pages.emplace_back(body);
            bytes += body.size();
            return {};
        };
        auto read =
            runtime.block_on(client.read_pages("experimental/sensors", all_sensors(), keep, 100));
        if (!read || pages.size() != kSensors / kPageSize) {
            std::cerr << "could not read the pages\n";
            std::exit(1);  // NOLINT(concurrency-mt-unsafe)
        }
    }

    static QueryPairs all_sensors() {
        return {{"filter", "basic.tags contains \"bench\""}, {"include", "path"}};
    }
};

void decode_pages(const std::vector<std::string>& pages) {
    for (const auto& page : pages) {
        auto sensors = mevra_api::decode<std::vector<NewSensorOverview>>(page);
        benchmark::DoNotOptimize(sensors);
    }
}

void parse_pages(const std::vector<std::string>& pages) {
    for (const auto& page : pages) {
        auto json = nlohmann::json::parse(page);
        benchmark::DoNotOptimize(json);
    }
}

// The whole list through HTTP: ten pages fetched, read and decoded.
void BM_ListSensorsFromDouble(benchmark::State& state) {
    auto& env = Environment::get();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto sensors = env.runtime.block_on(env.client.get_objects<NewSensorOverview>(
            "experimental/sensors", Environment::all_sensors()));
        if (!sensors || sensors->size() != kSensors) {
            state.SkipWithError("listing failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.bytes));
}
BENCHMARK(BM_ListSensorsFromDouble)->Unit(benchmark::kMillisecond)->UseRealTime();

// Strict decoding against nlohmann's own parse of the same bytes, in turns, so
// that both see the same machine state; "ratio" is decode time / parse time.
void BM_DecodeVersusRawParse(benchmark::State& state) {
    auto& env = Environment::get();
    std::chrono::nanoseconds decode_time{0};
    std::chrono::nanoseconds parse_time{0};
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto start = std::chrono::steady_clock::now();
        decode_pages(env.pages);
        const auto middle = std::chrono::steady_clock::now();
        parse_pages(env.pages);
        decode_time += middle - start;
        parse_time += std::chrono::steady_clock::now() - middle;
    }
    const double megabytes = static_cast<double>(state.iterations() * env.bytes) / 1e6;
    state.counters["decode_MB/s"] = megabytes / std::chrono::duration<double>(decode_time).count();
    state.counters["raw_parse_MB/s"] =
        megabytes / std::chrono::duration<double>(parse_time).count();
    state.counters["ratio"] =
        static_cast<double>(decode_time.count()) / static_cast<double>(parse_time.count());
    state.counters["sensors"] = kSensors;
}
BENCHMARK(BM_DecodeVersusRawParse)->Unit(benchmark::kMillisecond);

// Either reading of the pages alone, with its throughput.
template <void (*Read)(const std::vector<std::string>&)>
void BM_Pages(benchmark::State& state) {
    auto& env = Environment::get();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        Read(env.pages);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.bytes));
}
BENCHMARK(BM_Pages<decode_pages>)->Name("BM_Decode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages<parse_pages>)->Name("BM_RawParse")->Unit(benchmark::kMillisecond);

dvk_runtime::Task<bool> version_requests(mevra_api::V2Client client, int count) {
    for (int i = 0; i < count; ++i) {
        auto version = co_await client.get_json<mevra_api::Version>("version");
        if (!version) {
            co_return false;
        }
    }
    co_return true;
}

// Requests per second with range(0) requests in flight: as many tasks, each
// sending version requests one after the other.
void BM_RequestsInFlight(benchmark::State& state) {
    auto& env = Environment::get();
    const auto in_flight = static_cast<int>(state.range(0));
    constexpr int kPerTask = 20;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        std::vector<dvk_runtime::JoinHandle<bool>> tasks;
        tasks.reserve(static_cast<std::size_t>(in_flight));
        for (int i = 0; i < in_flight; ++i) {
            tasks.push_back(
                dvk_runtime::spawn(env.runtime.executor(), version_requests(env.client, kPerTask)));
        }
        for (auto& task : tasks) {
            auto ok = env.runtime.block_on(task.join());
            if (!ok || !*ok) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * in_flight * kPerTask);
    state.counters["in_flight"] = in_flight;
}
BENCHMARK(BM_RequestsInFlight)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
