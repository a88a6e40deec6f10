#pragma once

// An operator's alarm client on a test server, sending its requests itself
// through a raw client: a site of sensors with one alarm each, the events a
// subscription hands over, ConditionRefresh and Acknowledge. What the tests
// and the benchmarks measure an alarm client by.

#include <open62541/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/testing/item_churn.hpp"

namespace opcua_binding::testing {

// What an alarm list selects; the first three fields are the ones an
// AlarmEvent holds.
inline constexpr std::array<std::string_view, 10> alarm_fields = {
    "EventId", "EventType", "ConditionId", "SourceNode",     "SourceName",
    "Time",    "Message",   "Severity",    "ActiveState.Id", "AckedState.Id"};

// Adds `count` sensors ("Sensor<i>") under the Objects folder, each the
// source of one offnormal alarm ("Sensor<i>.Down"), and raises the alarms of
// the first `raised`; the alarms' ids.
[[nodiscard]] std::vector<NodeId> add_sensor_alarms(Server& running, std::size_t count,
                                                    std::size_t raised);
// The same with every alarm raised.
[[nodiscard]] std::vector<NodeId> add_raised_sensor_alarms(Server& running, std::size_t count);

// One event as an alarm item selects it.
struct AlarmEvent {
    std::vector<std::uint8_t> event_id;
    std::uint32_t type = 0;  // a number of namespace 0
    std::string condition;   // the text of the ConditionId, a string of namespace 1
};

// The events of the client's messages, each message acknowledged by the next
// Publish, until `done` holds of them all; throws when it does not within
// `limit`.
[[nodiscard]] std::vector<AlarmEvent> receive_alarm_events(
    RawClient& client, const std::function<bool(const std::vector<AlarmEvent>&)>& done,
    std::chrono::seconds limit = std::chrono::seconds(60));

// True once the last event is a RefreshEnd.
[[nodiscard]] bool ends_a_refresh(const std::vector<AlarmEvent>& events);

// Calls ConditionRefresh for the subscription; the method's result.
[[nodiscard]] UA_StatusCode condition_refresh(RawClient& client, std::uint32_t subscription);

// Acknowledges the alarm events in one Call; each method's result, in order.
[[nodiscard]] std::vector<UA_StatusCode> acknowledge(RawClient& client,
                                                     std::span<const AlarmEvent> events);

}  // namespace opcua_binding::testing
