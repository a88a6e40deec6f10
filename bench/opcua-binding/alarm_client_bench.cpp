// What an alarm client's ConditionRefresh of a whole site and its
// acknowledgement of every alarm (Calls of 1,000 Acknowledges) make another
// session wait: the longest round trip of a Read of the server's time sent
// every 50 ms meanwhile, against the longest on the same idle server in the
// same run, and the ratio. Also the time until the client has every event
// (the refresh's from RefreshStart to RefreshEnd, and an acknowledgement's
// event for each alarm), and the server thread's CPU time per event.
//
// `--stranger` refreshes instead for a stranger's subscription of as many
// event items on the Server object as a session may have, each selecting the
// Message in as many clauses as the library allows, and sends no Publish:
// the longest read while the server evaluates its filters for every alarm,
// and the heap its queued events then take.
//
// `--site N --active A --queue Q` has an alarm client with an event queue of
// Q refresh a site of N sensors whose first A are in alarm, the others never
// raised: whether RefreshStart came, how many alarms came between it and
// RefreshEnd, how many of them were of an idle sensor, and how many events
// the queue lost (overflow events), against the same refresh into a queue as
// deep as the server gives, in the same run.
//
//     bench_alarm_client [--alarms 10000] [--per-call 1000] [--stranger]
//     bench_alarm_client --site 10000 --active 500 --queue 1000

#include <open62541/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support/process.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/alarm_client.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace {

using namespace opcua_binding;
using testing::AlarmEvent;
using testing::Owned;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads the server's time every 50 ms on a session of its own while it runs;
// the longest round trip seen.
class Prober {
  public:
    explicit Prober(std::uint16_t port) : client_(port), thread_([this] { run(); }) {}
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;
    Prober(Prober&&) = delete;
    Prober& operator=(Prober&&) = delete;
    ~Prober() {
        stop_ = true;
        thread_.join();
    }

    // The longest round trip since the last call, in ms.
    double take_worst() { return static_cast<double>(worst_us_.exchange(0)) / 1000.0; }

  private:
    void run() {
        while (!stop_) {
            Owned<UA_ReadRequest> request(UA_TYPES[UA_TYPES_READREQUEST]);
            request.value.nodesToRead = UA_ReadValueId_new();
            request.value.nodesToReadSize = 1;
            request.value.nodesToRead[0].nodeId =
                UA_NODEID_NUMERIC(0, ns0::Server_ServerStatus_CurrentTime);
            request.value.nodesToRead[0].attributeId = UA_ATTRIBUTEID_VALUE;
            Owned<UA_ReadResponse> response(UA_TYPES[UA_TYPES_READRESPONSE]);
            const auto start = Clock::now();
            testing::call(client_, request, response);
            const auto took = static_cast<std::int64_t>(ms_since(start) * 1000.0);
            std::int64_t seen = worst_us_.load();
            while (took > seen && !worst_us_.compare_exchange_weak(seen, took)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    RawClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> worst_us_{0};
    std::thread thread_;
};

bool flag(int argc, char** argv, std::string_view name) {
    return std::find(argv + 1, argv + argc, name) != argv + argc;
}

// A stranger's refresh: one subscription of every event item its session
// may have, each of the most select clauses, no Publish. The refresh has
// ended when another is no longer refused as under way.
void stranger_refresh(std::uint16_t port, std::size_t alarms, Prober& prober, double idle_worst) {
    RawClient stranger(port);
    const std::uint32_t subscription = testing::create_subscription(stranger);
    std::array<std::string_view, 64> fields{};
    fields.fill("Message");
    for (std::uint32_t i = 0; i < server_limits.event_items_per_session; ++i) {
        (void)testing::create_event_item(stranger, subscription, ns0_node_id(ns0::Server), 0,
                                         fields);
    }
    prober.take_worst();
    const double heap_before = bench_support::heap_kb();
    const auto start = Clock::now();
    UA_StatusCode result = testing::condition_refresh(stranger, subscription);
    const double call_ms = ms_since(start);
    while (result == UA_STATUSCODE_GOOD && testing::condition_refresh(stranger, subscription) ==
                                               UA_STATUSCODE_BADREFRESHINPROGRESS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double ended_ms = ms_since(start);
    const double worst = prober.take_worst();
    const double held_mb = (bench_support::heap_kb() - heap_before) / 1024.0;
    std::printf("alarms %zu, a stranger's refresh for %u event items of %zu clauses\n", alarms,
                server_limits.event_items_per_session, fields.size());
    std::printf("idle: worst read %.1f ms\n", idle_worst);
    std::printf(
        "refresh: %s, Call %.1f ms, ended after %.1f ms, heap %+.1f MB, worst read %.1f ms (%.1fx "
        "idle)\n",
        UA_StatusCode_name(result), call_ms, ended_ms, held_mb, worst, worst / idle_worst);
}

// What a refresh brought a client.
struct Refreshed {
    bool started = false;       // RefreshStart came
    std::size_t active = 0;     // alarms of sensors in alarm between RefreshStart and RefreshEnd
    std::size_t idle = 0;       // alarms of sensors never raised
    std::size_t overflows = 0;  // events the queue lost, told by overflow events
    std::size_t events = 0;
};

// The sensor's index in the alarm's condition "Sensor<i>.Down".
std::size_t sensor_index(const std::string& condition) {
    return static_cast<std::size_t>(std::strtoul(condition.c_str() + 6, nullptr, 10));
}

Refreshed refresh_of(std::uint16_t port, std::uint32_t queue, std::size_t active) {
    RawClient client(port);
    const std::uint32_t subscription = testing::create_subscription(client, 500.0);
    (void)testing::create_event_item(client, subscription, ns0_node_id(ns0::Server), queue,
                                     testing::alarm_fields);
    if (const UA_StatusCode result = testing::condition_refresh(client, subscription);
        result != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string("ConditionRefresh: ") + UA_StatusCode_name(result));
    }
    const auto events = testing::receive_alarm_events(client, testing::ends_a_refresh);
    Refreshed got;
    got.events = events.size();
    for (const AlarmEvent& event : events) {
        if (event.type == ns0::RefreshStartEventType) {
            got.started = true;
        } else if (event.type == ns0::EventQueueOverflowEventType) {
            ++got.overflows;
        } else if (event.type == ns0::OffNormalAlarmType && got.started) {
            ++(sensor_index(event.condition) < active ? got.active : got.idle);
        }
    }
    return got;
}

void site_refresh(int argc, char** argv);

int arg(int argc, char** argv, std::string_view name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return std::atoi(argv[i + 1]);
        }
    }
    return fallback;
}

void site_refresh(int argc, char** argv) {
    const auto site = static_cast<std::size_t>(arg(argc, argv, "--site", 10'000));
    const auto active = static_cast<std::size_t>(arg(argc, argv, "--active", 500));
    const auto queue = static_cast<std::uint32_t>(arg(argc, argv, "--queue", 1'000));
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    (void)testing::add_sensor_alarms(open.server, site, active);
    const Refreshed deepest = refresh_of(open.port, 0, active);
    const Refreshed small = refresh_of(open.port, queue, active);
    std::printf("site %zu sensors, %zu in alarm\n", site, active);
    std::printf("%-28s %6s %12s %8s %6s %10s %6s\n", "event queue", "events", "RefreshStart",
                "active", "idle", "overflows", "ratio");
    for (const auto& [name, got] : {std::pair{std::string("as deep as the server gives"), deepest},
                                    std::pair{"of " + std::to_string(queue), small}}) {
        std::printf("%-28s %6zu %12s %8zu %6zu %10zu %6.2f\n", name.c_str(), got.events,
                    got.started ? "yes" : "lost", got.active, got.idle, got.overflows,
                    deepest.active == 0
                        ? 0.0
                        : static_cast<double>(got.active) / static_cast<double>(deepest.active));
    }
    std::printf("(ratio: the alarms in alarm it got, to those of the deepest queue)\n");
}

}  // namespace

int main(int argc, char** argv) try {
    if (arg(argc, argv, "--site", 0) > 0) {
        site_refresh(argc, argv);
        return 0;
    }
    const auto alarms = static_cast<std::size_t>(arg(argc, argv, "--alarms", 10'000));
    const auto per_call = static_cast<std::size_t>(arg(argc, argv, "--per-call", 1'000));
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    (void)testing::add_raised_sensor_alarms(open.server, alarms);
    const clockid_t server_clock = testing::server_thread_clock(open.server);
    Prober prober(open.port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_worst = prober.take_worst();
    if (flag(argc, argv, "--stranger")) {
        stranger_refresh(open.port, alarms, prober, idle_worst);
        return 0;
    }

    RawClient client(open.port);
    const std::uint32_t subscription = testing::create_subscription(client, 500.0);
    (void)testing::create_event_item(client, subscription, ns0_node_id(ns0::Server), 0,
                                     testing::alarm_fields);
    prober.take_worst();

    double cpu_before = testing::cpu_us(server_clock);
    auto start = Clock::now();
    if (const UA_StatusCode result = testing::condition_refresh(client, subscription);
        result != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string("ConditionRefresh: ") + UA_StatusCode_name(result));
    }
    const double refresh_call_ms = ms_since(start);
    const auto refreshed = testing::receive_alarm_events(client, testing::ends_a_refresh);
    const double refresh_ms = ms_since(start);
    const double refresh_cpu_us = testing::cpu_us(server_clock) - cpu_before;
    const double refresh_worst = prober.take_worst();
    std::vector<AlarmEvent> raised;
    std::copy_if(refreshed.begin(), refreshed.end(), std::back_inserter(raised),
                 [](const AlarmEvent& event) { return event.type == ns0::OffNormalAlarmType; });
    if (raised.size() != alarms) {
        throw std::runtime_error("the refresh brought " + std::to_string(raised.size()) + " of " +
                                 std::to_string(alarms) + " alarms");
    }

    // Acknowledge all, a Call of `per_call` at a time, in the order the
    // refresh brought them.
    double longest_call_ms = 0;
    std::size_t not_good = 0;
    cpu_before = testing::cpu_us(server_clock);
    start = Clock::now();
    for (std::size_t first = 0; first < raised.size(); first += per_call) {
        const auto call_start = Clock::now();
        const auto results = testing::acknowledge(
            client, std::span(raised).subspan(first, std::min(per_call, raised.size() - first)));
        longest_call_ms = std::max(longest_call_ms, ms_since(call_start));
        not_good += static_cast<std::size_t>(
            std::count_if(results.begin(), results.end(),
                          [](UA_StatusCode code) { return code != UA_STATUSCODE_GOOD; }));
    }
    const auto acked = testing::receive_alarm_events(
        client, [&](const std::vector<AlarmEvent>& got) { return got.size() >= alarms; });
    const double ack_ms = ms_since(start);
    const double ack_cpu_us = testing::cpu_us(server_clock) - cpu_before;
    const double ack_worst = prober.take_worst();

    std::printf("alarms %zu, Acknowledges per Call %zu\n", alarms, per_call);
    std::printf("idle: worst read %.1f ms\n", idle_worst);
    std::printf(
        "refresh: Call %.1f ms, all %zu events %.1f ms, server CPU %.1f us an event, worst read "
        "%.1f ms (%.1fx idle)\n",
        refresh_call_ms, refreshed.size(), refresh_ms,
        refresh_cpu_us / static_cast<double>(refreshed.size()), refresh_worst,
        refresh_worst / idle_worst);
    std::printf(
        "acknowledge all: longest Call %.1f ms, not Good %zu, all %zu events %.1f ms, server CPU "
        "%.1f us an acknowledgement, worst read %.1f ms (%.1fx idle)\n",
        longest_call_ms, not_good, acked.size(), ack_ms, ack_cpu_us / static_cast<double>(alarms),
        ack_worst, ack_worst / idle_worst);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "bench_alarm_client: %s\n", error.what());
    return 1;
}
