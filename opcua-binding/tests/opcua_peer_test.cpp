// Drives node-opcua's client (tests/opcua-peer) against a server built here.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_peer/peer.hpp"

namespace opcua_binding {
namespace {

namespace cm = dvk_certificate_manager;
using nlohmann::json;
using testing::start_server;
using testing::TempDir;
using testing::TestStore;

NodeId string_id(std::string_view text) {
    return *node_id_string(1, text);
}

// The text form of a node of namespace 0, as the peer takes it.
std::string ns0_text(std::uint32_t id) {
    return fmt::format("ns=0;i={}", id);
}

// The NodeClass of an object in a request of node management.
constexpr int object_node_class = 1;

// The UTC time an ISO-8601 text of the peer denotes.
std::chrono::system_clock::time_point parse_iso_time(const std::string& text) {
    std::tm parts{};
    double seconds = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lfZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                &parts.tm_hour, &parts.tm_min, &seconds);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&parts)) +
           std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

class OpcUaPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = opcua_peer::Peer::start();
        ASSERT_TRUE(started) << started.error().text;
        peer_.emplace(std::move(*started));
        cm::test_certs::write_file(server_certificate(), server_.credentials.certificate.bytes());
    }

    [[nodiscard]] std::filesystem::path server_certificate() const {
        return pki_.path() / "server.der";
    }

    // "Device" and its condition "Device.SensorDown".
    NodeId create_device_condition(ServerLock& server) {
        const NodeId device = string_id("Device");
        EXPECT_TRUE(add_object_node(server, device, ns0_node_id(ns0::ObjectsFolder), "Device",
                                    "Device", ""));
        auto created = create_condition(server, string_id("Device.SensorDown"), device,
                                        ns0_node_id(ns0::OffNormalAlarmType),
                                        *qualified_name(1, "SensorDown"));
        EXPECT_TRUE(created);
        return created ? std::move(*created) : NodeId();
    }

    // Connects node-opcua with the certificate it made itself, admitted as
    // an operator admits a client: unknown at first, refused and filed as
    // rejected, then moved to the trusted bucket.
    void connect_admitted_peer() {
        const json request = connect_request();
        const auto refusal = peer_->request(request);
        ASSERT_FALSE(refusal);
        const auto rejected = store_.rejected_files();
        ASSERT_EQ(rejected.size(), 1U);
        std::filesystem::rename(rejected[0], store_.certs("trusted") / rejected[0].filename());

        auto connected = peer_->request(request);
        ASSERT_TRUE(connected) << connected.error().text;
        const std::filesystem::path own = connected->at("certificateFile").get<std::string>();
        EXPECT_EQ(own.string().rfind((pki_.path() / "peer").string(), 0), 0U) << own;
    }

    json connect_request() {
        return {{"op", "connect"},
                {"endpointUrl", testing::endpoint_url(server_.port)},
                {"securityPolicy", "Basic256Sha256"},
                {"securityMode", "SignAndEncrypt"},
                {"pkiFolder", (pki_.path() / "peer").string()},
                {"serverCertificate", server_certificate().string()}};
    }

    // Connects node-opcua without security and with an anonymous session.
    void connect_anonymous_peer(std::uint16_t port) {
        auto connected = peer_->request({{"op", "connect"},
                                         {"endpointUrl", testing::endpoint_url(port)},
                                         {"pkiFolder", (pki_.path() / "peer").string()}});
        ASSERT_TRUE(connected) << connected.error().text;
    }

    // The status of each item of a service request of the connected peer.
    std::vector<std::string> item_results(const std::string& type, json fields) {
        auto answered =
            peer_->request({{"op", "service"}, {"type", type}, {"fields", std::move(fields)}});
        EXPECT_TRUE(answered) << answered.error().text;
        if (!answered) {
            return {};
        }
        EXPECT_EQ(answered->at("serviceResult"), "Good");
        return answered->at("results").get<std::vector<std::string>>();
    }

    TestStore store_;
    testing::TestServer server_ = start_server({.store = &store_});
    TempDir pki_;  // the server's certificate for node-opcua, and node-opcua's own store
    std::optional<opcua_peer::Peer> peer_;
};

TEST_F(OpcUaPeerTest, TrustedClientBrowsesReadsAndReceivesTheAlarm) {
    const NodeId status = string_id("Device.Status");
    NodeId condition;
    {
        ServerLock server = server_.server.lock();
        condition = create_device_condition(server);
        ASSERT_TRUE(add_variable_node(server, status, string_id("Device"), "Status", "Status", "",
                                      variant_from_ua_string(*ua_string_from_str("up"))));
    }
    ASSERT_NO_FATAL_FAILURE(connect_admitted_peer());

    auto browsed = peer_->request({{"op", "browse"}, {"nodeId", "ns=1;s=Device"}});
    ASSERT_TRUE(browsed) << browsed.error().text;
    std::vector<std::string> names;
    for (const json& reference : *browsed) {
        names.push_back(reference.at("browseName").get<std::string>());
    }
    EXPECT_NE(std::ranges::find(names, "1:Status"), names.end());
    EXPECT_NE(std::ranges::find(names, "1:SensorDown"), names.end());

    auto read = peer_->request({{"op", "read"}, {"nodeId", "ns=1;s=Device.Status"}});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->at("value"), "up");
    EXPECT_EQ(read->at("dataType"), "String");

    auto subscribed = peer_->request({{"op", "subscribe_events"}, {"nodeId", "ns=1;s=Device"}});
    ASSERT_TRUE(subscribed) << subscribed.error().text;
    const auto before = std::chrono::system_clock::now();
    {
        ServerLock server = server_.server.lock();
        ASSERT_TRUE(set_condition_message(server, condition, "Sensor down"));
        ASSERT_TRUE(set_condition_active(server, condition));
    }
    auto event = peer_->request({{"op", "next_event"}, {"timeoutMs", 10000}});
    ASSERT_TRUE(event) << event.error().text;
    EXPECT_EQ(event->at("activeState"), "Active");
    EXPECT_EQ(event->at("ackedState"), "Unacknowledged");
    EXPECT_EQ(event->at("message"), "Sensor down");
    const auto time = parse_iso_time(event->at("time").get<std::string>());
    EXPECT_GE(time, before - std::chrono::seconds(1));
    EXPECT_LE(time, std::chrono::system_clock::now() + std::chrono::seconds(1));
    EXPECT_TRUE(peer_->request({{"op", "disconnect"}}));
}

TEST_F(OpcUaPeerTest, InternalClientReceivesTheAlarmAndItsAcknowledgementByThePeer) {
    dvk_runtime::Runtime runtime(1);
    NodeId condition;
    {
        ServerLock server = server_.server.lock();
        condition = create_device_condition(server);
    }
    auto client = Client::create({.country = "DE",
                                  .organization = "Dravik GmbH",
                                  .common_name = "Test Internal Client",
                                  .application_uri = "urn:test:internal-client",
                                  .dns_name = "localhost"},
                                 {server_.credentials.certificate});
    ASSERT_TRUE(client) << dvk_common::error_chain_text(client.error());
    {
        ServerLock server = server_.server.lock();
        ASSERT_TRUE(add_in_memory_client_certificate(server, client->certificate()));
    }
    const auto connected = client->connect(fmt::format("127.0.0.1:{}", server_.port));
    ASSERT_TRUE(connected) << dvk_common::error_chain_text(connected.error());
    ASSERT_TRUE(client->start_event_loop());
    auto receiver = client->subscribe_events(string_id("Device"));
    ASSERT_TRUE(receiver) << dvk_common::error_chain_text(receiver.error());

    ASSERT_NO_FATAL_FAILURE(connect_admitted_peer());
    ASSERT_TRUE(peer_->request({{"op", "subscribe_events"}, {"nodeId", "ns=1;s=Device"}}));
    {
        ServerLock server = server_.server.lock();
        ASSERT_TRUE(set_condition_message(server, condition, "Sensor down"));
        ASSERT_TRUE(set_condition_active(server, condition));
    }
    const auto active = testing::next_event_item(runtime, receiver->events);
    ASSERT_TRUE(active);
    ASSERT_TRUE(*active) << dvk_common::error_chain_text(active->error());
    EXPECT_EQ((*active)->active.value, true);
    EXPECT_EQ((*active)->acknowledged.value, false);
    EXPECT_EQ(ua_string_as_str((*active)->message.value), "Sensor down");

    const auto seen = peer_->request({{"op", "next_event"}});
    ASSERT_TRUE(seen) << seen.error().text;
    const auto acknowledgement = peer_->request({{"op", "acknowledge"},
                                                 {"conditionId", "ns=1;s=Device.SensorDown"},
                                                 {"eventId", seen->at("eventId")},
                                                 {"comment", "On my way"}});
    ASSERT_TRUE(acknowledgement) << acknowledgement.error().text;
    EXPECT_EQ(acknowledgement->at("statusCode"), "Good");

    const auto acknowledged = testing::next_event_item(runtime, receiver->events);
    ASSERT_TRUE(acknowledged);
    ASSERT_TRUE(*acknowledged) << dvk_common::error_chain_text(acknowledged->error());
    EXPECT_EQ((*acknowledged)->active.value, true);
    EXPECT_EQ((*acknowledged)->acknowledged.value, true);
    EXPECT_EQ(ua_string_as_str((*acknowledged)->comment.value), "On my way");
    EXPECT_TRUE(peer_->request({{"op", "disconnect"}}));
}

// "Plant" under Objects, "Device" in it with the variable "Status" and its
// condition; the peer's browse of each node of the tree.
class NodeManagementTest : public OpcUaPeerTest {
  protected:
    void build_tree(Server& running) {
        ServerLock server = running.lock();
        ASSERT_TRUE(add_object_node(server, string_id("Plant"), ns0_node_id(ns0::ObjectsFolder),
                                    "Plant", "Plant", ""));
        ASSERT_TRUE(add_object_node(server, string_id("Device"), string_id("Plant"), "Device",
                                    "Device", ""));
        ASSERT_TRUE(add_variable_node(server, string_id("Device.Status"), string_id("Device"),
                                      "Status", "Status", "",
                                      variant_from_ua_string(*ua_string_from_str("up"))));
        ASSERT_TRUE(create_condition(server, string_id("Device.SensorDown"), string_id("Device"),
                                     ns0_node_id(ns0::OffNormalAlarmType),
                                     *qualified_name(1, "SensorDown")));
    }

    std::vector<json> browse_tree() {
        std::vector<json> tree;
        for (const std::string& node : {ns0_text(ns0::ObjectsFolder), std::string("ns=1;s=Plant"),
                                        std::string("ns=1;s=Device")}) {
            auto browsed = peer_->request({{"op", "browse"}, {"nodeId", node}});
            EXPECT_TRUE(browsed) << browsed.error().text;
            tree.push_back(browsed ? *browsed : json());
        }
        return tree;
    }

    // Each of the four services on the folder and on the sensor's node is
    // refused, item by item, and leaves the tree as it was.
    void expect_node_management_refused() {
        const std::vector<json> before = browse_tree();
        for (const auto& [target, parent] :
             {std::pair<std::string, std::string>{"ns=1;s=Plant", ns0_text(ns0::ObjectsFolder)},
              std::pair<std::string, std::string>{"ns=1;s=Device", "ns=1;s=Plant"}}) {
            SCOPED_TRACE(target);
            const json added = {
                {"parentNodeId", target},
                {"referenceTypeId", ns0_text(ns0::Organizes)},
                {"requestedNewNodeId", "ns=1;s=Intruder"},
                {"browseName", {{"namespaceIndex", 1}, {"name", "Intruder"}}},
                {"nodeClass", object_node_class},
                {"typeDefinition", ns0_text(ns0::BaseObjectType)},
                {"nodeAttributes",
                 {{"$type", "ObjectAttributes"}, {"displayName", {{"text", "Intruder"}}}}}};
            const json reference = {{"sourceNodeId", target},
                                    {"referenceTypeId", ns0_text(ns0::Organizes)},
                                    {"isForward", true},
                                    {"targetNodeId", ns0_text(ns0::Server)},
                                    {"targetNodeClass", object_node_class}};
            // The one reference that the library adds on a client's behalf
            // stays refused to anything but a subscription's diagnostics.
            const json filed_as_diagnostics = {
                {"sourceNodeId",
                 ns0_text(ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray)},
                {"referenceTypeId", ns0_text(ns0::HasComponent)},
                {"isForward", true},
                {"targetNodeId", target},
                {"targetNodeClass", object_node_class}};
            const json parent_reference = {{"sourceNodeId", parent},
                                           {"referenceTypeId", ns0_text(ns0::Organizes)},
                                           {"isForward", true},
                                           {"targetNodeId", target},
                                           {"deleteBidirectional", true}};
            const std::vector<std::tuple<std::string, json, std::size_t>> requests = {
                {"AddNodesRequest", {{"nodesToAdd", {added}}}, 1},
                {"AddReferencesRequest",
                 {{"referencesToAdd", {reference, filed_as_diagnostics}}},
                 2},
                {"DeleteReferencesRequest", {{"referencesToDelete", {parent_reference}}}, 1},
                {"DeleteNodesRequest",
                 {{"nodesToDelete", {{{"nodeId", target}, {"deleteTargetReferences", true}}}}},
                 1},
            };
            for (const auto& [type, fields, items] : requests) {
                SCOPED_TRACE(type);
                EXPECT_EQ(item_results(type, fields),
                          std::vector<std::string>(items, "BadUserAccessDenied"));
            }
        }
        EXPECT_EQ(browse_tree(), before);
    }
};

TEST_F(NodeManagementTest, IsRefusedToAnAnonymousSession) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    ASSERT_NO_FATAL_FAILURE(build_tree(open.server));
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    expect_node_management_refused();
}

TEST_F(NodeManagementTest, IsRefusedToATrustedClient) {
    ASSERT_NO_FATAL_FAILURE(build_tree(server_.server));
    ASSERT_NO_FATAL_FAILURE(connect_admitted_peer());
    expect_node_management_refused();
}

// The library files the diagnostics of a client's subscription with a
// reference it adds on the client's behalf, which the refusal lets through.
TEST_F(NodeManagementTest, LeavesTheDiagnosticsOfASubscriptionToTheServer) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    ASSERT_NO_FATAL_FAILURE(build_tree(open.server));
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    ASSERT_TRUE(peer_->request({{"op", "subscribe_events"}, {"nodeId", "ns=1;s=Device"}}));
    ServerLock server = open.server.lock();
    const std::vector<NodeId> filed = testing::referenced(
        server, ns0_node_id(ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray),
        ns0::HasComponent);
    ASSERT_EQ(filed.size(), 1U);
    EXPECT_EQ(testing::referenced(server, filed.front(), ns0::HasTypeDefinition),
              std::vector<NodeId>{ns0_node_id(ns0::SubscriptionDiagnosticsType)});
}

// The state of a condition comes from its sensor alone: no client may switch
// it off, and the refusal leaves it reporting.
TEST_F(OpcUaPeerTest, EnableAndDisableAreRefusedAndTheAlarmGoesOnFollowingItsSensor) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    NodeId condition;
    {
        ServerLock server = open.server.lock();
        condition = create_device_condition(server);
    }
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    ASSERT_TRUE(peer_->request({{"op", "subscribe_events"}, {"nodeId", "ns=1;s=Device"}}));

    for (const auto& [name, method] : {std::pair{"Disable", ns0::ConditionType_Disable},
                                       std::pair{"Enable", ns0::ConditionType_Enable}}) {
        SCOPED_TRACE(name);
        const json call = {{"objectId", "ns=1;s=Device.SensorDown"},
                           {"methodId", ns0_text(method)},
                           {"inputArguments", json::array()}};
        EXPECT_EQ(item_results("CallRequest", {{"methodsToCall", {call}}}),
                  std::vector<std::string>{"BadUserAccessDenied"});
    }
    {
        ServerLock server = open.server.lock();
        for (const auto& path : {std::vector<std::string_view>{"EnabledState", "Id"},
                                 std::vector<std::string_view>{"Retain"}}) {
            SCOPED_TRACE(path.front());
            NodeId node = condition;
            for (const std::string_view step : path) {
                node = *find_child_by_browse_name(server, node, *qualified_name_ns0(step));
            }
            auto read = read_node_value(server, node);
            ASSERT_TRUE(read);
            const auto state = variant_to_bool(std::move(read->value));
            ASSERT_TRUE(state);
            EXPECT_TRUE(*state);
        }
        ASSERT_TRUE(set_condition_message(server, condition, "Sensor down"));
        ASSERT_TRUE(set_condition_active(server, condition));
    }
    // The refused calls announced nothing: the first event is the activation.
    auto active = peer_->request({{"op", "next_event"}, {"timeoutMs", 10000}});
    ASSERT_TRUE(active) << active.error().text;
    EXPECT_EQ(active->at("activeState"), "Active");
    EXPECT_EQ(active->at("message"), "Sensor down");
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(reset_condition(server, condition));
        ASSERT_TRUE(set_condition_message(server, condition, "Sensor up"));
        ASSERT_TRUE(trigger_condition_event(server, condition));
    }
    auto cleared = peer_->request({{"op", "next_event"}, {"timeoutMs", 10000}});
    ASSERT_TRUE(cleared) << cleared.error().text;
    EXPECT_EQ(cleared->at("activeState"), "Inactive");
    EXPECT_EQ(cleared->at("message"), "Sensor up");
}

}  // namespace
}  // namespace opcua_binding
