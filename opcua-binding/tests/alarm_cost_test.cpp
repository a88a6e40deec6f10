// What acknowledging an alarm, and an alarm's event for an item that selects
// its ConditionId, cost the server does not grow with the alarms it holds.
// As for the monitored items, the figures are the server thread's CPU times
// in one run, compared with each other. A request's own cost, spread over
// fewer alarms, makes each dearer on the small server; a cost that grows
// with the alarms made each of 5,000 five to ten times as dear (the
// library walked every alarm to find one), and the bound leaves room for
// what a larger working set costs the caches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "dvk_common/testing/sanitizers.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/testing/alarm_client.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding {
namespace {

using testing::AlarmEvent;

constexpr std::size_t few_alarms = 20;
constexpr std::size_t many_alarms = 5'000;
constexpr double alarm_cost_bound = 2.5;

// The server's CPU time, in µs, per event of a ConditionRefresh of every
// alarm for an item on the Server object, and per Acknowledge of each of
// them, Calls of 1,000.
struct AlarmCost {
    double refreshed_event_us = 0;
    double acknowledge_us = 0;
};

AlarmCost alarm_cost(std::size_t alarms) {
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    (void)testing::add_raised_sensor_alarms(open.server, alarms);
    const clockid_t server = testing::server_thread_clock(open.server);
    testing::RawClient client(open.port);
    const std::uint32_t subscription = testing::create_subscription(client, 100.0);
    (void)testing::create_event_item(client, subscription, ns0_node_id(ns0::Server), 0,
                                     testing::alarm_fields);
    AlarmCost cost;
    double start = testing::cpu_us(server);
    EXPECT_EQ(testing::condition_refresh(client, subscription), UA_STATUSCODE_GOOD);
    const auto refreshed = testing::receive_alarm_events(client, testing::ends_a_refresh);
    cost.refreshed_event_us =
        (testing::cpu_us(server) - start) / static_cast<double>(refreshed.size());

    std::vector<AlarmEvent> raised;
    std::copy_if(refreshed.begin(), refreshed.end(), std::back_inserter(raised),
                 [](const AlarmEvent& event) { return event.type == ns0::OffNormalAlarmType; });
    EXPECT_EQ(raised.size(), alarms);
    constexpr std::size_t per_call = 1'000;
    start = testing::cpu_us(server);
    for (std::size_t first = 0; first < raised.size(); first += per_call) {
        const auto results = testing::acknowledge(
            client, std::span(raised).subspan(first, std::min(per_call, raised.size() - first)));
        EXPECT_EQ(std::count(results.begin(), results.end(), UA_STATUSCODE_GOOD),
                  static_cast<std::ptrdiff_t>(std::min(per_call, raised.size() - first)));
    }
    cost.acknowledge_us = (testing::cpu_us(server) - start) / static_cast<double>(raised.size());
    return cost;
}

TEST(AlarmCostTest, AnAcknowledgeAndARefreshedEventCostAboutWhatTheyCostOnAServerOfFewAlarms) {
    if (dvk_common::testing::kSanitized) {
        GTEST_SKIP() << "a sanitizer's costs are no measure of the library's";
    }
    const AlarmCost small = alarm_cost(few_alarms);
    const AlarmCost large = alarm_cost(many_alarms);
    EXPECT_LT(large.acknowledge_us, alarm_cost_bound * small.acknowledge_us)
        << "finding the alarm of the EventId and its source: " << small.acknowledge_us
        << " µs an Acknowledge with " << few_alarms << " alarms, " << large.acknowledge_us
        << " µs with " << many_alarms;
    EXPECT_LT(large.refreshed_event_us, alarm_cost_bound * small.refreshed_event_us)
        << "finding the ConditionId of each event: " << small.refreshed_event_us
        << " µs an event with " << few_alarms << " alarms, " << large.refreshed_event_us
        << " µs with " << many_alarms;
}

}  // namespace
}  // namespace opcua_binding
