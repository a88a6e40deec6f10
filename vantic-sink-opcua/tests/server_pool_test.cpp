/*
 * Runs the server pool and the building of a server against real servers on local ports. The pool
 * tests request a server for a configuration, return it or drop it, and judge the outcome from
 * outside: whether the port is free, how many start events were captured and which error came
 * back. The build tests leave the pool out and look at the endpoints a client sees or at the error
 * for an unsuitable certificate. The last two tests cover the self-signed certificate, which needs
 * no store and no running server.
 */
#include "vantic_sink_opcua/server_pool.hpp"

#include <gtest/gtest.h>

#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_sink_opcua/server_build.hpp"
#include "vantic_sink_opcua/testing/sink_fixture.hpp"

namespace vantic_sink_opcua {
namespace {

namespace ua = opcua_binding;
using testing::OwnStore;
using testing::port_is_free;
using testing::test_server_config;
using ua::testing::free_port;

// The order of the members matters: config_ is made from store_ and port_, and destruction runs in
// reverse, so the world with its pool goes before the store and the capture.
class ServerPoolTest : public ::testing::Test {
  protected:
    dvk_tracing::ScopedCapture capture_;
    OwnStore store_;
    std::uint16_t port_ = free_port();
    ServerConfig config_ = test_server_config(store_, port_);
    testing::SinkWorld world_;

    // Blocks until the pool has answered, so consecutive calls in a test are strictly ordered.
    dvk_common::Result<SharedServer, OpcUaSinkError> request(const ServerConfig& config) {
        return world_.runtime.block_on(request_server(world_.pool, config));
    }
    // The reference is moved on to the pool. A copy left in the test would be one more user of the
    // server and could keep its port taken.
    void give_back(const ServerConfig& config, SharedServer server) {
        world_.runtime.block_on(return_server(world_.pool, config, std::move(server)));
    }
};

TEST_F(ServerPoolTest, EqualConfigurationsShareOneServerStartedOnce) {
    auto first = request(config_);
    auto second = request(config_);
    ASSERT_TRUE(first) << to_string(first.error());
    ASSERT_TRUE(second) << to_string(second.error());
    // The same address proves one shared object. Two servers could not listen on this port at the
    // same time anyway.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(capture_->count("Start new OPC UA server"), 1U);
    EXPECT_FALSE(port_is_free(port_));
}

TEST_F(ServerPoolTest, AnyDifferenceOnAUsedPortIsRefusedAndTheServerKeepsRunning) {
    auto running = request(config_);
    ASSERT_TRUE(running);
    ServerConfig dns = config_;
    dns.security.dns_name = "other.example";
    ServerConfig order = config_;
    order.security.policies = {ua::SecurityPolicy::None, ua::SecurityPolicy::Basic256Sha256};
    // A difference in one security setting is enough for a refusal. The pool does not restart or
    // adapt the running server, since its present users rely on the configuration they asked for.
    for (const ServerConfig& other : {dns, order}) {
        auto refused = request(other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), OpcUaSinkError::Kind::DifferentConfigsForPort);
        EXPECT_EQ(to_string(refused.error()),
                  "Requested different server configs for port " + std::to_string(port_));
    }
    std::vector<dvk_tracing::CapturedEvent> errors;
    // The filter by target leaves the pool's own events, one for each of the two refusals.
    for (const auto& event : capture_->find("")) {
        if (event.target == "vantic_sink_opcua::server_pool") {
            errors.push_back(event);
        }
    }
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0].level, dvk_tracing::Level::Error);
    // This asks once more to get the error text. The third refusal does not disturb the count
    // above, because errors holds copies taken before it.
    EXPECT_EQ(errors[0].fields.at("error"), to_string(request(dns).error()));
    EXPECT_FALSE(port_is_free(port_));
}

TEST_F(ServerPoolTest, TheLastReturnStopsTheServerAndANewRequestBuildsAgain) {
    auto first = request(config_);
    auto second = request(config_);
    ASSERT_TRUE(first && second);
    give_back(config_, std::move(*first));
    EXPECT_FALSE(port_is_free(port_)) << "another user still holds the server";
    // Only the port counts for a return.
    ServerConfig other = config_;
    other.application_info.name = "Another Name";
    // The return finds its server by the port although the application name differs. A request
    // with the same change would be refused.
    give_back(other, std::move(*second));
    EXPECT_TRUE(port_is_free(port_));
    auto again = request(config_);
    ASSERT_TRUE(again);
    EXPECT_EQ(capture_->count("Start new OPC UA server"), 2U);
}

TEST_F(ServerPoolTest, AReturnForAPortWithoutServerChangesNothing) {
    auto running = request(config_);
    ASSERT_TRUE(running);
    ServerConfig unused = config_;
    unused.port = free_port();
    // No server was requested for this port, so there is no reference to hand over. The return
    // must neither fail nor touch the server on the other port.
    give_back(unused, nullptr);
    EXPECT_FALSE(port_is_free(port_));
}

TEST_F(ServerPoolTest, AReferenceDroppedWithoutReturnStillFreesThePort) {
    auto dropped = request(config_);
    ASSERT_TRUE(dropped);
    // This was the one reference in the test, and the pool is not told. The port can become free
    // only if the pool itself does not keep the server alive.
    dropped->reset();
    // Nothing reports when such a server has ended, so the test waits for the port. After a proper
    // return it can check at once.
    EXPECT_TRUE(world_.runtime.block_on(
        dvk_runtime::testing::eventually([&] { return port_is_free(port_); })));
    auto again = request(config_);
    ASSERT_TRUE(again);
    EXPECT_EQ(capture_->count("Start new OPC UA server"), 2U);
}

TEST_F(ServerPoolTest, AFailedBuildLeavesNoEntryAndTheNextRequestBuildsAgain) {
    ServerConfig unknown = config_;
    // Twenty bytes are the length of a SHA-1 thumbprint, so the search fails because no
    // certificate matches and not because of the form. The error shows them as forty hex digits.
    testing::fingerprint_of(unknown).assign(20, 0xAB);
    auto failed = request(unknown);
    ASSERT_FALSE(failed);
    std::string hex;
    for (int i = 0; i < 20; ++i) {
        hex += "ab";
    }
    EXPECT_EQ(to_string(failed.error()), "Could not find certificate with fingerprint: " + hex);
    EXPECT_TRUE(port_is_free(port_));
    // The failed attempt used the same port with another fingerprint. Had it left an entry behind,
    // this request would be refused as a different configuration.
    EXPECT_TRUE(request(config_));
}

TEST_F(ServerPoolTest, AStoppedPoolIsACommunicationFailure) {
    auto state = world_.runtime.block_on(world_.pool.shutdown());
    // Waiting for the end makes sure that the request meets a stopped pool and not one that is
    // still stopping.
    world_.runtime.block_on(dvk_actors::wait_until_stopped(std::move(state)));
    auto refused = request(config_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), OpcUaSinkError::Kind::CommunicationFailure);
}

// The construction from a configuration, against the built server's endpoints.
class BuildServerTest : public ::testing::Test {
  protected:
    OwnStore store_;
    ServerConfig config_ = test_server_config(store_, free_port());
};

TEST_F(BuildServerTest, EmptyListsGiveTheSecureDefaults) {
    config_.security.policies.clear();
    config_.security.modes.clear();
    auto server = build_server(config_);
    ASSERT_TRUE(server) << dvk_common::error_chain_text(server.error());
    ua::testing::TestClient client(ua::testing::make_credentials());
    const auto endpoints = client.endpoints(config_.port);
    // Two policies with two modes each give four pairs. In OPC UA the mode numbers are 1 for None,
    // 2 for Sign and 3 for SignAndEncrypt, and the policy URI spells Aes128_Sha256_RsaOaep with
    // underscores, unlike the configuration.
    std::vector<std::pair<std::string, int>> expected;
    for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep"}) {
        for (int mode : {2, 3}) {
            expected.emplace_back(
                std::string("http://opcfoundation.org/UA/SecurityPolicy#") + policy, mode);
        }
    }
    for (const auto& endpoint : expected) {
        EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), endpoint), endpoints.end())
            << endpoint.first << " " << endpoint.second;
    }
    for (const auto& endpoint : endpoints) {
        EXPECT_NE(endpoint.second, 1) << "no unencrypted endpoint";
    }
}

TEST_F(BuildServerTest, OnlyTheOwnBucketsCertificateWithItsKeyAndUriIsTaken) {
    namespace cm = dvk_certificate_manager;
    // Each certificate has one defect: the first is merely trusted, the second has the right URI
    // but no key, and the third has its key but another URI. The error kind thus tells which check
    // refused it.
    const auto trusted_only = ua::testing::make_credentials({"Other", "urn:test:server"});
    store_.store().trust(trusted_only.certificate);
    const auto keyless = ua::testing::make_credentials({"Keyless", "urn:test:server"});
    store_.add(keyless, false);
    const auto foreign = ua::testing::make_credentials({"Foreign", "urn:test:elsewhere"});
    store_.add(foreign, true);
    const auto hex = [](const cm::Certificate& certificate) {
        return cm::thumbprint_text(cm::certificate_thumbprint(certificate));
    };
    struct Case {
        const char* name;
        const cm::Certificate* certificate;
        OpcUaSinkError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"trusted bucket only", &trusted_only.certificate,
         OpcUaSinkError::Kind::CertificateNotFound,
         "Could not find certificate with fingerprint: " + hex(trusted_only.certificate)},
        {"no key", &keyless.certificate, OpcUaSinkError::Kind::PrivateKeyNotAvailable,
         "Could not retrieve the private key for certificate with fingerprint: " +
             hex(keyless.certificate)},
        {"other application URI", &foreign.certificate,
         OpcUaSinkError::Kind::OpcUaServerConfigFailed, "Failure in configuring the OPC UA server"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ServerConfig config = config_;
        testing::fingerprint_of(config) = testing::thumbprint_of(*row.certificate);
        auto built = build_server(config);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind(), row.kind);
        EXPECT_EQ(to_string(built.error()), row.text);
    }
}

TEST_F(BuildServerTest, AStoreCertificateWithoutUriIsAccepted) {
    // A missing URI is accepted where a differing one is refused, as the case with the other
    // application URI above shows.
    const auto plain = ua::testing::make_credentials({"Plain", std::nullopt});
    store_.add(plain, true);
    testing::fingerprint_of(config_) = testing::thumbprint_of(plain.certificate);
    auto built = build_server(config_);
    EXPECT_TRUE(built) << dvk_common::error_chain_text(built.error());
}

TEST(CertificateRequest, SubjectDefaultsAndThePortAlwaysPresent) {
    ServerConfig config;
    config.port = 4855;
    config.application_info = {"urn:mevra:opcua", "Mevra OPC UA Server"};
    const auto request = self_signed_certificate_request(config);
    EXPECT_EQ(request.organization, "Dravik GmbH");
    EXPECT_EQ(request.common_name, "Mevra OPC UA Server");
    EXPECT_EQ(request.application_uri, "urn:mevra:opcua");
    EXPECT_EQ(request.country.size(), 2U);
    EXPECT_TRUE(request.organizational_unit);
    // Without a configured name the request leaves the DNS name out and does not invent one. The
    // port is passed on in both cases.
    EXPECT_EQ(request.dns_name, std::nullopt);
    EXPECT_EQ(request.port, 4855);
    config.security.dns_name = "opcua.example";
    EXPECT_EQ(self_signed_certificate_request(config).dns_name, "opcua.example");
}

TEST(CreateServerCertificate, GivesAParsedSelfSignedCertificateAndKey) {
    ServerConfig config;
    config.application_info = {"urn:mevra:opcua", "Mevra OPC UA Server"};
    config.security.dns_name = "localhost";
    auto created = create_server_certificate(config);
    ASSERT_TRUE(created) << dvk_common::error_chain_text(created.error());
    // Reads the URI back from the finished certificate, which proves that the request's value got
    // into it.
    EXPECT_EQ(ua::certificate_uri(created->certificate), "urn:mevra:opcua");
    EXPECT_FALSE(created->private_key.bytes().empty());
}

}  // namespace
}  // namespace vantic_sink_opcua
