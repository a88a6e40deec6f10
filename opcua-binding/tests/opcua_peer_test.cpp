// Drives node-opcua's client (tests/opcua-peer) against a server built here.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/client.hpp"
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

}  // namespace
}  // namespace opcua_binding
