#include "opcua_binding/alarm_condition.hpp"

#include <gtest/gtest.h>
#include <open62541/server.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/testing/alarm_client.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace opcua_binding {
namespace {

using testing::ReceivedEvent;
using testing::start_server;
using testing::TestClient;

NodeId ns1_id(std::string_view text) {
    return *node_id_string(1, text);
}

// A server with the object "Device" and its condition "Device.SensorDown".
class AlarmConditionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerLock server = started_.server.lock();
        ASSERT_TRUE(add_object_node(server, device_, ns0_node_id(ns0::ObjectsFolder), "Device",
                                    "Device", ""));
        auto created = create_condition(server, ns1_id("Device.SensorDown"), device_,
                                        ns0_node_id(ns0::OffNormalAlarmType),
                                        *qualified_name(1, "SensorDown"));
        ASSERT_TRUE(created) << dvk_common::error_chain_text(created.error());
        condition_ = std::move(*created);
    }

    // The value of a field of the condition ("Retain", or "EnabledState/Id").
    UA_Variant field(ServerLock& server, std::initializer_list<std::string_view> path) {
        NodeId node = condition_;
        for (const std::string_view step : path) {
            node = *find_child_by_browse_name(server, node, *qualified_name_ns0(step));
        }
        UA_Variant value;
        UA_Variant_init(&value);
        EXPECT_EQ(UA_Server_readValue(detail::lib(server), detail::raw(node), &value),
                  UA_STATUSCODE_GOOD);
        return value;
    }

    // The Boolean value of a field of the condition; none when it is no Boolean.
    std::optional<bool> flag(ServerLock& server, std::initializer_list<std::string_view> path) {
        UA_Variant value = field(server, path);
        auto state = variant_to_bool(detail::adopt<Variant>(value));
        if (!state) {
            return std::nullopt;
        }
        return *state;
    }

    // Runs the step under the lock and gives the event it announces, whose
    // Time must lie within the step.
    ReceivedEvent announced(
        TestClient& client,
        const std::function<dvk_common::Result<void, Error>(ServerLock&)>& step) {
        const UA_DateTime before = UA_DateTime_now();
        {
            ServerLock server = started_.server.lock();
            const auto done = step(server);
            EXPECT_TRUE(done) << dvk_common::error_chain_text(done.error());
        }
        const UA_DateTime after = UA_DateTime_now();
        auto event = client.next_event();
        EXPECT_TRUE(event);
        if (!event) {
            return {};
        }
        EXPECT_GE(event->time, before);
        EXPECT_LE(event->time, after);
        return *event;
    }

    testing::TestServer started_ = start_server({.policies = {}, .modes = {}});
    NodeId device_ = ns1_id("Device");
    NodeId condition_;
};

// A condition that was never raised is no alarm a client keeps in its list:
// it is enabled but not retained.
TEST_F(AlarmConditionTest, NewConditionIsEnabledNotRetainedAndItsSourceNotifies) {
    ServerLock server = started_.server.lock();
    UA_Byte notifier = 0;
    ASSERT_EQ(UA_Server_readEventNotifier(detail::lib(server), detail::raw(device_), &notifier),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(notifier, 1);
    EXPECT_EQ(flag(server, {"Retain"}), false);
    EXPECT_EQ(flag(server, {"EnabledState", "Id"}), true);
    EXPECT_EQ(condition_, ns1_id("Device.SensorDown"));
}

// Every field of the type is there for clients (the variables made for this
// condition, and the type's methods it refers to), each with its type, but
// the variables keep no modelling rule of their own and the types keep no
// reference back to them.
TEST_F(AlarmConditionTest, TheConditionHasEveryFieldOfItsTypeAndNoBackReferencesOnTypes) {
    using Path = std::initializer_list<std::string_view>;
    const std::initializer_list<Path> fields = {
        {"EventId"},
        {"EventType"},
        {"SourceNode"},
        {"SourceName"},
        {"Time"},
        {"ReceiveTime"},
        {"Message"},
        {"Severity"},
        {"ConditionClassId"},
        {"ConditionClassName"},
        {"ConditionName"},
        {"BranchId"},
        {"Retain"},
        {"EnabledState"},
        {"EnabledState", "Id"},
        {"Quality"},
        {"Quality", "SourceTimestamp"},
        {"LastSeverity"},
        {"LastSeverity", "SourceTimestamp"},
        {"Comment"},
        {"Comment", "SourceTimestamp"},
        {"ClientUserId"},
        {"AckedState"},
        {"AckedState", "Id"},
        {"ConfirmedState"},
        {"ConfirmedState", "Id"},
        {"ActiveState"},
        {"ActiveState", "Id"},
        {"InputNode"},
        {"SuppressedOrShelved"},
        {"NormalState"},
    };
    ServerLock server = started_.server.lock();
    // The node has exactly one type, and the type does not refer back to it.
    const auto typed_without_back_reference = [&](const NodeId& node) {
        const std::vector<NodeId> types =
            testing::referenced(server, node, UA_NS0ID_HASTYPEDEFINITION);
        ASSERT_EQ(types.size(), 1U);
        const std::vector<NodeId> instances =
            testing::referenced(server, types[0], UA_NS0ID_HASTYPEDEFINITION, false);
        EXPECT_EQ(std::count(instances.begin(), instances.end(), node), 0);
    };
    for (const Path& path : fields) {
        std::string name;
        for (const std::string_view step : path) {
            name.append("/").append(step);
        }
        SCOPED_TRACE(name);
        NodeId node = condition_;
        for (const std::string_view step : path) {
            auto child = find_child_by_browse_name(server, node, *qualified_name_ns0(step));
            ASSERT_TRUE(child);
            node = std::move(*child);
        }
        EXPECT_TRUE(testing::referenced(server, node, UA_NS0ID_HASMODELLINGRULE).empty());
        typed_without_back_reference(node);
    }
    for (const std::string_view method :
         {"Enable", "Disable", "AddComment", "Acknowledge", "Confirm"}) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(find_child_by_browse_name(server, condition_, *qualified_name_ns0(method)));
    }
    // The condition's own references: its type, its fields and the methods.
    {
        SCOPED_TRACE("the condition");
        typed_without_back_reference(condition_);
    }
    EXPECT_EQ(testing::referenced(server, condition_, UA_NS0ID_AGGREGATES).size(), 24U + 5U);
}

// Each state change is announced with the current time, and whether the
// alarm is retained: from its activation until its reset, so that a client
// keeps the alarm in its list exactly while it is raised or acknowledged.
TEST_F(AlarmConditionTest, EveryStateChangeIsAnnouncedWithTheCurrentTime) {
    TestClient client;
    ASSERT_EQ(client.connect(started_.port), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(client.subscribe_events(device_));

    const ReceivedEvent active = announced(client, [&](ServerLock& server) {
        return set_condition_message(server, condition_, "Sensor down").and_then([&] {
            return set_condition_active(server, condition_);
        });
    });
    EXPECT_EQ(active.active_state, "Active");
    EXPECT_EQ(active.acked_state, "Unacknowledged");
    EXPECT_EQ(active.message, "Sensor down");
    EXPECT_EQ(active.retain, true);

    // The library announces a change of severity of a retained alarm only.
    const ReceivedEvent severity = announced(client, [&](ServerLock& server) {
        return set_condition_severity(server, condition_, 500);
    });
    EXPECT_EQ(severity.severity, 500);
    EXPECT_EQ(severity.active_state, "Active");
    EXPECT_EQ(severity.retain, true);

    const ReceivedEvent acknowledged = announced(
        client, [&](ServerLock& server) { return set_condition_acknowledged(server, condition_); });
    EXPECT_EQ(acknowledged.active_state, "Active");
    EXPECT_EQ(acknowledged.acked_state, "Acknowledged");
    EXPECT_EQ(acknowledged.retain, true);

    const ReceivedEvent reset = announced(client, [&](ServerLock& server) {
        return reset_condition(server, condition_)
            .and_then([&] { return set_condition_message(server, condition_, "Sensor up"); })
            .and_then([&] { return trigger_condition_event(server, condition_); });
    });
    EXPECT_EQ(reset.active_state, "Inactive");
    EXPECT_EQ(reset.acked_state, "Unacknowledged");
    EXPECT_EQ(reset.message, "Sensor up");
    EXPECT_EQ(reset.comment, "");
    EXPECT_EQ(reset.retain, false);
    EXPECT_FALSE(client.next_event(std::chrono::milliseconds(300)));
}

// Retained from the raise until the clear, through an acknowledgement and a
// raise again; a condition disabled meanwhile is not retained, and neither
// raised while it is.
TEST_F(AlarmConditionTest, AConditionIsRetainedFromItsRaiseUntilItsClear) {
    struct Step {
        std::string_view name;
        std::function<dvk_common::Result<void, Error>(ServerLock&)> apply;
        bool active;
        bool retained;
    };
    const auto raise = [&](ServerLock& server) { return set_condition_active(server, condition_); };
    const auto reset = [&](ServerLock& server) { return reset_condition(server, condition_); };
    const auto enable = [&](bool enabled) {
        return [this, enabled](ServerLock& server) {
            return set_condition_two_state_id(server, condition_, "EnabledState", enabled);
        };
    };
    const std::vector<Step> steps = {
        {"raised", raise, true, true},
        {"acknowledged",
         [&](ServerLock& server) { return set_condition_acknowledged(server, condition_); }, true,
         true},
        {"raised again",
         [&](ServerLock& server) {
             return reset_condition(server, condition_).and_then([&] {
                 return set_condition_active(server, condition_);
             });
         },
         true, true},
        {"cleared", reset, false, false},
        {"cleared again", reset, false, false},
        {"disabled", enable(false), false, false},
        {"raised while disabled", raise, false, false},
        {"enabled", enable(true), false, false},
        {"raised once enabled", raise, true, true},
    };
    ServerLock server = started_.server.lock();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name));
        const auto done = step.apply(server);
        EXPECT_TRUE(done) << dvk_common::error_chain_text(done.error());
        EXPECT_EQ(flag(server, {"ActiveState", "Id"}), step.active);
        EXPECT_EQ(flag(server, {"Retain"}), step.retained);
    }
}

// A client's acknowledgement gives the condition its own moment as "Time",
// and the event that announces it carries that moment, not the
// activation's: whoever waits for the acknowledgement counts from it.
TEST_F(AlarmConditionTest, AClientsAcknowledgementCarriesItsOwnTime) {
    TestClient watching;
    ASSERT_EQ(watching.connect(started_.port), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(watching.subscribe_events(device_));
    static_cast<void>(announced(
        watching, [&](ServerLock& server) { return set_condition_active(server, condition_); }));
    testing::RawClient operator_client(started_.port);
    const std::uint32_t subscription = testing::create_subscription(operator_client, 100.0);
    static_cast<void>(testing::create_event_item(operator_client, subscription, device_, 0,
                                                 testing::alarm_fields));
    ASSERT_EQ(testing::condition_refresh(operator_client, subscription), UA_STATUSCODE_GOOD);
    const auto refreshed = testing::receive_alarm_events(operator_client, testing::ends_a_refresh);
    const auto alarm = std::find_if(refreshed.begin(), refreshed.end(), [](const auto& event) {
        return event.type == ns0::OffNormalAlarmType;
    });
    ASSERT_NE(alarm, refreshed.end());
    // Later than any time the activation could have set.
    const UA_DateTime before = UA_DateTime_now() + 1;
    EXPECT_EQ(testing::acknowledge(operator_client, std::span(&*alarm, 1)),
              std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD});
    const UA_DateTime after = UA_DateTime_now();
    const auto acknowledged = watching.next_event();
    ASSERT_TRUE(acknowledged);
    EXPECT_EQ(acknowledged->acked_state, "Acknowledged");
    EXPECT_GE(acknowledged->time, before);
    EXPECT_LE(acknowledged->time, after);
}

TEST_F(AlarmConditionTest, ResetClearsTheCommentWithTheBindingsLocale) {
    ServerLock server = started_.server.lock();
    ASSERT_TRUE(set_condition_message(server, condition_, "kept"));
    ASSERT_TRUE(reset_condition(server, condition_));
    UA_Variant comment = field(server, {"Comment"});
    ASSERT_TRUE(UA_Variant_hasScalarType(&comment, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]));
    const auto* text = static_cast<const UA_LocalizedText*>(comment.data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text->locale.data), text->locale.length),
              "en-US");
    EXPECT_EQ(text->text.data, nullptr);
    UA_Variant_clear(&comment);
    UA_Variant message = field(server, {"Message"});
    EXPECT_EQ(testing::localized_text_of(message), "kept");
    UA_Variant_clear(&message);
}

TEST_F(AlarmConditionTest, FailuresCarryTheirCause) {
    ServerLock server = started_.server.lock();
    ASSERT_TRUE(set_condition_message(server, condition_, "before"));
    auto nul = set_condition_message(server, condition_, std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), Error::Kind::ParsingString);
    UA_Variant message = field(server, {"Message"});
    EXPECT_EQ(testing::localized_text_of(message), "before");
    UA_Variant_clear(&message);

    auto no_source = trigger_condition_event(server, device_);
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().kind(), Error::Kind::BadOrUncertainSC);
    EXPECT_EQ(no_source.error().status(), StatusCode::Badnomatch);

    auto twice =
        create_condition(server, ns1_id("Device.SensorDown"), device_,
                         ns0_node_id(ns0::OffNormalAlarmType), *qualified_name(1, "SensorDown"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().status(), StatusCode::Badnodeidexists);
}

}  // namespace
}  // namespace opcua_binding
