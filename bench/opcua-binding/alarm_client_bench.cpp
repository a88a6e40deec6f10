// What an alarm client's ConditionRefresh of a whole site and its
// acknowledgement of every alarm (Calls of 1,000 Acknowledges) make another
// session wait: the longest round trip of a Read of the server's time sent
// every 50 ms meanwhile, against the longest on the same idle server in the
// same run, and the ratio. Also the time until the client has every event
// (the refresh's from RefreshStart to RefreshEnd, and an acknowledgement's
// event for each alarm), and the server thread's CPU time per event.
//
//     bench_alarm_client [--alarms 10000] [--per-call 1000]

#include <open62541/types.h>

#include <algorithm>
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
#include <vector>

#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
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

int arg(int argc, char** argv, std::string_view name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return std::atoi(argv[i + 1]);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) try {
    const auto alarms = static_cast<std::size_t>(arg(argc, argv, "--alarms", 10'000));
    const auto per_call = static_cast<std::size_t>(arg(argc, argv, "--per-call", 1'000));
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    (void)testing::add_raised_sensor_alarms(open.server, alarms);
    const clockid_t server_clock = testing::server_thread_clock(open.server);
    Prober prober(open.port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_worst = prober.take_worst();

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
