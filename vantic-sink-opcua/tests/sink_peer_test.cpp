// A sensor job's nodes as node-opcua's client (tests/opcua-peer) sees them
// on a loopback server: ids, names, descriptions and values while the sink
// runs, and every value UncertainLastUsableValue with the nodes in place
// after it stopped.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dvk_tracing/capture.hpp"
#include "opcua_peer/peer.hpp"
#include "vantic_sink_opcua/testing/sink_fixture.hpp"

namespace vantic_sink_opcua {
namespace {

namespace ua = opcua_binding;
namespace job = vantic_core_job;
using job::FieldValue;
using nlohmann::json;

// The standard OPC UA status code. Its two highest bits are 01, which marks it as uncertain: 00
// would be good and 10 bad.
constexpr std::uint32_t kUncertainLastUsableValue = 0x40900000;

// Starts a server, a sink world and the peer process for one test. Members are destroyed in
// reverse order, so the peer goes first and the server reference is released before the world
// whose pool it came from.
class SinkPeerTest : public ::testing::Test {
  protected:
    // The peer is started here and not as a member initializer, because the fatal assertions can
    // end the test from here. The member is therefore an optional.
    void SetUp() override {
        auto started = opcua_peer::Peer::start();
        ASSERT_TRUE(started) << started.error().text;
        peer_.emplace(std::move(*started));
        // Index 0 is the OPC UA namespace and 1 the server's own, so the first one added gets 2.
        // The node ids with ns=2 in the test depend on this.
        ASSERT_EQ(testing::add_namespace(*server_, "urn:test:objects"), 2);
        auto connected = peer_->request({{"op", "connect"},
                                         {"endpointUrl", ua::testing::endpoint_url(port_)},
                                         {"pkiFolder", (pki_.path() / "peer").string()}});
        ASSERT_TRUE(connected) << connected.error().text;
    }

    // A failed read is reported here and gives a null value, so that the caller can go on with the
    // next node.
    json read(const std::string& node) {
        auto read = peer_->request({{"op", "read_attributes"}, {"nodeId", node}});
        EXPECT_TRUE(read) << node << ": " << read.error().text;
        return read ? std::move(*read) : json();
    }

    // The (browse name, node id) pairs of the node's references.
    std::set<std::pair<std::string, std::string>> children(const std::string& node) {
        auto browsed = peer_->request({{"op", "browse"}, {"nodeId", node}});
        EXPECT_TRUE(browsed) << node << ": " << browsed.error().text;
        std::set<std::pair<std::string, std::string>> found;
        for (const json& reference : browsed ? *browsed : json::array()) {
            // The set makes the order of the references irrelevant, and looking up a pair in it
            // gives a count of 0 or 1.
            found.emplace(reference.at("browseName"), reference.at("nodeId"));
        }
        return found;
    }

    dvk_tracing::ScopedCapture capture_;
    testing::OwnStore store_;
    std::uint16_t port_ = ua::testing::free_port();
    ServerConfig server_config_ = testing::test_server_config(store_, port_);
    testing::SinkWorld world_;
    // The application's own reference, which keeps the server after the sink stopped.
    SharedServer server_ = world_.server(server_config_);
    ua::testing::TempDir pki_;
    std::optional<opcua_peer::Peer> peer_;
};

TEST_F(SinkPeerTest, APeerReadsTheSensorNodesAndTheirUncertainValuesAfterAStop) {
    Config config = testing::sink_config(server_config_, "ns=2;i=5000");
    testing::add_channels_subfolder(config);
    testing::add_sensor_alarm(config);
    const job::FqComponentId source = testing::component(42, "source");
    auto sink = world_.create(config, testing::component(42, "sink"));
    ASSERT_TRUE(sink);
    // The description has to come first: it creates the nodes and ties the field ids to them, and
    // the data point names its values by those ids alone.
    ASSERT_TRUE(world_.runtime.block_on(
        sink->send_data_description(testing::description_of(source, testing::sensor_fields()))));
    ASSERT_TRUE(world_.runtime.block_on(sink->send_data_point(
        testing::data_point_of(source, {{1000000, FieldValue::unsigned_integer(3)},
                                        {1000001, FieldValue::string("UP")},
                                        {1000003, FieldValue::string("fine")},
                                        {7, FieldValue::float_value(12.5)},
                                        {0, FieldValue::float_value(81.0)},
                                        {1, FieldValue::float_value(7.25)}}))));

    // The numeric identifier 5000 becomes the text prefix of the child ids. The variables and the
    // folder are in namespace 1, while the alarm's id takes the main node's namespace 2 and still
    // has a browse name in namespace 1.
    const std::set<std::pair<std::string, std::string>> main_children = {
        {"1:Channels", "ns=1;s=5000.Channels"}, {"1:CpuLoad", "ns=1;s=5000.CpuLoad"},
        {"1:Status", "ns=1;s=5000.Status"},     {"1:StatusDisplay", "ns=1;s=5000.StatusDisplay"},
        {"1:Message", "ns=1;s=5000.Message"},   {"1:SensorDown", "ns=2;s=5000.SensorDown"},
    };
    // In the subfolder the node id is built from the field id, as 5000.0 for field 0, and not from
    // the name as for CpuLoad.
    const std::set<std::pair<std::string, std::string>> channel_children = {
        {"1:TrafficIn", "ns=1;s=5000.0"}, {"1:TrafficOut", "ns=1;s=5000.1"}};
    struct Expected {
        std::string node;
        std::string browse_name;
        std::string display_name;
        std::string description;
        json value;  // null for an object
    };
    const std::vector<Expected> nodes = {
        {"ns=2;i=5000", "2:Device", "Device 7", "42/source", nullptr},
        {"ns=1;s=5000.Channels", "1:Channels", "Channels", "Channels", nullptr},
        {"ns=1;s=5000.CpuLoad", "1:CpuLoad", "Cpu Load", "Cpu Load", 12.5},
        {"ns=1;s=5000.0", "1:TrafficIn", "Traffic In", "Traffic In", 81.0},
        {"ns=1;s=5000.1", "1:TrafficOut", "Traffic Out", "Traffic Out", 7.25},
        {"ns=1;s=5000.StatusDisplay", "1:StatusDisplay", "Status Display", "Status Display", "UP"},
        {"ns=1;s=5000.Message", "1:Message", "Message", "Message", "fine"},
        // node-opcua shows a UInt64 as its high and low words.
        {"ns=1;s=5000.Status", "1:Status", "Status", "Status", json::array({0, 3})},
    };
    // Runs twice with the same expectations. The names, descriptions, references and values must
    // be equal before and after the stop, and the status code is the one thing that may differ.
    const auto check_nodes = [&](const std::string& when, std::uint32_t status) {
        SCOPED_TRACE(when);
        auto found = children("ns=2;i=5000");
        for (const auto& child : main_children) {
            // Looks for the expected pairs one by one, so further references of the node, such as
            // its type, do no harm.
            EXPECT_EQ(found.count(child), 1U) << child.first << " " << child.second;
        }
        found = children("ns=1;s=5000.Channels");
        for (const auto& child : channel_children) {
            EXPECT_EQ(found.count(child), 1U) << child.first << " " << child.second;
        }
        for (const Expected& expected : nodes) {
            SCOPED_TRACE(expected.node);
            const json attributes = read(expected.node);
            if (attributes.is_null()) {
                continue;
            }
            EXPECT_EQ(attributes.at("browseName"), expected.browse_name);
            EXPECT_EQ(attributes.at("displayName"), expected.display_name);
            EXPECT_EQ(attributes.at("displayLocale"), "en-US");
            EXPECT_EQ(attributes.at("description"), expected.description);
            // Objects have no value attribute, so the value and its status are checked for
            // variables alone.
            if (!expected.value.is_null()) {
                EXPECT_EQ(attributes.at("value"), expected.value);
                EXPECT_EQ(attributes.at("statusValue"), status);
            }
        }
    };
    check_nodes("running", 0);

    // The sink gives its server back when it stops. The fixture's own reference keeps the server
    // running, without which the peer could not read the nodes afterwards.
    world_.stop(*sink);
    check_nodes("stopped", kUncertainLastUsableValue);
    EXPECT_EQ(read("ns=1;s=5000.CpuLoad").at("statusCode"), "UncertainLastUsableValue");
}

}  // namespace
}  // namespace vantic_sink_opcua
