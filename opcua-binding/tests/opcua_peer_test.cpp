// Drives node-opcua's client (tests/opcua-peer) against a server built here.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_limits.hpp"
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

// The NodeClasses of an object and a variable in a request of node
// management.
constexpr int object_node_class = 1;
constexpr int variable_node_class = 2;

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

    // "Device" and its condition on an unencrypted server, whose events the
    // peer follows through an anonymous session.
    void follow_device_condition(testing::TestServer& open, NodeId& condition) {
        {
            ServerLock server = open.server.lock();
            condition = create_device_condition(server);
        }
        ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
        ASSERT_TRUE(peer_->request({{"op", "subscribe_events"}, {"nodeId", "ns=1;s=Device"}}));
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

    // The whole answer of a service request of the connected peer: its
    // status code names and the response; a request the peer could not send
    // has the service result "none".
    json service(const std::string& type, json fields) {
        auto answered = peer_->request(
            {{"op", "service"}, {"type", type}, {"fields", std::move(fields)}, {"reply", true}});
        EXPECT_TRUE(answered) << answered.error().text;
        return answered ? *answered : json{{"serviceResult", "none"}, {"results", json::array()}};
    }

    // `count` data items on the server's time in one request, sampled as fast
    // as the client may ask unless `mode` disables them.
    json create_time_items(std::uint32_t subscription, std::uint32_t count, int mode,
                           std::uint64_t queue) {
        json requests = json::array();
        for (std::uint32_t i = 0; i < count; ++i) {
            requests.push_back({{"itemToMonitor",
                                 {{"nodeId", ns0_text(ns0::Server_ServerStatus_CurrentTime)},
                                  {"attributeId", 13}}},
                                {"monitoringMode", mode},
                                {"requestedParameters",
                                 {{"clientHandle", i},
                                  {"samplingInterval", 0},
                                  {"queueSize", queue},
                                  {"discardOldest", true}}}});
        }
        return service("CreateMonitoredItemsRequest", {{"subscriptionId", subscription},
                                                       {"timestampsToReturn", 2},
                                                       {"itemsToCreate", std::move(requests)}});
    }

    static constexpr int disabled = 0;
    static constexpr int reporting = 2;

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
    const NodeId array = ns0_node_id(ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray);
    std::vector<NodeId> filed;
    {
        ServerLock server = open.server.lock();
        filed = testing::referenced(server, array, ns0::HasComponent);
    }
    ASSERT_EQ(filed.size(), 1U);
    // Nothing else of that type passes: neither the type's own placeholder
    // nor the subscription's diagnostics filed once more.
    const auto filed_again = [&](const std::string& target) {
        return json{
            {"sourceNodeId", ns0_text(ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray)},
            {"referenceTypeId", ns0_text(ns0::HasComponent)},
            {"isForward", true},
            {"targetNodeId", target},
            {"targetNodeClass", variable_node_class}};
    };
    EXPECT_EQ(
        item_results(
            "AddReferencesRequest",
            {{"referencesToAdd",
              {filed_again(ns0_text(ns0::SubscriptionDiagnosticsArrayType_SubscriptionDiagnostics)),
               filed_again(to_string(filed.front()))}}}),
        std::vector<std::string>(2, "BadUserAccessDenied"));
    ServerLock server = open.server.lock();
    EXPECT_EQ(testing::referenced(server, array, ns0::HasComponent), filed);
    EXPECT_EQ(testing::referenced(server, filed.front(), ns0::HasTypeDefinition),
              std::vector<NodeId>{ns0_node_id(ns0::SubscriptionDiagnosticsType)});
}

// What a stranger finds callable: every method below Root, called on its
// object without arguments by an anonymous and by a trusted session. Only
// the methods of a reader of alarms get past the refusal to their
// arguments; every other one is refused before.
TEST_F(NodeManagementTest, OnlyTheMethodsOfAReaderOfAlarmsGetPastTheRefusal) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    ASSERT_NO_FATAL_FAILURE(build_tree(open.server));
    ASSERT_NO_FATAL_FAILURE(build_tree(server_.server));
    const std::set<std::string> callable = {
        ns0_text(ns0::AcknowledgeableConditionType_Acknowledge),
        ns0_text(ns0::ConditionType_AddComment),
        ns0_text(ns0::ConditionType_ConditionRefresh),
        ns0_text(ns0::ConditionType_ConditionRefresh2),
        ns0_text(ns0::Server_GetMonitoredItems),
        ns0_text(ns0::Server_ResendData),
    };
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "anonymous");
        if (trusted) {
            ASSERT_TRUE(peer_->request({{"op", "disconnect"}}));
            ASSERT_NO_FATAL_FAILURE(connect_admitted_peer());
        } else {
            ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
        }
        const std::vector<json> before = browse_tree();
        auto pairs = peer_->request({{"op", "census"}});
        ASSERT_TRUE(pairs) << pairs.error().text;
        std::set<std::string> passed;
        // The answers on the sensor's condition, by method.
        std::map<std::string, std::string> on_condition;
        for (const json& pair : *pairs) {
            const auto method = pair.at("methodId").get<std::string>();
            if (pair.at("passed").get<bool>()) {
                passed.insert(method);
            }
            if (pair.at("objectId") == "ns=1;s=Device.SensorDown") {
                on_condition[method] = pair.at("statusCode").get<std::string>();
            }
        }
        EXPECT_EQ(passed, callable);
        // These have the library's implementation, so it is the list that
        // refuses them.
        for (const std::uint32_t refused :
             {ns0::AcknowledgeableConditionType_Confirm, ns0::ConditionType_Enable,
              ns0::ConditionType_Disable}) {
            EXPECT_EQ(on_condition[ns0_text(refused)], "BadNotExecutable") << refused;
        }
        EXPECT_EQ(browse_tree(), before);
    }
}

// The library's PubSub model would add, delete and connect with the
// server's own rights; the server offers none of it, and its calls change
// nothing.
TEST_F(NodeManagementTest, ThePubSubMethodsAreNotOffered) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    ASSERT_NO_FATAL_FAILURE(build_tree(open.server));
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    const std::vector<json> before = browse_tree();
    const json connection = {
        {"$type", "Variant"},
        {"dataType", "ExtensionObject"},
        {"value",
         {{"$type", "PubSubConnectionDataType"},
          {"name", "Intruder"},
          {"enabled", true},
          {"transportProfileUri", "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp"},
          {"address",
           {{"$type", "NetworkAddressUrlDataType"}, {"url", "opc.udp://127.0.0.1:4841"}}}}}};
    struct Row {
        std::string_view name;
        json call;
    };
    const std::vector<Row> rows = {
        {"RemoveDataSetFolder on a sensor's node",
         {{"objectId", ns0_text(ns0::PublishSubscribe_PublishedDataSets)},
          {"methodId", ns0_text(ns0::DataSetFolderType_RemoveDataSetFolder)},
          {"inputArguments",
           {{{"$type", "Variant"}, {"dataType", "NodeId"}, {"value", "ns=1;s=Device.Status"}}}}}},
        {"AddDataSetFolder",
         {{"objectId", ns0_text(ns0::PublishSubscribe_PublishedDataSets)},
          {"methodId", ns0_text(ns0::DataSetFolderType_AddDataSetFolder)},
          {"inputArguments",
           {{{"$type", "Variant"}, {"dataType", "String"}, {"value", "Intruder"}}}}}},
        {"AddConnection",
         {{"objectId", ns0_text(ns0::PublishSubscribe)},
          {"methodId", ns0_text(ns0::PublishSubscribe_AddConnection)},
          {"inputArguments", {connection}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answered = item_results("CallRequest", {{"methodsToCall", {row.call}}});
        ASSERT_EQ(answered.size(), 1U);
        EXPECT_NE(answered.front(), "Good");
    }
    EXPECT_EQ(browse_tree(), before);
    auto read = peer_->request({{"op", "read"}, {"nodeId", "ns=1;s=Device.Status"}});
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->at("value"), "up");
    auto pubsub = peer_->request({{"op", "browse"}, {"nodeId", ns0_text(ns0::PublishSubscribe)}});
    EXPECT_TRUE(!pubsub || pubsub->empty());
}

// The state of a condition comes from its sensor alone: no client may switch
// it off, and the refusal leaves it reporting.
TEST_F(OpcUaPeerTest, EnableAndDisableAreRefusedAndTheAlarmGoesOnFollowingItsSensor) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    NodeId condition;
    ASSERT_NO_FATAL_FAILURE(follow_device_condition(open, condition));

    for (const auto& [name, method] : {std::pair{"Disable", ns0::ConditionType_Disable},
                                       std::pair{"Enable", ns0::ConditionType_Enable}}) {
        SCOPED_TRACE(name);
        const json call = {{"objectId", "ns=1;s=Device.SensorDown"},
                           {"methodId", ns0_text(method)},
                           {"inputArguments", json::array()}};
        EXPECT_EQ(item_results("CallRequest", {{"methodsToCall", {call}}}),
                  std::vector<std::string>{"BadNotExecutable"});
    }
    {
        // Still enabled, and not retained while it was never raised.
        ServerLock server = open.server.lock();
        for (const auto& [path, expected] :
             {std::pair{std::vector<std::string_view>{"EnabledState", "Id"}, true},
              std::pair{std::vector<std::string_view>{"Retain"}, false}}) {
            SCOPED_TRACE(path.front());
            NodeId node = condition;
            for (const std::string_view step : path) {
                node = *find_child_by_browse_name(server, node, *qualified_name_ns0(step));
            }
            auto read = read_node_value(server, node);
            ASSERT_TRUE(read);
            const auto state = variant_to_bool(std::move(read->value));
            ASSERT_TRUE(state);
            EXPECT_EQ(*state, expected);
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

// A method argument as the peer sends it: a scalar, or with `array` a list
// of values (null: a null array).
json method_argument(std::string_view type, json value, bool array = false) {
    return {
        {"$type", "Variant"}, {"dataType", type}, {"value", std::move(value)}, {"array", array}};
}

// The status of the one call of a CallRequest and the check of each of its
// input arguments.
struct CallAnswer {
    std::string status;
    std::vector<std::string> arguments;
    bool operator==(const CallAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CallAnswer& answer) {
    return out << answer.status << " [" << fmt::format("{}", fmt::join(answer.arguments, ", "))
               << "]";
}

// Every shape an argument may come in is checked against its declaration
// before any callback of the methods that a session may call reads it, so
// that the callback never sees a value that its declaration forbids: each
// argument in turn as a null array, an empty array, an array of the scalar,
// an empty array of structures and a value of another type, and too few
// and too many arguments, get the standard codes, and the scalars that
// match get the method's own answer. The server keeps answering throughout.
TEST_F(OpcUaPeerTest, EveryShapeOfAMethodArgumentIsCheckedBeforeTheMethodRuns) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    NodeId condition;
    ASSERT_NO_FATAL_FAILURE(follow_device_condition(open, condition));
    struct Argument {
        std::string_view type;
        json value;
    };
    struct Method {
        std::string_view name;
        std::string object;
        std::uint32_t method;
        std::vector<Argument> arguments;
        std::string answer;  // to the matching scalars
    };
    const Argument event_id{"ByteString", "00"};
    const Argument comment{"LocalizedText", {{"locale", "en-US"}, {"text", "seen"}}};
    const Argument unknown_subscription{"UInt32", 4242};
    const std::string on_condition = "ns=1;s=Device.SensorDown";
    const std::vector<Method> methods = {
        {"Acknowledge",
         on_condition,
         ns0::AcknowledgeableConditionType_Acknowledge,
         {event_id, comment},
         "BadEventIdUnknown"},
        {"AddComment",
         on_condition,
         ns0::ConditionType_AddComment,
         {event_id, comment},
         "BadEventIdUnknown"},
        {"ConditionRefresh",
         ns0_text(ns0::ConditionType),
         ns0::ConditionType_ConditionRefresh,
         {unknown_subscription},
         "BadSubscriptionIdInvalid"},
        {"ConditionRefresh2",
         ns0_text(ns0::ConditionType),
         ns0::ConditionType_ConditionRefresh2,
         {unknown_subscription, {"UInt32", 1}},
         "BadSubscriptionIdInvalid"},
        {"GetMonitoredItems",
         ns0_text(ns0::Server),
         ns0::Server_GetMonitoredItems,
         {unknown_subscription},
         "BadSubscriptionIdInvalid"},
        {"ResendData",
         ns0_text(ns0::Server),
         ns0::Server_ResendData,
         {unknown_subscription},
         "BadSubscriptionIdInvalid"},
    };
    const auto call = [&](const Method& method, json arguments) {
        const auto answered = peer_->request({{"op", "service"},
                                              {"type", "CallRequest"},
                                              {"fields",
                                               {{"methodsToCall",
                                                 {{{"objectId", method.object},
                                                   {"methodId", ns0_text(method.method)},
                                                   {"inputArguments", std::move(arguments)}}}}}}});
        EXPECT_TRUE(answered) << answered.error().text;
        if (!answered || answered->at("results").size() != 1) {
            return CallAnswer{"no answer", {}};
        }
        return CallAnswer{
            answered->at("results").at(0).get<std::string>(),
            answered->value("inputArgumentResults", json::array({json::array()})).at(0)};
    };
    const auto scalars = [](const Method& method) {
        json arguments = json::array();
        for (const Argument& argument : method.arguments) {
            arguments.push_back(method_argument(argument.type, argument.value));
        }
        return arguments;
    };
    const auto server_answers = [&] {
        auto read = peer_->request(
            {{"op", "read"}, {"nodeId", ns0_text(ns0::Server_ServerStatus_CurrentTime)}});
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(read->at("statusCode"), "Good");
    };
    for (const Method& method : methods) {
        SCOPED_TRACE(method.name);
        EXPECT_EQ(call(method, scalars(method)), (CallAnswer{method.answer, {}}));
        for (std::size_t at = 0; at < method.arguments.size(); ++at) {
            const Argument& declared = method.arguments[at];
            const std::vector<std::pair<std::string_view, json>> shapes = {
                {"null array", method_argument(declared.type, nullptr, true)},
                {"empty array", method_argument(declared.type, json::array(), true)},
                {"array of the scalar",
                 method_argument(declared.type, json::array({declared.value}), true)},
                {"empty array of structures",
                 method_argument("ExtensionObject", json::array(), true)},
                {"another type", method_argument("Double", 1.5)},
            };
            for (const auto& [shape, value] : shapes) {
                SCOPED_TRACE(fmt::format("argument {} as {}", at, shape));
                json arguments = scalars(method);
                arguments[at] = value;
                std::vector<std::string> checked(method.arguments.size(), "Good");
                checked[at] = "BadTypeMismatch";
                EXPECT_EQ(call(method, std::move(arguments)),
                          (CallAnswer{"BadInvalidArgument", checked}));
                ASSERT_NO_FATAL_FAILURE(server_answers());
            }
        }
        json missing = scalars(method);
        missing.erase(missing.size() - 1);
        EXPECT_EQ(call(method, std::move(missing)), (CallAnswer{"BadArgumentsMissing", {}}));
        json extra = scalars(method);
        extra.push_back(method_argument("UInt32", 1));
        EXPECT_EQ(call(method, std::move(extra)), (CallAnswer{"BadTooManyArguments", {}}));
    }
    // Every other method stays refused before its arguments are looked at.
    for (const std::uint32_t refused : {ns0::AcknowledgeableConditionType_Confirm,
                                        ns0::ConditionType_Enable, ns0::ConditionType_Disable}) {
        SCOPED_TRACE(refused);
        const Method method{"refused", on_condition, refused, {}, ""};
        EXPECT_EQ(
            call(method, json::array({method_argument("ByteString", nullptr, true),
                                      method_argument("ExtensionObject", json::array(), true)})),
            (CallAnswer{"BadNotExecutable", {}}));
    }
    ASSERT_NO_FATAL_FAILURE(server_answers());
}

// A node with more references than one answer takes is answered in pages; a
// Browse whose answer would pass the message limit is refused with
// BadResponseTooLarge on a channel that stays open, and a refused answer
// holds none of the session's few continuation points.
TEST_F(OpcUaPeerTest, BrowseIsPagedAndAnAnswerTooLargeIsRefusedOnTheOpenChannel) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    // Two full pages of children whose names are so long that two pages
    // fit into one message and three do not (each reference names its
    // child three times: node id, browse name, display name).
    const std::size_t children = std::size_t{2} * server_limits.references_per_node;
    const std::size_t name_length = std::size_t{2} * server_limits.message_size /
                                    (std::size_t{15} * server_limits.references_per_node);
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(add_object_node(server, string_id("Wide"), ns0_node_id(ns0::ObjectsFolder),
                                    "Wide", "Wide", ""));
        for (std::size_t i = 0; i < children; ++i) {
            const std::string name = fmt::format("{:0>{}}", i, name_length);
            ASSERT_TRUE(
                add_object_node(server, string_id(name), string_id("Wide"), name, name, ""));
        }
    }
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    const auto browse = [&](std::size_t times) {
        auto answered = peer_->request(
            {{"op", "browse_pages"}, {"nodeIds", std::vector<std::string>(times, "ns=1;s=Wide")}});
        EXPECT_TRUE(answered) << answered.error().text;
        return answered ? *answered : json();
    };
    // The children, the type definition and the folder that organizes it.
    const json whole = {{"statusCode", "Good"}, {"references", children + 2}, {"pages", 3}};
    EXPECT_EQ(browse(1), (json{{"serviceResult", "Good"}, {"results", {whole}}}));
    // Refused twice: the first refusal left the continuation points of its
    // pages free for the second.
    for (int refusal = 0; refusal < 2; ++refusal) {
        SCOPED_TRACE(refusal);
        EXPECT_EQ(browse(3).value("serviceResult", "none"), "BadResponseTooLarge");
    }
    EXPECT_EQ(browse(2), (json{{"serviceResult", "Good"}, {"results", {whole, whole}}}));
}

// The value of the condition's field along the browse names of namespace
// 0; none when the condition has no such field.
std::optional<Variant> field_value(ServerLock& server, const NodeId& condition,
                                   std::initializer_list<std::string_view> path) {
    NodeId node = condition;
    for (const std::string_view step : path) {
        auto child = find_child_by_browse_name(server, node, *qualified_name_ns0(step));
        if (!child) {
            return std::nullopt;
        }
        node = std::move(*child);
    }
    auto read = read_node_value(server, node);
    return read ? std::optional<Variant>(std::move(read->value)) : std::nullopt;
}

// A condition's confirmation and comment as a client would see them: the
// Id of ConfirmedState ("absent" when the condition has none) and the text of
// Comment.
std::pair<std::string, std::string> confirmation_of(ServerLock& server, const NodeId& condition) {
    std::string confirmed = "absent";
    if (auto id = field_value(server, condition, {"ConfirmedState", "Id"})) {
        const auto state = variant_to_bool(std::move(*id));
        confirmed = !state ? "unreadable" : *state ? "true" : "false";
    }
    std::string comment = "absent";
    if (auto text = field_value(server, condition, {"Comment"})) {
        const auto read = variant_to_localized_text(std::move(*text));
        comment = read ? std::string(ua_string_as_str(*read)) : "unreadable";
    }
    return {confirmed, comment};
}

// An alarm's state is the monitoring server's: a client's Confirm with the
// alarm's current EventId is refused and leaves its confirmation and its
// comment as they were.
TEST_F(OpcUaPeerTest, ConfirmIsRefusedAndLeavesTheAlarmAsItWas) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    NodeId condition;
    ASSERT_NO_FATAL_FAILURE(follow_device_condition(open, condition));
    std::pair<std::string, std::string> before;
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(set_condition_message(server, condition, "Sensor down"));
        ASSERT_TRUE(set_condition_active(server, condition));
        before = confirmation_of(server, condition);
    }
    auto event = peer_->request({{"op", "next_event"}, {"timeoutMs", 10000}});
    ASSERT_TRUE(event) << event.error().text;
    const json confirm = {
        {"objectId", "ns=1;s=Device.SensorDown"},
        {"methodId", ns0_text(ns0::AcknowledgeableConditionType_Confirm)},
        {"inputArguments",
         {{{"$type", "Variant"}, {"dataType", "ByteString"}, {"value", event->at("eventId")}},
          {{"$type", "Variant"},
           {"dataType", "LocalizedText"},
           {"value", {{"locale", "en-US"}, {"text", "confirmed by a stranger"}}}}}}};
    EXPECT_EQ(item_results("CallRequest", {{"methodsToCall", {confirm}}}),
              std::vector<std::string>{"BadNotExecutable"});
    ServerLock server = open.server.lock();
    EXPECT_EQ(confirmation_of(server, condition), before);
}

// A call refused for the state of the alarm it names, or for the class of
// the node it names as its method, is answered with the standard code and
// leaves nothing behind: no condition id kept for a refused Acknowledge or
// AddComment, no read past a node that is no method (the address sanitizers'
// build checks both, in the library too).
TEST_F(OpcUaPeerTest, ACallRefusedForTheAlarmsStateOrTheMethodsNodeClassLeavesNothingBehind) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    NodeId condition;
    ASSERT_NO_FATAL_FAILURE(follow_device_condition(open, condition));
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(set_condition_active(server, condition));
        ASSERT_TRUE(set_condition_acknowledged(server, condition));
    }
    // The acknowledgement's event carries the alarm's EventId now.
    json event_id;
    for (int events = 0; events < 4 && event_id.is_null(); ++events) {
        auto event = peer_->request({{"op", "next_event"}, {"timeoutMs", 10000}});
        ASSERT_TRUE(event) << event.error().text;
        if (event->at("ackedState") == "Acknowledged") {
            event_id = event->at("eventId");
        }
    }
    ASSERT_FALSE(event_id.is_null());
    const std::string on_condition = "ns=1;s=Device.SensorDown";
    const json arguments = {method_argument("ByteString", event_id),
                            method_argument("LocalizedText", {{"locale", "en-US"}, {"text", "x"}})};
    struct Case {
        std::string_view name;
        bool retained;
        std::string method;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"acknowledged already", true, ns0_text(ns0::AcknowledgeableConditionType_Acknowledge),
         "BadConditionBranchAlreadyAcked"},
        {"acknowledged, not retained", false,
         ns0_text(ns0::AcknowledgeableConditionType_Acknowledge), "BadConditionDisabled"},
        {"comment, not retained", false, ns0_text(ns0::ConditionType_AddComment),
         "BadConditionDisabled"},
        {"an object as the method", true, "ns=1;s=Device", "BadNodeClassInvalid"},
        {"a data type as the method", true, ns0_text(ns0::BaseDataType), "BadNodeClassInvalid"},
        {"a reference type as the method", true, ns0_text(ns0::HasComponent),
         "BadNodeClassInvalid"},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        {
            ServerLock server = open.server.lock();
            ASSERT_TRUE(set_condition_field(server, condition, "Retain",
                                            variant_from_bool(refused.retained)));
        }
        const json call = {{"objectId", on_condition},
                           {"methodId", refused.method},
                           {"inputArguments", arguments}};
        EXPECT_EQ(item_results("CallRequest", {{"methodsToCall", {call}}}),
                  std::vector<std::string>{refused.answer});
    }
}

// One client may hold only so much: its subscriptions, and the items of a
// subscription and of its session, are refused with the standard codes past
// their limits, and the library revises the fastest sampling, the largest
// queue and the longest lifetime. A client that monitors every value of a
// large site is served.
TEST_F(OpcUaPeerTest, LimitsRefuseAStrangerWithTheStandardCodesAndServeALargeSite) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    const NodeId status = string_id("Device.Status");
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(add_object_node(server, string_id("Device"), ns0_node_id(ns0::ObjectsFolder),
                                    "Device", "Device", ""));
        ASSERT_TRUE(add_variable_node(server, status, string_id("Device"), "Status", "Status", "",
                                      variant_from_ua_string(*ua_string_from_str("up"))));
    }
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    const json subscription = {{"requestedPublishingInterval", 60000},
                               {"requestedLifetimeCount", 15000},
                               {"requestedMaxKeepAliveCount", 10},
                               {"publishingEnabled", true}};
    std::vector<std::uint32_t> subscriptions;
    for (std::uint32_t i = 0; i < server_limits.subscriptions_per_session; ++i) {
        const json made = service("CreateSubscriptionRequest", subscription);
        ASSERT_EQ(made.at("serviceResult"), "Good");
        // Asked for longer, it lives at most its revised interval times count.
        EXPECT_EQ(made.at("response").at("revisedPublishingInterval").get<double>(),
                  server_limits.slowest_publishing_ms);
        EXPECT_EQ(made.at("response").at("revisedLifetimeCount").get<double>() *
                      server_limits.slowest_publishing_ms,
                  server_limits.longest_lifetime_ms);
        subscriptions.push_back(made.at("response").at("subscriptionId").get<std::uint32_t>());
    }
    EXPECT_EQ(service("CreateSubscriptionRequest", subscription).at("serviceResult"),
              "BadTooManySubscriptions");

    const std::uint32_t batch = server_limits.monitored_items_per_request;
    // Items that are not sampled, so that only their number counts.
    const auto fill = [&](std::uint32_t into, std::uint32_t count) {
        for (std::uint32_t made = 0; made < count; made += batch) {
            const json answered =
                create_time_items(into, std::min(batch, count - made), disabled, 1);
            ASSERT_EQ(answered.at("serviceResult"), "Good");
            const auto results = answered.at("results").get<std::vector<std::string>>();
            ASSERT_EQ(std::ranges::count(results, "Good"), std::ssize(results));
        }
    };
    const auto refused_one = [&](std::uint32_t into) {
        return create_time_items(into, 1, disabled, 1).at("results");
    };
    const json too_many = json::array({"BadTooManyMonitoredItems"});
    // More operations than one request may carry: none is done.
    EXPECT_EQ(create_time_items(subscriptions[0], server_limits.monitored_items_per_request + 1,
                                disabled, 1)
                  .at("serviceResult"),
              "BadTooManyOperations");
    // The largest queue and the fastest sampling, as the library revises them.
    const json revised = create_time_items(subscriptions[0], 1, reporting, 0xFFFFFFFFU);
    ASSERT_EQ(revised.at("results"), json::array({"Good"}));
    const json& first = revised.at("response").at("results").at(0);
    EXPECT_EQ(first.at("revisedQueueSize").get<std::uint32_t>(), server_limits.queue_size);
    EXPECT_EQ(first.at("revisedSamplingInterval").get<double>(), server_limits.fastest_sampling_ms);
    {
        SCOPED_TRACE("items of one subscription");
        ASSERT_NO_FATAL_FAILURE(
            fill(subscriptions[0], server_limits.monitored_items_per_subscription - 1));
        EXPECT_EQ(refused_one(subscriptions[0]), too_many);
    }
    {
        SCOPED_TRACE("items of the session");
        ASSERT_NO_FATAL_FAILURE(
            fill(subscriptions[1], server_limits.monitored_items_per_session -
                                       server_limits.monitored_items_per_subscription));
        EXPECT_EQ(refused_one(subscriptions[1]), too_many);
    }
    ASSERT_TRUE(peer_->request({{"op", "disconnect"}}));

    // Every value of a site of 10,000 sensors, at 1 s with queue 1.
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    constexpr std::size_t site = 60'000;
    auto monitored =
        peer_->request({{"op", "monitor_values"},
                        {"nodeIds", std::vector<std::string>(site, "ns=1;s=Device.Status")},
                        {"samplingInterval", 1000},
                        {"publishingInterval", 1000}});
    ASSERT_TRUE(monitored) << monitored.error().text;
    EXPECT_EQ(monitored->at("created"), site);
    EXPECT_TRUE(monitored->at("failed").empty());
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(
            write_value(server, status, variant_from_ua_string(*ua_string_from_str("down"))));
    }
    auto changed =
        peer_->request({{"op", "wait_values"}, {"value", "down"}, {"timeoutMs", 120000}});
    EXPECT_TRUE(changed) << changed.error().text;
}

// Links that make an item report others: one item triggers at most as many
// items as the server allows, and one request removes and adds at most as
// many links as it may name monitored items. Past either bound the standard
// code; within them the links are made and removed as asked, and a link the
// item has already is no new one.
TEST_F(OpcUaPeerTest, SetTriggeringIsBoundedPerRequestAndPerItem) {
    testing::TestServer open = start_server({.policies = {}, .modes = {}});
    ASSERT_NO_FATAL_FAILURE(connect_anonymous_peer(open.port));
    const json subscription =
        service("CreateSubscriptionRequest", {{"requestedPublishingInterval", 1000},
                                              {"requestedLifetimeCount", 100},
                                              {"requestedMaxKeepAliveCount", 10},
                                              {"publishingEnabled", true}});
    ASSERT_EQ(subscription.at("serviceResult"), "Good");
    const auto subscription_id =
        subscription.at("response").at("subscriptionId").get<std::uint32_t>();
    const std::uint32_t most = server_limits.triggering_links_per_item;
    // The trigger and one more target than it may link.
    const json items = create_time_items(subscription_id, most + 2, disabled, 1);
    ASSERT_EQ(items.at("serviceResult"), "Good");
    std::vector<std::uint32_t> ids;
    for (const json& item : items.at("response").at("results")) {
        ids.push_back(item.at("monitoredItemId").get<std::uint32_t>());
    }
    const std::uint32_t trigger = ids.front();
    const std::vector<std::uint32_t> targets(ids.begin() + 1, ids.end());
    const std::vector<std::uint32_t> allowed(targets.begin(), targets.begin() + most);
    const std::uint32_t one_more = targets.back();
    const std::uint32_t per_request = server_limits.monitored_items_per_request;

    struct Row {
        std::string_view name;
        std::vector<std::uint32_t> add;
        std::vector<std::uint32_t> remove;
        std::string service_result;
        std::vector<std::string> add_results;
        std::vector<std::string> remove_results;
    };
    const std::vector<std::string> all_good(most, "Good");
    // In order: each row finds the links the rows before it left.
    const std::vector<Row> rows = {
        {"more links to add than a request may name",
         std::vector<std::uint32_t>(per_request + 1, targets[0]),
         {},
         "BadTooManyOperations",
         {},
         {}},
        {"links to remove and to add, together more than a request may name",
         std::vector<std::uint32_t>(per_request / 2 + 1, targets[0]),
         std::vector<std::uint32_t>(per_request / 2, targets[0]),
         "BadTooManyOperations",
         {},
         {}},
        {"as many links as an item may have", allowed, {}, "Good", all_good, {}},
        {"one link more", {one_more}, {}, "Good", {"BadTooManyMonitoredItems"}, {}},
        {"a link the item has", {targets[0]}, {}, "Good", {"Good"}, {}},
        {"a link removed makes room for another",
         {one_more},
         {targets[0]},
         "Good",
         {"Good"},
         {"Good"}},
        {"a link no longer there", {}, {targets[0]}, "Good", {}, {"BadMonitoredItemIdInvalid"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const json answered = service("SetTriggeringRequest", {{"subscriptionId", subscription_id},
                                                               {"triggeringItemId", trigger},
                                                               {"linksToAdd", row.add},
                                                               {"linksToRemove", row.remove}});
        EXPECT_EQ(answered.at("serviceResult"), row.service_result);
        EXPECT_EQ(answered.value("addResults", std::vector<std::string>{}), row.add_results);
        EXPECT_EQ(answered.value("removeResults", std::vector<std::string>{}), row.remove_results);
    }
}

}  // namespace
}  // namespace opcua_binding
