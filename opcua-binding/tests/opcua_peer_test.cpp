// Drives node-opcua's client (tests/opcua-peer) against a server built here.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_peer/peer.hpp"
#include "server_fixture.hpp"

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
        // The certificate node-opcua creates itself carries a Netscape comment
        // encoded as UTF8String, which the structure check refuses; the peer
        // gets one of the same kind made here.
        const auto own = testing::make_credentials({"opcua-peer", "urn:opcua-peer:client"});
        write_pem(client_certificate(), [&](cm::OutputStream& out) {
            return cm::write_certificate(own.certificate, out);
        });
        write_pem(client_key(), [&](cm::OutputStream& out) {
            return cm::write_private_key(own.private_key, out);
        });
    }

    template <class Write>
    static void write_pem(const std::filesystem::path& file, Write write) {
        std::ofstream stream(file);
        cm::StdOutputStream out(stream);
        ASSERT_TRUE(write(out));
    }

    [[nodiscard]] std::filesystem::path server_certificate() const {
        return pki_.path() / "server.der";
    }
    [[nodiscard]] std::filesystem::path client_certificate() const {
        return pki_.path() / "client.pem";
    }
    [[nodiscard]] std::filesystem::path client_key() const { return pki_.path() / "client.key"; }

    json connect_request() {
        return {{"op", "connect"},
                {"endpointUrl", testing::endpoint_url(server_.port)},
                {"securityPolicy", "Basic256Sha256"},
                {"securityMode", "SignAndEncrypt"},
                {"pkiFolder", (pki_.path() / "peer").string()},
                {"serverCertificate", server_certificate().string()},
                {"certificateFile", client_certificate().string()},
                {"privateKeyFile", client_key().string()}};
    }

    TestStore store_;
    testing::TestServer server_ = start_server({.store = &store_});
    TempDir pki_;  // node-opcua's own certificate store
    std::optional<opcua_peer::Peer> peer_;
};

TEST_F(OpcUaPeerTest, TrustedClientBrowsesReadsAndReceivesTheAlarm) {
    const NodeId device = string_id("Device");
    const NodeId status = string_id("Device.Status");
    NodeId condition;
    {
        ServerLock server = server_.server.lock();
        ASSERT_TRUE(add_object_node(server, device, ns0_node_id(85), "Device", "Device", ""));
        ASSERT_TRUE(add_variable_node(server, status, device, "Status", "Status", "",
                                      variant_from_ua_string(*ua_string_from_str("up"))));
        auto created = create_condition(server, string_id("Device.SensorDown"), device,
                                        ns0_node_id(10637), *qualified_name(1, "SensorDown"));
        ASSERT_TRUE(created);
        condition = std::move(*created);
    }

    // Unknown at first: refused, and filed for the operator.
    const json request = connect_request();
    const auto refusal = peer_->request(request);
    ASSERT_FALSE(refusal);
    const auto rejected = store_.rejected_files();
    ASSERT_EQ(rejected.size(), 1U);
    std::filesystem::rename(rejected[0], store_.certs("trusted") / rejected[0].filename());

    auto connected = peer_->request(request);
    ASSERT_TRUE(connected) << connected.error().text;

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

}  // namespace
}  // namespace opcua_binding
