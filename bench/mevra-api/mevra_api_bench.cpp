// Throughput of the API client against the test double: decoding a paged
// list of 10,000 sensors (with the raw JSON parse of the same bytes for
// comparison), requests per second with 1 and 16 requests in flight, and the
// CPU time per request against raw curl multi with nlohmann's parse.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "bench_support/median.hpp"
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

// The CPU time of this process (all its threads, user and system), to the
// nanosecond: the tick-counted figures of getrusage swing by a whole tick
// within one round.
std::chrono::nanoseconds cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The baseline: one curl multi handle on the calling thread with `in_flight`
// reused easy handles, each reply parsed by nlohmann. False on any failure.
class RawCurl {
  public:
    RawCurl(const std::string& url, int in_flight) : multi_(curl_multi_init()) {
        for (const std::string& line :
             {"User-Agent: " + mevra_api::user_agent(),
              "Authorization: Bearer " + mevra_api_double::MevraApiDouble::default_api_key(),
              std::string("x-client-type: dtwlyvk")}) {
            headers_ = curl_slist_append(headers_, line.c_str());
        }
        slots_.resize(static_cast<std::size_t>(in_flight));
        for (auto& slot : slots_) {
            slot.easy = curl_easy_init();
            curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, headers_);
            curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(slot.easy, CURLOPT_TIMEOUT_MS, 5000L);
            curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, &RawCurl::on_body);
            curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
            curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
        }
    }
    RawCurl(const RawCurl&) = delete;
    RawCurl& operator=(const RawCurl&) = delete;
    RawCurl(RawCurl&&) = delete;
    RawCurl& operator=(RawCurl&&) = delete;
    ~RawCurl() {
        for (auto& slot : slots_) {
            curl_easy_cleanup(slot.easy);
        }
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }

    // Sends `count` requests, keeping every handle busy until the last ones.
    bool run(int count) {
        int started = 0;
        int done = 0;
        for (auto& slot : slots_) {
            if (started < count) {
                start(slot);
                ++started;
            }
        }
        bool restarted = false;
        while (done < count) {
            int running = 0;
            // A handle added again is started at once, not after the next wait.
            if ((!restarted && curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) ||
                curl_multi_perform(multi_, &running) != CURLM_OK) {
                return false;
            }
            restarted = false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                const CURLcode code = message->data.result;
                void* user = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
                auto& slot = *static_cast<Slot*>(user);
                curl_multi_remove_handle(multi_, slot.easy);
                long status = 0;
                curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
                if (code != CURLE_OK || status != 200 ||
                    nlohmann::json::parse(slot.body).at("mevra_version") != "25.1.102") {
                    return false;
                }
                ++done;
                if (started < count) {
                    start(slot);
                    ++started;
                    restarted = true;
                }
            }
        }
        return true;
    }

  private:
    struct Slot {
        CURL* easy = nullptr;
        std::string body;
    };

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    void start(Slot& slot) {
        slot.body.clear();
        curl_multi_add_handle(multi_, slot.easy);
    }

    CURLM* multi_;
    curl_slist* headers_ = nullptr;
    std::vector<Slot> slots_;
};

// The same requests through the HTTP layer alone, each reply parsed as the
// baseline parses it.
dvk_runtime::Task<bool> raw_version_requests(mevra_api::http::Client client, std::string url,
                                             int count) {
    for (int i = 0; i < count; ++i) {
        mevra_api::http::Request request;
        request.url = url;
        auto response = co_await client.send(std::move(request));
        if (!response || response->status != 200 ||
            nlohmann::json::parse(response->body).at("mevra_version") != "25.1.102") {
            co_return false;
        }
    }
    co_return true;
}

// CPU time per version request with range(0) requests in flight on a runtime
// of range(1) worker threads, against the raw baseline, in turns. "ratio" is
// the median over the rounds of our CPU time per request / the baseline's in
// the same round, so that a burst of load on the shared machine during a few
// rounds does not decide it; "ratio_min" and "ratio_max" show the spread.
void BM_CpuPerRequestVersusRawCurl(benchmark::State& state) {
    auto& env = Environment::get();
    const auto in_flight = static_cast<int>(state.range(0));
    dvk_runtime::Runtime runtime(static_cast<std::size_t>(state.range(1)));
    const std::string url = env.api.http_url() + "/api/v2/version";
    RawCurl raw(url, in_flight);
    constexpr int kPerTask = 50;
    const int per_round = in_flight * kPerTask;
    std::chrono::nanoseconds ours{0};
    std::chrono::nanoseconds baseline{0};
    std::chrono::nanoseconds wall_ours{0};
    std::chrono::nanoseconds wall_raw{0};
    std::vector<double> ratios;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const auto wall_before = std::chrono::steady_clock::now();
        const auto before = cpu_time();
        std::vector<dvk_runtime::JoinHandle<bool>> tasks;
        tasks.reserve(static_cast<std::size_t>(in_flight));
        for (int i = 0; i < in_flight; ++i) {
            tasks.push_back(dvk_runtime::spawn(
                runtime.executor(), state.range(2) == 0
                                        ? version_requests(env.client, kPerTask)
                                        : raw_version_requests(env.client.inner(), url, kPerTask)));
        }
        for (auto& task : tasks) {
            auto ok = runtime.block_on(task.join());
            if (!ok || !*ok) {
                state.SkipWithError("request failed");
                return;
            }
        }
        const auto middle = cpu_time();
        const auto wall_middle = std::chrono::steady_clock::now();
        if (!raw.run(per_round)) {
            state.SkipWithError("raw request failed");
            return;
        }
        const auto after = cpu_time();
        ours += middle - before;
        baseline += after - middle;
        ratios.push_back(static_cast<double>((middle - before).count()) /
                         static_cast<double>(std::max((after - middle).count(), std::int64_t{1})));
        wall_ours += wall_middle - wall_before;
        wall_raw += std::chrono::steady_clock::now() - wall_middle;
    }
    const auto requests = static_cast<double>(state.iterations() * per_round);
    state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / requests;
    state.counters["raw_us"] =
        std::chrono::duration<double, std::micro>(baseline).count() / requests;
    state.counters["ratio"] = bench_support::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["rounds"] = static_cast<double>(ratios.size());
    state.counters["in_flight"] = in_flight;
    state.counters["ours_wall_us"] =
        std::chrono::duration<double, std::micro>(wall_ours).count() / requests;
    state.counters["raw_wall_us"] =
        std::chrono::duration<double, std::micro>(wall_raw).count() / requests;
}
BENCHMARK(BM_CpuPerRequestVersusRawCurl)
    ->Args({16, 1, 0})
    ->Args({16, 4, 0})
    ->Args({16, 1, 1})
    ->MinTime(3.0)  // some 30 rounds: enough for a steady median on a loaded machine
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
