/*
 * Checks what a sink does to the nodes of a real server when descriptions and data points reach
 * it, when either fails, and when it stops. A description creates nodes and maps field ids to
 * them, a data point then writes values through that map, and a stop marks the values uncertain.
 * Most tests send through a consumer on the world's runtime. Those about repeated faults and
 * retries build an OpcUaSink directly and call its handlers, one with a clock of its own. The
 * fixture's server reference lets the nodes be read after a stop, and the captured events show
 * what was told.
 */
#include "vantic_sink_opcua/sink.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dvk_tracing/capture.hpp"
#include "lib_access.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"
#include "vantic_sink_opcua/testing/sink_fixture.hpp"

namespace vantic_sink_opcua {
namespace {

namespace ua = opcua_binding;
namespace job = vantic_core_job;
using job::DataType;
using job::FieldValue;
using testing::ns1;
using testing::port_is_free;

// Standard OPC UA status codes: uncertain means the last value still stands but may be out of
// date, and the plain Bad code means there is no usable value.
constexpr std::uint32_t kUncertainLastUsableValue = 0x40900000;
constexpr std::uint32_t kBad = 0x80000000;
// Standard numeric ids of namespace 0: the Server object and the reference type by which it points
// to nodes that are sources of events.
constexpr std::uint32_t kServerObject = 2253;
constexpr std::uint32_t kHasEventSource = 36;

// server_ is requested from the same pool with server_config_, so a sink created with an equal
// configuration shares that server, and the tests can look directly into its nodes.
class SinkTest : public ::testing::Test {
  protected:
    dvk_tracing::ScopedCapture capture_;
    testing::OwnStore store_;
    ServerConfig server_config_ = testing::test_server_config(store_, ua::testing::free_port());
    testing::SinkWorld world_;
    // The application's own reference, which keeps the server for the whole test.
    SharedServer server_ = world_.server(server_config_);
    job::FqComponentId source_ = testing::component(42, "source");

    std::shared_ptr<job::Consumer> create(const Config& config) {
        return world_.create(config, testing::component(42, "sink"));
    }
    // Checks the delivery alone. A sink that fails to create its nodes still counts as having
    // received the description, so tests of failures look at the events or the nodes.
    void describe(const job::Consumer& sink, const std::vector<testing::TestField>& fields) {
        auto sent = world_.runtime.block_on(
            sink.send_data_description(testing::description_of(source_, fields)));
        EXPECT_TRUE(sent) << to_string(sent.error());
    }
    void send(const job::Consumer& sink,
              const std::vector<std::pair<std::int32_t, job::FieldResult>>& values) {
        auto sent =
            world_.runtime.block_on(sink.send_data_point(testing::data_point_of(source_, values)));
        EXPECT_TRUE(sent) << to_string(sent.error());
    }
    std::optional<testing::ReadValue> value_of(const ua::NodeId& node) {
        return testing::read_value(*server_, node);
    }

    // A folder that a sink's node goes under and that someone else can take
    // away, so that the sink's description fails for a cause outside it.
    const ua::NodeId plant_ = ns1("Plant");
    bool add_plant(const ua::NodeId& plant) {
        // The lock is held until the function returns. Library calls on the running server need
        // it, because the server works on the same nodes.
        ua::ServerLock lock = server_->lock();
        return static_cast<bool>(
            ua::add_object_node(lock, plant, default_parent_node(), "Plant", "Plant", ""));
    }
    bool add_plant() { return add_plant(plant_); }
    bool delete_plant(const ua::NodeId& plant) {
        // The last argument also removes the references that point to the node, so the parent
        // keeps no dangling entry and the folder can be added again later.
        ua::ServerLock lock = server_->lock();
        return UA_Server_deleteNode(ua::detail::lib(lock), ua::detail::raw(plant), true) ==
               UA_STATUSCODE_GOOD;
    }
    bool delete_plant() { return delete_plant(plant_); }
    // A sink of the node "Device" under the plant.
    std::shared_ptr<job::Consumer> create_under_plant() {
        if (!add_plant()) {
            return nullptr;
        }
        Config config = testing::sink_config(server_config_, "ns=1;s=Device");
        config.parent_node = plant_;
        return create(config);
    }
};

// The last field starts with the prefix of the channels subfolder: it goes there, loses the prefix
// and is named TrafficIn, with its field id 0 in the node id. The other fields stay under the main
// node with ids made from their names.
std::vector<testing::TestField> sensor_fields() {
    return {
        {1000000, "status", DataType::UnsignedInteger},
        {1000001, "status_display", DataType::String},
        {1000003, "message", DataType::String},
        {7, "CPU Load", DataType::Float},
        {0, "Channel Traffic In", DataType::Float},
    };
}

TEST_F(SinkTest, ASensorJobPublishesItsNodesValuesAndLeavesThemUncertainOnStop) {
    ASSERT_EQ(testing::add_namespace(*server_, "urn:test:objects"), 2);
    Config config = testing::sink_config(server_config_, "ns=2;i=5000");
    testing::add_channels_subfolder(config);
    testing::add_sensor_alarm(config);
    auto sink = create(config);
    ASSERT_TRUE(sink);
    describe(*sink, sensor_fields());

    const ua::NodeId main = ua::parse_node_id("ns=2;i=5000").value();
    struct Expected {
        ua::NodeId node;
        std::string browse_name;
        std::string display_name;
        std::string description;
    };
    const std::vector<Expected> nodes = {
        {main, "2:Device", "Device 7", "42/source"},
        {ns1("5000.Channels"), "1:Channels", "Channels", "Channels"},
        {ns1("5000.CpuLoad"), "1:CpuLoad", "Cpu Load", "Cpu Load"},
        {ns1("5000.0"), "1:TrafficIn", "Traffic In", "Traffic In"},
        {ns1("5000.StatusDisplay"), "1:StatusDisplay", "Status Display", "Status Display"},
        {ns1("5000.Status"), "1:Status", "Status", "Status"},
    };
    for (const Expected& expected : nodes) {
        SCOPED_TRACE(ua::to_string(expected.node));
        const auto texts = testing::node_texts(*server_, expected.node);
        ASSERT_TRUE(texts);
        EXPECT_EQ(texts->browse_name, expected.browse_name);
        EXPECT_EQ(texts->display_name, expected.display_name);
        EXPECT_EQ(texts->display_locale, "en-US");
        EXPECT_EQ(texts->description, expected.description);
    }
    EXPECT_TRUE(testing::node_texts(*server_, ua::parse_node_id("ns=2;s=5000.SensorDown").value()));
    // The value 1 is the bit by which a node lets clients subscribe to its events. The alarm needs
    // it on the main node.
    EXPECT_EQ(testing::event_notifier(*server_, main), 1);
    // Called in place so that the server lock is released before the checks and the next message.
    // The sink needs the same lock to write.
    const auto sources = [&] {
        ua::ServerLock lock = server_->lock();
        return ua::testing::referenced(lock, ua::ns0_node_id(kServerObject), kHasEventSource);
    }();
    EXPECT_NE(std::find(sources.begin(), sources.end(), main), sources.end());

    // The status field gets no value on purpose: its node shows below what a stop does to a
    // variable that was not written.
    send(*sink, {{7, FieldValue::float_value(12.5)},
                 {0, FieldValue::float_value(81.0)},
                 {1000001, FieldValue::string("UP")}});
    auto cpu = value_of(ns1("5000.CpuLoad"));
    ASSERT_TRUE(cpu);
    EXPECT_EQ(testing::double_of(*cpu), 12.5);
    EXPECT_EQ(cpu->status, UA_STATUSCODE_GOOD);

    world_.stop(*sink);
    for (const Expected& expected : nodes) {
        EXPECT_TRUE(testing::node_texts(*server_, expected.node)) << "still in place";
    }
    // A number is compared as a double. The empty optional stands for the text variable, which
    // must still hold "UP".
    const std::vector<std::pair<ua::NodeId, std::optional<double>>> values = {
        {ns1("5000.CpuLoad"), 12.5}, {ns1("5000.0"), 81.0}, {ns1("5000.StatusDisplay"), {}}};
    for (const auto& [node, number] : values) {
        SCOPED_TRACE(ua::to_string(node));
        auto read = value_of(node);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, kUncertainLastUsableValue);
        if (number) {
            EXPECT_EQ(testing::double_of(*read), number);
        } else {
            EXPECT_EQ(testing::string_of(*read), "UP");
        }
    }
    // The never written status keeps its initial value, uncertain too.
    auto status = value_of(ns1("5000.Status"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, kUncertainLastUsableValue);
}

TEST_F(SinkTest, AFailedParentCheckGivesTheServerBack) {
    // A second port, which only the refused sink would use.
    ServerConfig own = testing::test_server_config(store_, ua::testing::free_port());
    Config config = testing::sink_config(own, "ns=1;s=Device");
    config.parent_node = ns1("Nowhere");
    // Goes through the factory itself to get at the error, and passes the configuration as text as
    // a job would.
    auto created = world_.runtime.block_on(
        world_.factory.create(serialize_opcua_sink_config(config).value(), source_));
    ASSERT_FALSE(created);
    // The sentence about the parent may stand in a cause below the outermost error, so the whole
    // chain is searched.
    const std::string chain = dvk_common::error_chain_text(created.error());
    EXPECT_NE(chain.find("The specified parent node does not exist ns=1;s=Nowhere"),
              std::string::npos)
        << chain;
    // The port is free as soon as the creation has failed, so the server was returned on the error
    // path too and not left to the pool.
    EXPECT_TRUE(port_is_free(own.port));
}

TEST_F(SinkTest, TheSecondFieldOnANodeIsRefusedWithAWarningNamingBoth) {
    auto sink = create(testing::sink_config(server_config_, "ns=1;s=Device 7"));
    ASSERT_TRUE(sink);
    // Both names give the identifier CpuLoad and so the same node id. One field gets the node and
    // the other must not write to it.
    describe(*sink, {{1, "cpu load", DataType::Float}, {2, "CPU Load", DataType::Float}});
    const auto warnings = capture_->find("Field maps to the node of another field");
    ASSERT_EQ(warnings.size(), 1U);
    // Which of the two fields wins is not fixed. The test takes the refused one from the warning
    // and derives the other, and the later checks follow from that.
    const std::string refused = warnings[0].fields.at("field");
    const std::string kept = refused == "Field#1" ? "Field#2" : "Field#1";
    EXPECT_EQ(warnings[0].fields.at("other_field"), "42/source " + kept);
    EXPECT_EQ(warnings[0].fields.at("node_id"), "ns=1;s=Device 7.CpuLoad");

    send(*sink, {{1, FieldValue::float_value(1.0)}, {2, FieldValue::float_value(2.0)}});
    const auto unknown = capture_->find("Unknown field");
    // The refused field has no node in the sink's map, so its value is reported as unknown. The
    // node shows the kept field's value, 1.0 or 2.0.
    ASSERT_EQ(unknown.size(), 1U);
    EXPECT_EQ(unknown[0].fields.at("field"), refused);
    auto read = value_of(ns1("Device 7.CpuLoad"));
    ASSERT_TRUE(read);
    EXPECT_EQ(testing::double_of(*read), kept == "Field#1" ? 1.0 : 2.0);
    world_.stop(*sink);
}

// A description can fail for a cause outside the sink (here its parent folder
// deleted by someone else); the sink stays with its source, and the next
// description (its channels changed) gives it its nodes.
TEST_F(SinkTest, AFailedDescriptionCountsAsDeliveredAndTheNextOneGivesTheNodes) {
    auto sink = create_under_plant();
    ASSERT_TRUE(sink);
    // The sink was created while the folder existed, so the failure first shows when the
    // description tries to put nodes under it.
    ASSERT_TRUE(delete_plant());
    describe(*sink, {{1, "ping", DataType::Float}});
    EXPECT_EQ(capture_->count("Failed message processing"), 1U) << "the sink tells its failure";
    EXPECT_FALSE(testing::node_texts(*server_, ns1("Device.Ping")));

    ASSERT_TRUE(add_plant());
    // The added field makes this a changed description, which is tried at once and does not wait
    // for a retry.
    describe(*sink, {{1, "ping", DataType::Float}, {2, "jitter", DataType::Float}});
    for (const double value : {1.5, 2.5, 3.5}) {
        SCOPED_TRACE(value);
        send(*sink, {{1, FieldValue::float_value(value)}});
        auto read = value_of(ns1("Device.Ping"));
        ASSERT_TRUE(read);
        EXPECT_EQ(testing::double_of(*read), value);
    }
    EXPECT_EQ(capture_->count("Unknown field"), 0U);
    world_.stop(*sink);
}

// A sensor's source describes again only when its channels change, so the
// nodes of a description that failed come with the next data point.
TEST_F(SinkTest, AFailedDescriptionIsTriedAgainBeforeTheNextDataPoint) {
    auto sink = create_under_plant();
    ASSERT_TRUE(sink);
    ASSERT_TRUE(delete_plant());
    describe(*sink, {{1, "ping", DataType::Float}});
    send(*sink, {{1, FieldValue::float_value(0.5)}});
    EXPECT_FALSE(testing::node_texts(*server_, ns1("Device.Ping")));
    // Taken after the description and one data point have both met the missing folder. Nothing
    // that follows may add to this number.
    const std::size_t failures = capture_->count("Failed message processing");

    ASSERT_TRUE(add_plant());
    for (const double value : {1.5, 2.5}) {
        SCOPED_TRACE(value);
        // The retry runs before the data point is handled, so even the value that triggers it,
        // 1.5, gets written and is not lost.
        send(*sink, {{1, FieldValue::float_value(value)}});
        auto read = value_of(ns1("Device.Ping"));
        ASSERT_TRUE(read);
        EXPECT_EQ(testing::double_of(*read), value);
    }
    EXPECT_EQ(capture_->count("Failed message processing"), failures)
        << "a try that fails again is not told again";
    world_.stop(*sink);
}

// A description that keeps failing is tried again one update interval after
// its failure, then after twice the wait each time, at most ten minutes
// apart, and a changed description at once; a run of failing tries is told
// by its first failure alone, the library's own lines included. The sink
// learns the interval from its data points, which come one interval apart.
TEST_F(SinkTest, AFailingDescriptionIsTriedAgainOnABackOffAndQuietly) {
    // With this interval the limit of ten minutes equals 20 data points, which is the unit of the
    // numbers in the table.
    constexpr auto kInterval = std::chrono::seconds(30);
    enum class Describe : std::uint8_t { No, Same, Changed };
    struct Case {
        const char* name;
        int restored_before;  // the data point before which the parent comes back
        Describe describe;    // before that data point
        int made_at;          // the data point before which the nodes are made
    };
    // The description fails at point 0. Retries follow at points 1, 3, 7, 15 and 31, after waits
    // of 1, 2, 4, 8 and 16 intervals. The next wait would be 32 intervals, or 16 minutes, so the
    // limit of 20 applies and the retry comes at 51. A folder restored before point 4 is thus
    // noticed at 7 unless the description changes.
    const std::vector<Case> cases = {
        {"one interval after the description", 0, Describe::No, 1},
        {"two intervals after the first retry", 2, Describe::No, 3},
        {"four intervals after the second retry", 4, Describe::No, 7},
        {"the wait capped at ten minutes (20 intervals after the retry at 31)", 32, Describe::No,
         51},
        {"the same description again waits its turn", 4, Describe::Same, 7},
        {"a changed description at once", 4, Describe::Changed, 4},
    };
    const std::vector<testing::TestField> fields = {{1, "ping", DataType::Float}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cases share one server, so each needs a main node and a parent folder of its own.
        const std::string name = "Retried" + std::to_string(i);
        const ua::NodeId plant = ns1("Plant" + std::to_string(i));
        ASSERT_TRUE(add_plant(plant));
        Config config = testing::sink_config(server_config_, "ns=1;s=" + name);
        config.parent_node = plant;
        // The sink's clock reads this variable by reference, and the loop advances it by one
        // interval per data point. More than 25 minutes pass without any waiting.
        TimePoint now{};
        // Built without the factory and an actor, so that the clock can be passed in and the
        // handlers run directly in the test's thread.
        OpcUaSink sink(testing::component(70 + static_cast<std::int64_t>(i), "sink"), config,
                       server_, world_.pool, [&now] { return now; });
        ASSERT_TRUE(delete_plant(plant));
        // Drops the events of the setup, so that the list at the end starts with the description.
        capture_->clear();

        on_receive_description(sink, testing::description_of(source_, fields));
        // Stays -1 when the nodes are still missing after point made_at. Nodes that come too early
        // stop the loop with a smaller number, so both errors fail the comparison.
        int made = -1;
        for (int point = 0; point <= c.made_at && made < 0; ++point, now += kInterval) {
            if (point == c.restored_before) {
                ASSERT_TRUE(add_plant(plant));
                if (c.describe != Describe::No) {
                    auto again = fields;
                    if (c.describe == Describe::Changed) {
                        again.push_back({2, "jitter", DataType::Float});
                    }
                    // The same fields again must not restart or shorten the wait. With the second
                    // field added the sink must try at once.
                    on_receive_description(sink, testing::description_of(source_, again));
                }
            }
            on_receive_data_point(
                sink, *testing::data_point_of(source_, {{1, FieldValue::float_value(point)}}));
            if (testing::node_texts(*server_, ns1(name + ".Ping"))) {
                made = point;
            }
        }
        EXPECT_EQ(made, c.made_at);

        // The exact list proves the silence: however many retries fail, there is one line from the
        // server's library, one for the failed message and one for the unknown field, although up
        // to 51 data points find no node. Trace events are left out.
        std::vector<std::string> told;
        for (const auto& event : capture_->events()) {
            if (event.level != dvk_tracing::Level::Trace) {
                told.push_back(event.target + " '" + event.message + "'");
            }
        }
        EXPECT_EQ(told, (std::vector<std::string>{"vantic_sink_opcua ''",
                                                  "dvk_actors::message 'Failed message processing'",
                                                  "vantic_sink_opcua 'Unknown field'"}));
    }
}

// Faults that a system that does not change would bring with every
// description or data point: each is told once, and again only after its
// cause went away and came back.
TEST_F(SinkTest, AFaultThatRepeatsIsToldOnce) {
    const job::FqComponentId other = testing::component(42, "other");
    // Calls the handler below the retry logic, so every description in the steps is really carried
    // out.
    const auto describe_state = [&](OpcUaSink& sink,
                                    const std::vector<testing::TestField>& fields) {
        EXPECT_TRUE(handle_data_description_msg(sink, *testing::description_of(source_, fields)));
    };
    const auto send_state = [&](OpcUaSink& sink, const job::FqComponentId& from,
                                const std::vector<std::int32_t>& fields) {
        std::vector<std::pair<std::int32_t, job::FieldResult>> values;
        values.reserve(fields.size());
        for (const std::int32_t field : fields) {
            values.emplace_back(field, FieldValue::float_value(1.0));
        }
        handle_data_point_msg(sink, *testing::data_point_of(from, values));
    };
    // The alarm needs these two fields. A description without them does not try the condition,
    // which is how the last case makes its fault go away.
    const std::vector<testing::TestField> alarm_fields = {
        {1000001, "status_display", DataType::String}, {1000003, "message", DataType::String}};
    struct Step {
        const char* name;
        std::function<void(OpcUaSink&)> act;
        // Counts from the start of the case, because the events are cleared once before the steps:
        // an unchanged number means that the step told nothing new.
        std::size_t told;  // in all, after the step
    };
    struct Case {
        const char* message;
        bool alarm;  // with an alarm whose condition cannot be named
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"Unknown field",
         false,
         {{"two fields before any description",
           [&](OpcUaSink& s) {
               send_state(s, source_, {1, 2});
           },
           2},
          {"the same again",
           [&](OpcUaSink& s) {
               send_state(s, source_, {1, 2});
           },
           2},
          {"field 1 described",
           [&](OpcUaSink& s) {
               describe_state(s, {{1, "ping", DataType::Float}});
           },
           2},
          {"field 2 still unknown",
           [&](OpcUaSink& s) {
               // Field 1 now has a node, and field 2 was told before and has stayed unknown since,
               // so the count remains 2.
               send_state(s, source_, {1, 2});
           },
           2},
          {"the same field of another source", [&](OpcUaSink& s) { send_state(s, other, {1}); },
           3}}},
        {"Field maps to the node of another field",
         false,
         {{"two fields on one node",
           [&](OpcUaSink& s) {
               describe_state(s,
                              {{1, "cpu load", DataType::Float}, {2, "CPU Load", DataType::Float}});
           },
           1},
          {"the same again",
           [&](OpcUaSink& s) {
               describe_state(s,
                              {{1, "cpu load", DataType::Float}, {2, "CPU Load", DataType::Float}});
           },
           1},
          {"renamed: the refused one gets its node",
           [&](OpcUaSink& s) {
               // The new names lead to two different nodes, so the clash is over and must be
               // forgotten.
               describe_state(s, {{1, "memory", DataType::Float}, {2, "swap", DataType::Float}});
           },
           1},
          {"a third field on the node",
           [&](OpcUaSink& s) {
               // The CpuLoad node still belongs to the field that got it first, even after the
               // renaming. Field 3 leads to the same node and is a new clash.
               describe_state(s, {{3, "cpu_load", DataType::Float}});
           },
           2}}},
        {"Failed to create the alarm condition",
         true,
         {{"the alarm's fields", [&](OpcUaSink& s) { describe_state(s, alarm_fields); }, 1},
          {"the same again", [&](OpcUaSink& s) { describe_state(s, alarm_fields); }, 1},
          {"and again", [&](OpcUaSink& s) { describe_state(s, alarm_fields); }, 1},
          {"without them the condition is not tried",
           [&](OpcUaSink& s) {
               // The condition is not tried here, so its fault counts as gone. When the fields
               // come back, the same failure is told a second time.
               describe_state(s, {{1, "ping", DataType::Float}});
           },
           1},
          {"the alarm's fields back", [&](OpcUaSink& s) { describe_state(s, alarm_fields); }, 2}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.message);
        Config config = testing::sink_config(server_config_, "ns=1;s=Repeated" + std::to_string(i));
        if (c.alarm) {
            testing::add_sensor_alarm(config);
        }
        OpcUaSink sink(testing::component(50 + static_cast<std::int64_t>(i), "sink"), config,
                       server_, world_.pool);
        if (c.alarm) {
            // A main node without a text form of its identifier cannot name its condition.
            UA_NodeId guid = UA_NODEID_GUID(1, UA_Guid_random());
            sink.config.node = ua::detail::copy_into<ua::NodeId>(guid, UA_TYPES[UA_TYPES_NODEID]);
        }
        capture_->clear();
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.name);
            step.act(sink);
            EXPECT_EQ(capture_->count(c.message), step.told);
        }
    }
}

TEST_F(SinkTest, ASubfolderNamedByItsPrefixLosesTheWhiteSpaceAtItsEnds) {
    struct Case {
        const char* name;
        std::string prefix;
        std::optional<std::string> display_name;  // configured
        std::string shown;
    };
    // The underscores become blanks first and the ends are trimmed afterwards, so a no-break space
    // next to an underscore goes too. Inside the text both stay: "free", the no-break space and
    // the underscore give a no-break space followed by a blank.
    const std::vector<Case> cases = {
        {"ASCII", " disk_\t", std::nullopt, "Disk"},
        {"no-break space", "\u00A0_disk_\u00A0", std::nullopt, "Disk"},
        {"em space", "disk_\u2003", std::nullopt, "Disk"},
        {"ideographic space", "\u3000_disk", std::nullopt, "Disk"},
        {"next line", "\u0085_disk_", std::nullopt, "Disk"},
        {"inner spaces kept", "free\u00A0_space_", std::nullopt, "Free\u00A0 Space"},
        {"white space only", "\u00A0_\u2003", std::nullopt, ""},
        {"a configured name as written", "disk_", "\u00A0Disk ", "\u00A0Disk "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string base = "Folder" + std::to_string(i);
        Config config = testing::sink_config(server_config_, "ns=1;s=" + base);
        config.subfolder = SubFolderConfig{c.prefix, std::nullopt, c.display_name};
        OpcUaSink sink(testing::component(60 + static_cast<std::int64_t>(i), "sink"), config,
                       server_, world_.pool);
        // The folder is created by the description even though "ping" does not have the prefix and
        // so goes elsewhere.
        ASSERT_TRUE(handle_data_description_msg(
            sink, *testing::description_of(source_, {{1, "ping", DataType::Float}})));
        // The node id is made from the prefix as configured, separately from the shown name. A
        // display name in the configuration therefore does not move the folder.
        const auto texts =
            testing::node_texts(*server_, ns1(base + "." + to_node_identifier(c.prefix)));
        ASSERT_TRUE(texts);
        EXPECT_EQ(texts->display_name, c.shown);
        EXPECT_EQ(texts->description, c.shown);
    }
}

TEST_F(SinkTest, AFieldWithoutValueReadsBadUntilAValueComesAgain) {
    auto sink = create(testing::sink_config(server_config_, "ns=1;s=Device"));
    ASSERT_TRUE(sink);
    describe(*sink, {{1, "ping", DataType::Float}});
    const auto node = ns1("Device.Ping");
    struct Step {
        const char* name;
        job::FieldResult value;
        std::uint32_t status;
        double shown;
    };
    // The steps build on each other: an error changes the status to Bad and leaves the 3.5 in
    // place, and the next value replaces both.
    const std::vector<Step> steps = {
        {"value", FieldValue::float_value(3.5), UA_STATUSCODE_GOOD, 3.5},
        {"no value", dvk_common::unexpected(job::FieldError::NoValue), kBad, 3.5},
        {"out of bounds", dvk_common::unexpected(job::FieldError::ValueOutOfBounds), kBad, 3.5},
        {"value again", FieldValue::float_value(4.0), UA_STATUSCODE_GOOD, 4.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        send(*sink, {{1, step.value}});
        auto read = value_of(node);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, step.status);
        EXPECT_EQ(testing::double_of(*read), step.shown);
    }
    world_.stop(*sink);
}

TEST_F(SinkTest, AFailedReadingLeavesItsSourcesValuesUncertainUntilItReadsAgain) {
    auto sink = create(testing::sink_config(server_config_, "ns=1;s=Device"));
    ASSERT_TRUE(sink);
    // A second source of the same job, which goes on reading.
    const job::FqComponentId other = testing::component(42, "other");
    // One description with fields of two sources, so that a failure of one can be told from its
    // effect on the other.
    auto description = std::make_shared<job::DataPointDescription>();
    description->insert_field(source_, job::FieldId(1), {"ping", DataType::Float});
    description->insert_field(other, job::FieldId(2), {"name", DataType::String});
    ASSERT_TRUE(world_.runtime.block_on(sink->send_data_description(description)));
    struct Step {
        const char* name;
        std::optional<job::MeasurementError> failure;  // of the source's reading
        double value;                                  // read when it did not fail
        std::uint32_t status;
        double shown;
    };
    // A failed reading concerns the source as a whole and gives the uncertain status with the last
    // value. That differs from a single field without a value, which reads Bad.
    const std::vector<Step> steps = {
        {"reading", std::nullopt, 3.5, UA_STATUSCODE_GOOD, 3.5},
        {"time-out", job::MeasurementError::timeout(), 0, kUncertainLastUsableValue, 3.5},
        {"failure", job::MeasurementError::other("500"), 0, kUncertainLastUsableValue, 3.5},
        {"reading again", std::nullopt, 4.0, UA_STATUSCODE_GOOD, 4.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto point = std::make_shared<job::DataPoint>();
        job::Measurement named;
        // The second source sends the name of the step, a new text each time, which shows that its
        // node was written by this data point and does not merely keep an old good value.
        named.fields.insert_or_assign(job::FieldId(2), FieldValue::string(step.name));
        point->insert_measurement(other, std::move(named));
        if (step.failure) {
            point->insert_error(source_, *step.failure);
        } else {
            job::Measurement measured;
            measured.fields.insert_or_assign(job::FieldId(1), FieldValue::float_value(step.value));
            point->insert_measurement(source_, std::move(measured));
        }
        ASSERT_TRUE(world_.runtime.block_on(sink->send_data_point(point)));
        auto read = value_of(ns1("Device.Ping"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, step.status);
        EXPECT_EQ(testing::double_of(*read), step.shown);
        auto other_read = value_of(ns1("Device.Name"));
        ASSERT_TRUE(other_read);
        EXPECT_EQ(other_read->status, UA_STATUSCODE_GOOD);
        EXPECT_EQ(testing::string_of(*other_read), step.name);
    }
    world_.stop(*sink);
}

// A job that comes back (its tag given back) finds its nodes in place with
// the last values of the job before; marking them, before it has read
// anything, must not bring back the initial values.
TEST_F(SinkTest, ASinkOnNodesThatExistAlreadyMarksTheValuesTheyHold) {
    const Config config = testing::sink_config(server_config_, "ns=1;s=Device");
    const std::vector<testing::TestField> fields = {{1, "ping", DataType::Float},
                                                    {2, "name", DataType::String}};
    auto first = create(config);
    ASSERT_TRUE(first);
    describe(*first, fields);
    // These values and the stop leave the nodes in the state that the following sinks find: 12.5
    // and "up", both uncertain.
    send(*first, {{1, FieldValue::float_value(12.5)}, {2, FieldValue::string("up")}});
    world_.stop(*first);

    struct Case {
        const char* name;
        bool failed_reading;  // else the sink stops before any reading
    };
    // Covers the two ways in which values are marked. Neither sink has written anything itself, so
    // it has to take the value from the node and not from a memory of its own writes.
    for (const Case& c : {Case{"failed reading", true}, Case{"stop", false}}) {
        SCOPED_TRACE(c.name);
        auto again = create(config);
        ASSERT_TRUE(again);
        describe(*again, fields);
        if (c.failed_reading) {
            auto point = std::make_shared<job::DataPoint>();
            point->insert_error(source_, job::MeasurementError::timeout());
            ASSERT_TRUE(world_.runtime.block_on(again->send_data_point(point)));
        }
        world_.stop(*again);
        auto ping = value_of(ns1("Device.Ping"));
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->status, kUncertainLastUsableValue);
        // A sink that marked the initial value of a new variable would lose the 12.5 here.
        EXPECT_EQ(testing::double_of(*ping), 12.5);
        auto name = value_of(ns1("Device.Name"));
        ASSERT_TRUE(name);
        EXPECT_EQ(name->status, kUncertainLastUsableValue);
        EXPECT_EQ(testing::string_of(*name), "up");
    }
    EXPECT_EQ(capture_->count("Failed to set Uncertain status for node"), 0U);
}

TEST_F(SinkTest, FieldFaultsAffectOnlyTheirOwnField) {
    auto sink = create(testing::sink_config(server_config_, "ns=1;s=Device"));
    ASSERT_TRUE(sink);
    // Before any description every field is unknown.
    send(*sink, {{1, FieldValue::string("a")}, {2, FieldValue::float_value(1.0)}});
    EXPECT_EQ(capture_->count("Unknown field"), 2U);

    describe(*sink, {{1, "name", DataType::String}, {2, "ping", DataType::Float}});
    // The length is given because the text holds a zero byte: 3 + 1 + 4 = 8 characters. Without it
    // the string would end after "bad" and be valid.
    send(*sink,
         {{1, FieldValue::string(std::string("bad\0text", 8))}, {2, FieldValue::float_value(9.0)}});
    EXPECT_EQ(capture_->count("String contained '\\0'"), 1U);
    auto ping = value_of(ns1("Device.Ping"));
    ASSERT_TRUE(ping);
    // The refused text stood before this value in the same data point, so one bad field must not
    // end the handling of the others.
    EXPECT_EQ(testing::double_of(*ping), 9.0);
    auto name = value_of(ns1("Device.Name"));
    ASSERT_TRUE(name);
    // The refused text is not written even in part: the node keeps its empty initial value and not
    // "bad".
    EXPECT_EQ(testing::string_of(*name), "");

    // A value of another kind than described: the server decides.
    send(*sink, {{2, FieldValue::string("text")}});
    EXPECT_EQ(capture_->count("Could not write value to node"), 1U);
    // The stop marks the value that the node holds. The refused text must not count as the last
    // one written.
    world_.stop(*sink);
    auto kept = value_of(ns1("Device.Ping"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(testing::double_of(*kept), 9.0) << "the last written value is kept";
}

}  // namespace
}  // namespace vantic_sink_opcua
