// What a subscription hands a client of the library that sends its Publish
// requests itself: every event of a burst and of a ConditionRefresh, an
// overflow event that tells what the client selected where a queue is too
// small, and the messages a Republish still finds.

#include <gtest/gtest.h>
#include <open62541/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/alarm_client.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding {
namespace {

using testing::Owned;
using testing::RawClient;
using testing::start_server;
using testing::TestServer;

// The fields of the BaseEventType each event item selects, in this order.
constexpr std::array<std::string_view, 7> selected_fields = {
    "EventType", "Message", "EventId", "SourceNode", "SourceName", "Time", "Severity"};
constexpr std::size_t event_type_field = 0;
constexpr std::size_t message_field = 1;

// How long a client waits for the events it expects before the test fails.
constexpr auto delivery_limit = std::chrono::seconds(20);

NodeId named_node(std::string_view text) {
    return *node_id_string(1, text);
}

// One event as the test reads it: its type (a number of namespace 0), its
// message, and how many of the selected fields came empty.
struct DeliveredEvent {
    std::uint32_t type = 0;
    std::string message;
    std::size_t fields = 0;
    std::size_t empty_fields = 0;
};

DeliveredEvent decode(const UA_EventFieldList& list) {
    DeliveredEvent event;
    event.fields = list.eventFieldsSize;
    for (std::size_t i = 0; i < list.eventFieldsSize; ++i) {
        const UA_Variant& field = list.eventFields[i];
        if (UA_Variant_isEmpty(&field)) {
            ++event.empty_fields;
        } else if (i == event_type_field &&
                   UA_Variant_hasScalarType(&field, &UA_TYPES[UA_TYPES_NODEID])) {
            event.type = static_cast<const UA_NodeId*>(field.data)->identifier.numeric;
        } else if (i == message_field) {
            event.message = testing::localized_text_of(field);
        }
    }
    return event;
}

// The events of the session's messages, each message acknowledged by the
// next Publish, until `done` holds of them all or the delivery limit passes.
std::vector<DeliveredEvent> receive_until(
    RawClient& client, const std::function<bool(const std::vector<DeliveredEvent>&)>& done) {
    std::vector<DeliveredEvent> received;
    static_cast<void>(testing::publish_until(
        client, [&] { return done(received); },
        [&](std::uint32_t /*subscription*/, const UA_EventFieldList& fields) {
            received.push_back(decode(fields));
        },
        delivery_limit));
    return received;
}

enum class Monitored { Events, Values };

// Makes an item of the kind in the subscription, the events of `node` or the
// server's time, asking the queue size; the size the server revised it to.
std::uint32_t create_item(RawClient& client, std::uint32_t subscription, Monitored kind,
                          const NodeId& node, std::uint32_t queue_size) {
    if (kind == Monitored::Events) {
        return testing::create_event_item(client, subscription, node, queue_size, selected_fields);
    }
    Owned<UA_CreateMonitoredItemsRequest> request(UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.itemsToCreate = UA_MonitoredItemCreateRequest_new();
    request.value.itemsToCreateSize = 1;
    UA_MonitoredItemCreateRequest& item = request.value.itemsToCreate[0];
    item.itemToMonitor.nodeId = UA_NODEID_NUMERIC(0, ns0::Server_ServerStatus_CurrentTime);
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_VALUE;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.samplingInterval = server_limits.fastest_sampling_ms;
    item.requestedParameters.queueSize = queue_size;
    item.requestedParameters.discardOldest = true;
    Owned<UA_CreateMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
    testing::call(client, request, response);
    EXPECT_EQ(response.value.resultsSize, 1U);
    if (response.value.resultsSize != 1) {
        return 0;
    }
    EXPECT_EQ(response.value.results[0].statusCode, UA_STATUSCODE_GOOD)
        << UA_StatusCode_name(response.value.results[0].statusCode);
    return response.value.results[0].revisedQueueSize;
}

std::string alarm_message(std::size_t index) {
    return "alarm " + std::to_string(index);
}

// A server without encryption, as the raw client speaks it.
class NotificationDeliveryTest : public ::testing::Test {
  protected:
    // `count` conditions of the source `source`, each with the message that
    // names its index, none active yet.
    std::vector<NodeId> add_conditions(std::string_view source, std::size_t count) {
        ServerLock server = open_.server.lock();
        const NodeId device = named_node(source);
        EXPECT_TRUE(add_object_node(server, device, ns0_node_id(ns0::ObjectsFolder),
                                    std::string(source), std::string(source), ""));
        std::vector<NodeId> conditions;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = std::string(source) + ".Alarm" + std::to_string(i);
            auto created =
                create_condition(server, named_node(name), device,
                                 ns0_node_id(ns0::OffNormalAlarmType), *qualified_name(1, name));
            EXPECT_TRUE(created);
            if (!created) {
                break;
            }
            EXPECT_TRUE(set_condition_message(server, *created, alarm_message(i)));
            conditions.push_back(std::move(*created));
        }
        return conditions;
    }

    // Raises every condition at once: the server announces each before any
    // Publish can take one.
    void raise_all(const std::vector<NodeId>& conditions) {
        ServerLock server = open_.server.lock();
        for (const NodeId& condition : conditions) {
            EXPECT_TRUE(set_condition_active(server, condition));
        }
    }

    void announce(const NodeId& condition) {
        ServerLock server = open_.server.lock();
        EXPECT_TRUE(trigger_condition_event(server, condition));
    }

    TestServer open_ = start_server({.policies = {}, .modes = {}});
};

TEST_F(NotificationDeliveryTest, AnEventItemGetsAQueueForAWholeSiteAndADataItemKeepsItsBound) {
    struct Row {
        std::string_view item;
        Monitored kind;
        std::uint32_t asked;
        std::uint32_t revised;
    };
    const Row rows[] = {
        {"an event item asking 0 gets the largest", Monitored::Events, 0,
         server_limits.event_queue_size},
        {"an event item asking more gets the largest", Monitored::Events, 1'000'000,
         server_limits.event_queue_size},
        {"an event item gets what it asks below the largest", Monitored::Events, 1'000, 1'000},
        {"a data item asking 0 gets one value", Monitored::Values, 0, 1},
        {"a data item asking more gets the data bound", Monitored::Values, 1'000,
         server_limits.queue_size},
    };
    EXPECT_GE(server_limits.event_queue_size, 20'000U);
    RawClient client(open_.port);
    const std::uint32_t subscription = testing::create_subscription(client);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.item));
        EXPECT_EQ(create_item(client, subscription, row.kind, ns0_node_id(ns0::Server), row.asked),
                  row.revised);
    }
}

TEST_F(NotificationDeliveryTest, AStormAndARefreshOfEveryAlarmReachTheClientWholeAndInOrder) {
    constexpr std::size_t alarms = 2'000;
    struct Row {
        std::string_view publishing;
        double publishing_ms;
    };
    const Row rows[] = {
        {"publishing at 100 ms", 100.0},
        {"publishing at 1 s", 1'000.0},
    };
    const std::vector<NodeId> conditions = add_conditions("Site", alarms);
    ASSERT_EQ(conditions.size(), alarms);
    std::set<std::string> all_messages;
    for (std::size_t i = 0; i < alarms; ++i) {
        all_messages.insert(alarm_message(i));
    }
    bool raised = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.publishing));
        RawClient client(open_.port);
        const std::uint32_t subscription = testing::create_subscription(client, row.publishing_ms);
        EXPECT_GE(create_item(client, subscription, Monitored::Events, named_node("Site"), 0),
                  alarms);

        if (!raised) {
            raised = true;
            raise_all(conditions);
            const auto storm = receive_until(client, [&](const std::vector<DeliveredEvent>& got) {
                return got.size() >= alarms;
            });
            std::size_t in_order = 0;
            while (in_order < storm.size() && storm[in_order].message == alarm_message(in_order)) {
                ++in_order;
            }
            EXPECT_EQ(storm.size(), alarms) << "events of the storm received";
            EXPECT_EQ(in_order, alarms) << "events of the storm received in the order raised";
        }

        EXPECT_EQ(testing::condition_refresh(client, subscription), UA_STATUSCODE_GOOD);
        const auto refresh = receive_until(client, [](const std::vector<DeliveredEvent>& got) {
            return !got.empty() && got.back().type == ns0::RefreshEndEventType;
        });
        ASSERT_FALSE(refresh.empty());
        EXPECT_EQ(refresh.size(), alarms + 2) << "events from RefreshStart to RefreshEnd";
        EXPECT_EQ(refresh.front().type, ns0::RefreshStartEventType);
        EXPECT_EQ(refresh.back().type, ns0::RefreshEndEventType);
        // The library refreshes the conditions in an order of its own.
        std::set<std::string> refreshed;
        for (std::size_t i = 1; i + 1 < refresh.size(); ++i) {
            refreshed.insert(refresh[i].message);
        }
        EXPECT_EQ(refreshed, all_messages) << "the alarms refreshed";
    }
}

// A refresh brings the alarms a client lists, those raised or acknowledged,
// and none of a sensor that was never raised or has cleared: an alarm is
// retained from its raise until its clear.
TEST_F(NotificationDeliveryTest, ARefreshBringsTheRaisedAlarmsOnly) {
    const auto conditions = add_conditions("Plant", 5);
    {
        ServerLock server = open_.server.lock();
        // 0 never raised; 1 raised; 2 raised and cleared; 3 acknowledged;
        // 4 raised, acknowledged and raised again.
        for (std::size_t i = 1; i < conditions.size(); ++i) {
            EXPECT_TRUE(set_condition_active(server, conditions[i]));
        }
        EXPECT_TRUE(reset_condition(server, conditions[2]));
        EXPECT_TRUE(set_condition_acknowledged(server, conditions[3]));
        EXPECT_TRUE(set_condition_acknowledged(server, conditions[4]));
        EXPECT_TRUE(reset_condition(server, conditions[4]));
        EXPECT_TRUE(set_condition_active(server, conditions[4]));
        // The acknowledgements wrote the library's message: each its own again.
        for (const std::size_t i : {3, 4}) {
            EXPECT_TRUE(set_condition_message(server, conditions[i], alarm_message(i)));
        }
    }
    RawClient client(open_.port);
    const std::uint32_t subscription = testing::create_subscription(client, 100.0);
    create_item(client, subscription, Monitored::Events, named_node("Plant"), 0);
    ASSERT_EQ(testing::condition_refresh(client, subscription), UA_STATUSCODE_GOOD);
    const auto refresh = receive_until(client, [](const std::vector<DeliveredEvent>& got) {
        return !got.empty() && got.back().type == ns0::RefreshEndEventType;
    });
    ASSERT_GE(refresh.size(), 2U);
    EXPECT_EQ(refresh.front().type, ns0::RefreshStartEventType);
    EXPECT_EQ(refresh.back().type, ns0::RefreshEndEventType);
    std::set<std::string> refreshed;
    for (std::size_t i = 1; i + 1 < refresh.size(); ++i) {
        refreshed.insert(refresh[i].message);
    }
    EXPECT_EQ(refreshed,
              (std::set<std::string>{alarm_message(1), alarm_message(3), alarm_message(4)}));
    EXPECT_EQ(refresh.size(), 3U + 2U);
}

// The Call is answered once the refresh has begun; its events follow while
// the server goes on serving other requests, so that a refresh of a whole
// site holds no one up. Meanwhile the subscription has its refresh under
// way, and a data item in it is no reason to refuse one.
TEST_F(NotificationDeliveryTest, ARefreshBegunIsToldToTheNextCallAndEndsWholeForEveryEventItem) {
    constexpr std::size_t alarms = 2'000;
    constexpr std::size_t event_items = 4;
    raise_all(add_conditions("Site", alarms));
    RawClient client(open_.port);
    const std::uint32_t subscription = testing::create_subscription(client, 100.0);
    for (std::size_t i = 0; i < event_items; ++i) {
        EXPECT_GE(create_item(client, subscription, Monitored::Events, named_node("Site"), 0),
                  alarms + 2);
    }
    EXPECT_EQ(create_item(client, subscription, Monitored::Values, named_node("Site"), 1), 1U);

    const auto ends = [&](const std::vector<DeliveredEvent>& got) {
        return std::count_if(got.begin(), got.end(), [](const DeliveredEvent& event) {
                   return event.type == ns0::RefreshEndEventType;
               }) == static_cast<std::ptrdiff_t>(event_items);
    };
    for (const std::string_view round : {"first refresh", "refresh after the first ended"}) {
        SCOPED_TRACE(std::string(round));
        ASSERT_EQ(testing::condition_refresh(client, subscription), UA_STATUSCODE_GOOD);
        EXPECT_EQ(testing::condition_refresh(client, subscription),
                  UA_STATUSCODE_BADREFRESHINPROGRESS);
        const auto refresh = receive_until(client, ends);
        ASSERT_TRUE(ends(refresh));
        std::map<std::string, std::size_t> times;
        std::size_t starts = 0;
        for (const DeliveredEvent& event : refresh) {
            starts += event.type == ns0::RefreshStartEventType ? 1 : 0;
            if (event.type == ns0::OffNormalAlarmType) {
                ++times[event.message];
            }
        }
        EXPECT_EQ(starts, event_items);
        EXPECT_EQ(times.size(), alarms) << "alarms refreshed";
        EXPECT_EQ(std::count_if(times.begin(), times.end(),
                                [](const auto& alarm) { return alarm.second == event_items; }),
                  static_cast<std::ptrdiff_t>(alarms))
            << "alarms refreshed once for every event item";
        EXPECT_EQ(refresh.size(), event_items * (alarms + 2));
    }
}

// A refresh under way whose subscription is deleted ends with it, and one
// under way when the server stops ends with the server.
TEST_F(NotificationDeliveryTest, ARefreshOutlivedByItsSubscriptionEndsAndTheNextIsWhole) {
    constexpr std::size_t alarms = 1'000;
    raise_all(add_conditions("Site", alarms));
    RawClient client(open_.port);
    const std::uint32_t gone = testing::create_subscription(client, 100.0);
    (void)create_item(client, gone, Monitored::Events, named_node("Site"), 0);
    ASSERT_EQ(testing::condition_refresh(client, gone), UA_STATUSCODE_GOOD);
    testing::delete_subscription(client, gone);

    const std::uint32_t subscription = testing::create_subscription(client, 100.0);
    (void)create_item(client, subscription, Monitored::Events, named_node("Site"), 0);
    ASSERT_EQ(testing::condition_refresh(client, subscription), UA_STATUSCODE_GOOD);
    const auto refresh = receive_until(client, [](const std::vector<DeliveredEvent>& got) {
        return !got.empty() && got.back().type == ns0::RefreshEndEventType;
    });
    EXPECT_EQ(refresh.size(), alarms + 2);
    ASSERT_EQ(testing::condition_refresh(client, subscription), UA_STATUSCODE_GOOD);
}

TEST_F(NotificationDeliveryTest,
       EventsLostToAFullQueueAreToldByAnOverflowEventOfTheSelectedFields) {
    constexpr std::uint32_t queue = 5;
    constexpr std::size_t alarms = 20;
    const std::vector<NodeId> conditions = add_conditions("Device", alarms);
    RawClient client(open_.port);
    const std::uint32_t subscription = testing::create_subscription(client, 100.0);
    ASSERT_EQ(create_item(client, subscription, Monitored::Events, named_node("Device"), queue),
              queue);

    raise_all(conditions);
    const auto received = receive_until(
        client, [&](const std::vector<DeliveredEvent>& got) { return got.size() >= queue + 1; });
    ASSERT_EQ(received.size(), queue + 1);
    // The oldest events were dropped: the overflow event stands in their place,
    // before the newest, which are kept.
    const DeliveredEvent& overflow = received.front();
    EXPECT_EQ(overflow.type, ns0::EventQueueOverflowEventType);
    EXPECT_EQ(overflow.fields, selected_fields.size());
    EXPECT_EQ(overflow.empty_fields, 0U) << "selected fields without a value";
    for (std::uint32_t i = 0; i < queue; ++i) {
        EXPECT_EQ(received[i + 1].message, alarm_message(conditions.size() - queue + i));
    }
}

// A client whose Hello takes messages of 8 KB gets a burst of events that
// together pass that in answers of as many as fit; an event that alone
// passes it is refused with the answer it came in, and the message is not
// kept for a Republish the client could never take either.
TEST_F(NotificationDeliveryTest,
       AClientOfTheSmallestMessagesGetsWhatFitsAndNothingKeptThatDoesNot) {
    constexpr std::size_t clauses = 64;
    std::array<std::string_view, clauses> every_clause_message{};
    every_clause_message.fill("Message");
    struct Row {
        std::string_view case_name;
        // Each raised event's Message: 64 times about 100 bytes fit into
        // 8 KB, 64 times 200 do not.
        std::string text;
        UA_StatusCode answered;
    };
    const Row rows[] = {
        {"events that fit one at a time", std::string(90, 'a'), UA_STATUSCODE_GOOD},
        {"an event larger than a message", std::string(200, 'b'),
         UA_STATUSCODE_BADRESPONSETOOLARGE},
    };
    constexpr std::size_t burst = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.case_name));
        RawClient client(open_.port, smallest_chunk);
        const std::uint32_t subscription = testing::create_subscription(client, 100.0);
        static_cast<void>(testing::create_event_item(client, subscription, ns0_node_id(ns0::Server),
                                                     0, every_clause_message));
        testing::raise_events(open_.server, burst, row.text);
        std::size_t received = 0;
        std::optional<testing::PublishedAcknowledgement> acknowledge;
        const auto give_up = std::chrono::steady_clock::now() + delivery_limit;
        testing::Published answer;
        while (received < burst && std::chrono::steady_clock::now() < give_up) {
            answer = testing::publish(client, acknowledge);
            acknowledge.reset();
            if (answer.result != UA_STATUSCODE_GOOD) {
                break;
            }
            if (!answer.keep_alive) {
                acknowledge =
                    testing::PublishedAcknowledgement{answer.subscription, answer.sequence};
            }
            received += answer.events;
        }
        EXPECT_EQ(UA_StatusCode_name(answer.result), std::string(UA_StatusCode_name(row.answered)));
        if (row.answered == UA_STATUSCODE_GOOD) {
            EXPECT_EQ(received, burst);
            continue;
        }
        // What comes next still reaches the client, and nothing refused waits
        // for a Republish.
        testing::raise_events(open_.server, 1, "small");
        do {
            answer = testing::publish(client);
        } while (answer.result == UA_STATUSCODE_BADRESPONSETOOLARGE || answer.keep_alive);
        ASSERT_EQ(answer.result, UA_STATUSCODE_GOOD) << UA_StatusCode_name(answer.result);
        EXPECT_EQ(answer.events, 1U);
        EXPECT_EQ(answer.available, std::vector<std::uint32_t>{answer.sequence});
    }
}

TEST_F(NotificationDeliveryTest, RepublishFindsTheLastMessagesOfEverySubscription) {
    struct Row {
        std::string_view case_name;
        std::size_t subscriptions;
        std::uint32_t messages;
    };
    const std::uint32_t kept = server_limits.retransmission_queue;
    const Row rows[] = {
        {"two subscriptions, each within the window", 2, kept - 3},
        {"one subscription past the window keeps its newest", 1, kept + 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.case_name));
        RawClient client(open_.port);
        std::vector<std::uint32_t> subscriptions;
        std::vector<NodeId> conditions;
        for (std::size_t s = 0; s < row.subscriptions; ++s) {
            const std::string source =
                std::string("Republish") + std::to_string(row.messages) + "." + std::to_string(s);
            auto added = add_conditions(source, 1);
            ASSERT_EQ(added.size(), 1U);
            conditions.push_back(std::move(added[0]));
            subscriptions.push_back(testing::create_subscription(client, 100.0));
            ASSERT_GT(
                create_item(client, subscriptions.back(), Monitored::Events, named_node(source), 0),
                0U);
        }

        // Every message stays unacknowledged, the subscriptions' in turn.
        std::vector<std::vector<std::uint32_t>> sequences(row.subscriptions);
        for (std::uint32_t m = 0; m < row.messages; ++m) {
            for (std::size_t s = 0; s < row.subscriptions; ++s) {
                announce(conditions[s]);
                const auto give_up = std::chrono::steady_clock::now() + delivery_limit;
                std::optional<testing::Published> message;
                while (!message && std::chrono::steady_clock::now() < give_up) {
                    const testing::Published answer = testing::publish(
                        client, std::nullopt, [](std::uint32_t, const UA_EventFieldList&) {});
                    if (!answer.keep_alive) {
                        ASSERT_EQ(answer.subscription, subscriptions[s]);
                        message = answer;
                    }
                }
                ASSERT_TRUE(message) << "message " << m << " of subscription " << s;
                sequences[s].push_back(message->sequence);
            }
        }

        for (std::size_t s = 0; s < row.subscriptions; ++s) {
            for (std::uint32_t m = 0; m < row.messages; ++m) {
                Owned<UA_RepublishRequest> request(UA_TYPES[UA_TYPES_REPUBLISHREQUEST]);
                request.value.subscriptionId = subscriptions[s];
                request.value.retransmitSequenceNumber = sequences[s][m];
                Owned<UA_RepublishResponse> response(UA_TYPES[UA_TYPES_REPUBLISHRESPONSE]);
                const UA_StatusCode result =
                    client.send(&request.value, request.type, &response.value, response.type);
                const bool expected_kept = m + kept >= row.messages;
                EXPECT_EQ(result,
                          expected_kept ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADMESSAGENOTAVAILABLE)
                    << "message " << m + 1 << " of subscription " << s + 1 << ": "
                    << UA_StatusCode_name(result);
                if (result == UA_STATUSCODE_GOOD) {
                    EXPECT_EQ(response.value.notificationMessage.sequenceNumber, sequences[s][m]);
                }
            }
        }
    }
}

}  // namespace
}  // namespace opcua_binding
