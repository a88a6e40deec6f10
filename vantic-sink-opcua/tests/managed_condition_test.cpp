#include "vantic_sink_opcua/managed_condition.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dvk_tracing/capture.hpp"
#include "lib_access.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "vantic_sink_opcua/testing/sink_fixture.hpp"

namespace vantic_sink_opcua {
namespace {

namespace ua = opcua_binding;
namespace job = vantic_core_job;
using job::DataType;
using job::FieldValue;
using testing::ns1;
using ua::testing::ReceivedEvent;

// A sensor's sink on "Device" with a client subscribed to its events.
class ManagedConditionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink_ = create();
        ASSERT_TRUE(sink_);
        ASSERT_EQ(client_.connect(server_config_.port), UA_STATUSCODE_GOOD);
        // Condition events reach the Server object through its HasEventSource reference.
        describe(*sink_, {{1, "name", DataType::String}});
        ASSERT_TRUE(client_.subscribe_events(ua::ns0_node_id(2253)));  // the Server object
    }

    std::shared_ptr<job::Consumer> create() {
        Config config = testing::sink_config(server_config_, "ns=1;s=Device");
        testing::add_sensor_alarm(config);
        return world_.create(config, testing::component(42, "sink"));
    }
    void describe(const job::Consumer& sink, const std::vector<testing::TestField>& fields) {
        auto sent = world_.runtime.block_on(
            sink.send_data_description(testing::description_of(source_, fields)));
        EXPECT_TRUE(sent);
    }
    void describe_alarm_fields(const job::Consumer& sink) {
        describe(sink, {{1000001, "status_display", DataType::String},
                        {1000003, "message", DataType::String}});
    }
    static std::shared_ptr<const job::DataPoint> alarm_point(const std::string& status,
                                                             const std::string& message) {
        return testing::data_point_of(
            testing::component(42, "source"),
            {{1000001, FieldValue::string(status)}, {1000003, FieldValue::string(message)}});
    }
    // The events one data point makes, each with a Time within its handling.
    std::vector<ReceivedEvent> events_of(const job::Consumer& sink, const std::string& status,
                                         const std::string& message, std::size_t expected) {
        return events_of(
            [&] {
                EXPECT_TRUE(
                    world_.runtime.block_on(sink.send_data_point(alarm_point(status, message))));
            },
            expected);
    }
    std::vector<ReceivedEvent> events_of(const std::function<void()>& deliver,
                                         std::size_t expected) {
        const UA_DateTime before = UA_DateTime_now();
        deliver();
        const UA_DateTime after = UA_DateTime_now();
        std::vector<ReceivedEvent> events;
        for (std::size_t i = 0; i < expected; ++i) {
            auto event = client_.next_event();
            if (!event) {
                ADD_FAILURE() << "event " << i << " of " << expected << " missing";
                break;
            }
            EXPECT_GE(event->time, before);
            EXPECT_LE(event->time, after);
            events.push_back(std::move(*event));
        }
        EXPECT_FALSE(client_.next_event(std::chrono::milliseconds(200))) << "no further event";
        return events;
    }

    dvk_tracing::ScopedCapture capture_;
    testing::OwnStore store_;
    ServerConfig server_config_ = testing::test_server_config(store_, ua::testing::free_port());
    testing::SinkWorld world_;
    SharedServer server_ = world_.server(server_config_);
    job::FqComponentId source_ = testing::component(42, "source");
    ua::testing::TestClient client_;
    std::shared_ptr<job::Consumer> sink_;
};

// A sensor's sink handled on the test's thread, on a time the test moves, with
// its condition raised; the events so far are taken.
class AcknowledgementOnItsWayTest : public ManagedConditionTest {
  protected:
    void SetUp() override {
        ManagedConditionTest::SetUp();
        Config config = testing::sink_config(server_config_, "ns=1;s=Pump");
        config.display_name = "Pump 3";
        testing::add_sensor_alarm(config);
        sink_on_test_thread_ = std::make_unique<OpcUaSink>(
            testing::component(44, "sink"), config, server_, world_.pool, [this] { return now_; });
        on_receive_description(
            *sink_on_test_thread_,
            testing::description_of(source_, {{1000001, "status_display", DataType::String},
                                              {1000003, "message", DataType::String}}));
        ASSERT_TRUE(client_.next_event()) << "created";
        ASSERT_EQ(events(1, "DOWN").size(), 1U) << "raised";
    }

    // A reading of the sensor; the next one comes `interval` later.
    void deliver(const std::string& status,
                 std::chrono::seconds interval = std::chrono::seconds(1)) {
        on_receive_data_point(*sink_on_test_thread_, *alarm_point(status, "Pump down"));
        now_ += interval;
    }
    // The reading's events.
    std::vector<ReceivedEvent> events(std::size_t expected, const std::string& status,
                                      std::chrono::seconds interval = std::chrono::seconds(1)) {
        return events_of([&] { deliver(status, interval); }, expected);
    }
    // What a client's Acknowledge does: the comment, then the acknowledged state.
    void acknowledge_as_a_client(std::string_view comment) {
        {
            ua::ServerLock lock = server_->lock();
            ASSERT_TRUE(ua::set_condition_field(
                lock, condition_, "Comment",
                ua::variant_from_localized_text(*ua::localized_text_new(comment))));
            ASSERT_TRUE(ua::set_condition_acknowledged(lock, condition_));
        }
        auto event = client_.next_event();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->acked_state, "Acknowledged");
    }
    // An event with the condition's fields now: the next one, unless the
    // readings before it made events.
    std::optional<ReceivedEvent> current_fields() {
        {
            ua::ServerLock lock = server_->lock();
            EXPECT_TRUE(ua::trigger_condition_event(lock, condition_));
        }
        return client_.next_event();
    }

    const ua::NodeId condition_ = ns1("Pump.SensorDown");
    TimePoint now_{};
    std::unique_ptr<OpcUaSink> sink_on_test_thread_;
};

struct Seen {
    std::string active;
    std::string acked;
    std::string message;
    std::optional<bool> retain;  // none: not looked at
};

void expect_events(const std::vector<ReceivedEvent>& events, const std::vector<Seen>& expected) {
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].active_state, expected[i].active);
        EXPECT_EQ(events[i].acked_state, expected[i].acked);
        EXPECT_EQ(events[i].message, expected[i].message);
        if (expected[i].retain) {
            EXPECT_EQ(events[i].retain, expected[i].retain);
        }
    }
}

// The alarm is retained from its raise until its clear, and each event says
// so: an alarm list keeps the sensor while it is in alarm and drops it with
// the clear. A new condition is enabled and not retained; the library
// announces its severity only for a retained one.
TEST_F(ManagedConditionTest, CreateRaiseAcknowledgeRaiseAgainAndClearReportTheirEvents) {
    describe_alarm_fields(*sink_);
    auto created = client_.next_event();
    ASSERT_TRUE(created) << "creation event";
    EXPECT_EQ(created->active_state, "Inactive");
    EXPECT_EQ(created->acked_state, "Unacknowledged");
    EXPECT_EQ(created->message, "The alarm was enabled");
    EXPECT_EQ(created->retain, false);
    EXPECT_FALSE(client_.next_event(std::chrono::milliseconds(200))) << "no further event";
    expect_events(events_of(*sink_, "DOWN", "Sensor down", 1),
                  {{"Active", "Unacknowledged", "Sensor down", true}});
    expect_events(events_of(*sink_, "DOWN", "Sensor down", 0), {});
    expect_events(events_of(*sink_, "DOWN_ACKNOWLEDGED", "Acked", 2),
                  {{"Active", "Acknowledged", "The alarm was acknowledged", true},
                   {"Active", "Acknowledged", "Acked", true}});
    expect_events(events_of(*sink_, "DOWN", "Down again", 1),
                  {{"Active", "Unacknowledged", "Down again", true}});
    auto cleared = events_of(*sink_, "UP", "Sensor up", 1);
    expect_events(cleared, {{"Inactive", "Unacknowledged", "Sensor up", false}});
    if (!cleared.empty()) {
        EXPECT_EQ(cleared[0].comment, "");
    }
    expect_events(events_of(*sink_, "UP", "Sensor up", 0), {});
    // Acknowledged by Mevra while it was idle: raised and acknowledged at
    // once, retained until the next clear.
    expect_events(events_of(*sink_, "DOWN_ACKNOWLEDGED", "Acked", 3),
                  {{"Active", "Unacknowledged", "Sensor up", true},
                   {"Active", "Acknowledged", "The alarm was acknowledged", true},
                   {"Active", "Acknowledged", "Acked", true}});
    expect_events(events_of(*sink_, "UP", "Sensor up", 1),
                  {{"Inactive", "Unacknowledged", "Sensor up", false}});
    world_.stop(*sink_);
}

TEST_F(ManagedConditionTest, AnAlarmAcknowledgedAfterItClearedComesBackUnacknowledged) {
    describe_alarm_fields(*sink_);
    ASSERT_TRUE(client_.next_event()) << "creation event";
    expect_events(events_of(*sink_, "DOWN", "Sensor down", 1),
                  {{"Active", "Unacknowledged", "Sensor down"}});
    expect_events(events_of(*sink_, "UP", "Sensor up", 1),
                  {{"Inactive", "Unacknowledged", "Sensor up"}});
    {
        // The operator acknowledges the cleared alarm.
        ua::ServerLock lock = server_->lock();
        ASSERT_TRUE(ua::set_condition_acknowledged(lock, ns1("Device.SensorDown")));
    }
    while (client_.next_event(std::chrono::milliseconds(300))) {
    }
    auto raised = events_of(*sink_, "DOWN", "Down again", 1);
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back().active_state, "Active");
    EXPECT_EQ(raised.back().acked_state, "Unacknowledged");
    world_.stop(*sink_);
}

TEST_F(ManagedConditionTest, AReplacedSinkTakesTheConditionOverAndRaisesIt) {
    describe_alarm_fields(*sink_);
    ASSERT_TRUE(client_.next_event()) << "creation event";
    world_.stop(*sink_);

    auto replaced = create();
    ASSERT_TRUE(replaced);
    describe_alarm_fields(*replaced);
    EXPECT_EQ(capture_->count("Failed to create the alarm condition"), 0U);
    expect_events(events_of(*replaced, "DOWN", "Sensor down", 1),
                  {{"Active", "Unacknowledged", "Sensor down"}});
    world_.stop(*replaced);
}

TEST_F(ManagedConditionTest, AConditionDisabledAndEnabledAgainCanBeRaised) {
    describe_alarm_fields(*sink_);
    ASSERT_TRUE(client_.next_event()) << "creation event";
    const auto condition = ns1("Device.SensorDown");
    {
        ua::ServerLock lock = server_->lock();
        ASSERT_TRUE(ua::set_condition_two_state_id(lock, condition, "EnabledState", false));
        ASSERT_TRUE(ua::set_condition_two_state_id(lock, condition, "EnabledState", true));
    }
    while (client_.next_event(std::chrono::milliseconds(300))) {
    }
    auto raised = events_of(*sink_, "DOWN", "Sensor down", 1);
    expect_events(raised, {{"Active", "Unacknowledged", "Sensor down"}});
    world_.stop(*sink_);
}

TEST_F(ManagedConditionTest, AFailedCreationIsLoggedWithItsError) {
    // A main node without a text form of its identifier cannot name its condition.
    auto server = world_.server(server_config_);
    Config config = testing::sink_config(server_config_, "ns=1;s=Other");
    testing::add_sensor_alarm(config);
    OpcUaSink sink(testing::component(43, "sink"), config, server, world_.pool);
    UA_NodeId guid = UA_NODEID_GUID(1, UA_Guid_random());
    sink.config.node = ua::detail::copy_into<ua::NodeId>(guid, UA_TYPES[UA_TYPES_NODEID]);
    ASSERT_TRUE(handle_data_description_msg(
        sink, *testing::description_of(source_, {{1000001, "status_display", DataType::String},
                                                 {1000003, "message", DataType::String}})));
    const auto warnings = capture_->find("Failed to create the alarm condition");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].fields.at("error").find("Node Id does not have a string representation"),
              std::string::npos);
    EXPECT_FALSE(sink.managed_condition);
    world_.stop(*sink_);
}

// A condition that cannot be updated (here disabled by a client) is told
// once, until an update succeeds.
TEST_F(ManagedConditionTest, AFailedCheckIsToldOncePerEpisode) {
    describe_alarm_fields(*sink_);
    ASSERT_TRUE(client_.next_event()) << "creation event";
    const auto condition = ns1("Device.SensorDown");
    const auto enable = [&](bool enabled) {
        ua::ServerLock lock = server_->lock();
        ASSERT_TRUE(ua::set_condition_two_state_id(lock, condition, "EnabledState", enabled));
    };
    const auto deliver = [&](const std::string& status) {
        EXPECT_TRUE(world_.runtime.block_on(sink_->send_data_point(alarm_point(status, "m"))));
    };
    struct Step {
        const char* name;
        std::optional<bool> enabled;  // set before the data points
        std::string status;
        std::size_t told;  // in all, after the step
    };
    const std::vector<Step> steps = {
        {"disabled: the acknowledgement's event is refused", false, "DOWN_ACKNOWLEDGED", 1},
        {"again", std::nullopt, "DOWN_ACKNOWLEDGED", 1},
        {"and again", std::nullopt, "DOWN_ACKNOWLEDGED", 1},
        {"enabled: the update succeeds", true, "DOWN_ACKNOWLEDGED", 1},
        {"disabled again: the clear's event is refused", false, "UP", 2},
        {"and again", std::nullopt, "UP", 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.enabled) {
            enable(*step.enabled);
        }
        deliver(step.status);
        const auto told = capture_->find("Failed to check condition");
        EXPECT_EQ(told.size(), step.told);
        for (const auto& event : told) {
            EXPECT_EQ(event.fields.at("error"), "Failure in OPC UA server");
        }
    }
    world_.stop(*sink_);
}

// The poll order made certain: the operator acknowledges the raised alarm,
// two readings still show DOWN within the grace, then the acknowledgement
// arrives. The alarm keeps the operator's acknowledgement and comment, and
// no event comes in between.
TEST_F(AcknowledgementOnItsWayTest, ReadingsWithinTheGraceKeepTheClientsAcknowledgement) {
    acknowledge_as_a_client("on its way");
    // The first reading that finds it, two within the grace, then the acknowledgement.
    for (const char* status : {"DOWN", "DOWN", "DOWN", "DOWN_ACKNOWLEDGED", "DOWN_ACKNOWLEDGED"}) {
        deliver(status);
    }
    const auto fields = current_fields();
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->active_state, "Active");
    EXPECT_EQ(fields->acked_state, "Acknowledged");
    EXPECT_EQ(fields->comment, "on its way");
    EXPECT_EQ(capture_->count(
                  "The acknowledgement was not confirmed by the monitoring server, raising the "
                  "alarm again"),
              0U);
}

// An acknowledgement that never arrives is undone once the grace has passed:
// 15 s from the acknowledgement's moment, as the acknowledgement sink counts
// its time on its way, or two update intervals when they are longer.
TEST_F(AcknowledgementOnItsWayTest, AnAcknowledgementNotConfirmedWithinTheGraceIsUndone) {
    struct Case {
        const char* name;
        std::chrono::seconds interval;
        int raised_at;  // the data point after the first that found the acknowledgement
        std::chrono::seconds made_before{0};  // the first reading that found it
    };
    const std::vector<Case> cases = {
        {"15 s of one-second readings", std::chrono::seconds(1), 15},
        {"made 10 s before a reading found it", std::chrono::seconds(1), 5,
         std::chrono::seconds(10)},
        {"two intervals of 30 s", std::chrono::seconds(30), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        acknowledge_as_a_client("never taken");
        if (c.made_before.count() > 0) {
            ua::ServerLock lock = server_->lock();
            const auto ticks =
                std::chrono::duration_cast<std::chrono::nanoseconds>(c.made_before).count() / 100;
            ASSERT_TRUE(ua::set_condition_field(
                lock, condition_, "Time",
                ua::variant_from_date_time(ua::DateTime{ua::date_time_now().ticks - ticks})));
        }
        // The first reading that finds it, and those within the grace.
        for (int point = 0; point < c.raised_at; ++point) {
            deliver("DOWN", c.interval);
        }
        const auto kept = current_fields();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->acked_state, "Acknowledged") << "kept within the grace";
        EXPECT_EQ(kept->comment, "never taken");

        const auto raised = events(1, "DOWN", c.interval);
        ASSERT_EQ(raised.size(), 1U);
        EXPECT_EQ(raised[0].active_state, "Active");
        EXPECT_EQ(raised[0].acked_state, "Unacknowledged");
        EXPECT_EQ(raised[0].comment, "");
        EXPECT_EQ(raised[0].message, "Pump down");
        const auto told = capture_->find(
            "The acknowledgement was not confirmed by the monitoring server, raising the alarm "
            "again");
        ASSERT_EQ(told.size(), 1U);
        EXPECT_EQ(told[0].level, dvk_tracing::Level::Info);
        EXPECT_EQ(told[0].fields.at("name"), "Pump 3");
        EXPECT_EQ(told[0].fields.at("condition_id"), "ns=1;s=Pump.SensorDown");
        EXPECT_TRUE(events(0, "DOWN", c.interval).empty()) << "raised once";
    }
}

}  // namespace
}  // namespace vantic_sink_opcua
