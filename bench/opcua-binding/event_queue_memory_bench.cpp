// The heap one event takes while it waits in an event item's queue for its
// client's next Publish: a storm of alarms raised at once on a server whose
// client holds an event item on their source with the largest queue and sends
// no Publish, against the same storm on a server without that client (the
// conditions' own changes). Prints malloc's bytes in use per queued event for
// an item that selects one field (Message), one that selects the eight of
// the BaseEventType and one that selects the 25 of a rich alarm view, and
// what a full queue of the largest size takes.
//
//     bench_event_queue_memory [--alarms 10000]

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support/must.hpp"
#include "bench_support/process.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace {

using namespace opcua_binding;
using bench_support::must;

constexpr std::array<std::string_view, 1> message_only = {"Message"};
constexpr std::array<std::string_view, 8> base_event_fields = {
    "EventId", "EventType",   "SourceNode", "SourceName",
    "Time",    "ReceiveTime", "Message",    "Severity"};
// What a rich alarm view selects of each alarm.
constexpr std::array<std::string_view, 25> alarm_view_fields = {
    "EventId",      "EventType",      "SourceNode",   "SourceName",      "Time",
    "ReceiveTime",  "Message",        "Severity",     "ConditionId",     "ConditionName",
    "BranchId",     "Retain",         "EnabledState", "EnabledState.Id", "Quality",
    "LastSeverity", "Comment",        "ClientUserId", "AckedState",      "AckedState.Id",
    "ActiveState",  "ActiveState.Id", "InputNode",    "NormalState",     "SuppressedOrShelved"};

// The heap, in bytes, that raising `alarms` conditions at once adds to a
// fresh server, with an event item selecting the fields on their source or
// with none.
double storm_bytes(int alarms, std::optional<std::span<const std::string_view>> fields) {
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    const NodeId site = *node_id_string(1, "Site");
    std::vector<NodeId> conditions;
    {
        ServerLock server = open.server.lock();
        must(add_object_node(server, site, ns0_node_id(ns0::ObjectsFolder), "Site", "Site", ""));
        for (int i = 0; i < alarms; ++i) {
            const std::string name = "Site.Alarm" + std::to_string(i);
            conditions.push_back(must(create_condition(server, *node_id_string(1, name), site,
                                                       ns0_node_id(ns0::OffNormalAlarmType),
                                                       *qualified_name(1, name))));
            must(set_condition_message(server, conditions.back(), "sensor " + name + " is down"));
        }
    }
    std::optional<testing::RawClient> client;
    if (fields) {
        client.emplace(open.port);
        // Publishing as slowly as the server lets it: no Publish takes an
        // event while the heap is measured.
        const std::uint32_t subscription = testing::create_subscription(*client);
        if (testing::create_event_item(*client, subscription, site, 0, *fields) <
            static_cast<std::uint32_t>(alarms)) {
            throw std::runtime_error("the event item's queue is smaller than the storm");
        }
    }
    const double before = bench_support::heap_kb();
    {
        ServerLock server = open.server.lock();
        for (const NodeId& condition : conditions) {
            must(set_condition_active(server, condition));
        }
    }
    return (bench_support::heap_kb() - before) * 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    int alarms = 10'000;
    if (argc == 3 && std::strcmp(argv[1], "--alarms") == 0) {
        alarms = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--alarms N]\n", argv[0]);
        return 2;
    }
    if (alarms < 1) {
        std::fprintf(stderr, "the alarm count must be at least 1\n");
        return 2;
    }
    try {
        const double bare = storm_bytes(alarms, std::nullopt);
        const double one = storm_bytes(alarms, message_only);
        const double eight = storm_bytes(alarms, base_event_fields);
        const double per_one = (one - bare) / alarms;
        const double per_eight = (eight - bare) / alarms;
        const double view = storm_bytes(alarms, alarm_view_fields);
        const double per_view = (view - bare) / alarms;
        std::printf("storm of %d alarms, conditions alone: %.0f bytes per alarm\n", alarms,
                    bare / alarms);
        std::printf("queued event, 1 field selected:  %.0f bytes\n", per_one);
        std::printf("queued event, 8 fields selected: %.0f bytes\n", per_eight);
        std::printf("queued event, %zu fields of an alarm view selected: %.0f bytes\n",
                    alarm_view_fields.size(), per_view);
        std::printf("full queue of %u events, 8 fields: %.1f MB\n", server_limits.event_queue_size,
                    per_eight * server_limits.event_queue_size / 1e6);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
