#include "mevra_opcua_server/certificate_exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace mevra_opcua_server {
namespace {

using opcua_binding::testing::free_port;

struct TextError {
    std::string text;
};
std::string to_string(const TextError& error) {
    return error.text;
}

// Answers the exchange's requests as told and records them in order.
class ScriptedClient final : public InternalClient {
  public:
    enum class Certificate { Some, None, Fails };
    ScriptedClient(Certificate certificate, bool connects)
        : certificate_(certificate), connects_(connects) {}

    dvk_runtime::Task<
        dvk_common::Result<std::optional<dvk_certificate_manager::Certificate>, dvk_common::Cause>>
    get_certificate() override {
        calls.emplace_back("certificate");
        switch (certificate_) {
            case Certificate::Some:
                co_return std::optional(dvk_certificate_manager::test_certs::make_certificate());
            case Certificate::None:
                co_return std::optional<dvk_certificate_manager::Certificate>();
            case Certificate::Fails:
                break;
        }
        co_return dvk_common::unexpected(dvk_common::Cause(TextError{"client is gone"}));
    }
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> connect() override {
        calls.emplace_back("connect");
        if (!connects_) {
            co_return dvk_common::unexpected(dvk_common::Cause(TextError{"Maximum retries"}));
        }
        co_return dvk_common::Result<void, dvk_common::Cause>{};
    }

    std::vector<std::string> calls;

  private:
    Certificate certificate_;
    bool connects_;
};

// A server that accepts every client certificate, so it has no trust list.
class CertificateExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto builder = opcua_binding::ServerBuilder::create(free_port());
        ASSERT_TRUE(builder);
        auto server = std::move(*builder)
                          .security_policies({opcua_binding::SecurityPolicy::None})
                          .security_modes({opcua_binding::SecurityMode::None})
                          .build();
        ASSERT_TRUE(server) << dvk_common::error_chain_text(server.error());
        exchange_.emplace(std::make_shared<opcua_binding::Server>(std::move(*server)));
    }

    void add(const std::shared_ptr<ScriptedClient>& client) {
        ASSERT_TRUE(runtime_.block_on(exchange_->add_client_certificate(client)));
    }
    void remove(const std::shared_ptr<ScriptedClient>& client) {
        ASSERT_TRUE(runtime_.block_on(exchange_->remove_client_certificate(client)));
    }

    dvk_runtime::Runtime runtime_{1};
    std::optional<ClientServerCertificateExchange> exchange_;
};

TEST_F(CertificateExchangeTest, EveryFailureIsLoggedAndTheClientStillConnects) {
    struct Case {
        std::string name;
        ScriptedClient::Certificate certificate;
        bool connects;
        std::vector<std::string> add_errors;
        std::vector<std::string> remove_errors;
    };
    const std::vector<Case> cases = {
        {"no certificate", ScriptedClient::Certificate::None, true, {}, {}},
        {"no trust list",
         ScriptedClient::Certificate::Some,
         true,
         {"Could not add client certificate to server"},
         {"Could not remove client certificate from server"}},
        {"certificate unavailable",
         ScriptedClient::Certificate::Fails,
         false,
         {"Could not retrieve acknowledgement client certificate",
          "Connection to the OPC UA server could not be established"},
         {"Could not retrieve acknowledgment client certificate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = std::make_shared<ScriptedClient>(c.certificate, c.connects);
        const auto errors = [](const dvk_tracing::CaptureSubscriber& capture) {
            std::vector<std::string> messages;
            for (const auto& event : capture.events()) {
                // The server's own thread logs too.
                if (event.target == "mevra_opcua_server::certificate_exchange" &&
                    event.level == dvk_tracing::Level::Error) {
                    EXPECT_FALSE(event.fields.at("error").empty());
                    messages.push_back(event.message);
                }
            }
            return messages;
        };
        {
            const dvk_tracing::ScopedCapture capture;
            add(client);
            EXPECT_EQ(errors(*capture), c.add_errors);
        }
        EXPECT_EQ(client->calls, (std::vector<std::string>{"certificate", "connect"}));
        {
            const dvk_tracing::ScopedCapture capture;
            remove(client);
            EXPECT_EQ(errors(*capture), c.remove_errors);
        }
        EXPECT_EQ(client->calls.size(), 3U);  // removal never connects
    }
}

TEST_F(CertificateExchangeTest, AddErrorNamesTheMissingStore) {
    const dvk_tracing::ScopedCapture capture;
    add(std::make_shared<ScriptedClient>(ScriptedClient::Certificate::Some, true));
    const auto events = capture->find("Could not add client certificate to server");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].fields.at("error"),
              "The verification store to validate client certificates could not be accessed");
    EXPECT_EQ(capture->count("Received acknowledgement client certificate"), 1U);
    EXPECT_EQ(exchange_->to_debug_string(), "ClientServerCertificateExchange(Server)");
}

// An internal client over the binding's own client, as the alarm source has one.
class BindingClient final : public InternalClient {
  public:
    BindingClient(const opcua_binding::testing::Credentials& own,
                  const dvk_certificate_manager::Certificate& server_certificate,
                  std::uint16_t port)
        : client_(make(own, server_certificate)), address_("127.0.0.1:" + std::to_string(port)) {}

    dvk_runtime::Task<
        dvk_common::Result<std::optional<dvk_certificate_manager::Certificate>, dvk_common::Cause>>
    get_certificate() override {
        co_return std::optional(client_.certificate());
    }
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> connect() override {
        auto connected =
            co_await dvk_runtime::spawn_blocking([this] { return client_.connect(address_); });
        if (!connected) {
            co_return dvk_common::unexpected(dvk_common::Cause(std::move(connected).error()));
        }
        co_return dvk_common::Result<void, dvk_common::Cause>{};
    }

  private:
    static opcua_binding::Client make(const opcua_binding::testing::Credentials& own,
                                      const dvk_certificate_manager::Certificate& server) {
        auto client = opcua_binding::client_config(own.certificate, own.private_key, {server});
        if (!client) {
            throw std::runtime_error(dvk_common::error_chain_text(client.error()));
        }
        return std::move(*client);
    }

    opcua_binding::Client client_;
    std::string address_;
};

// The status server of a store without accept-all checks every client
// certificate; the exchange lets exactly the internal clients in.
TEST(StoreCheckedCertificateExchangeTest, TrustedClientConnectsAndIsCheckedAgainAfterRemoval) {
    namespace cm = dvk_certificate_manager;
    dvk_runtime::Runtime runtime(2);
    const opcua_binding::testing::TestStore store;
    Settings settings = Settings::default_value();
    settings.opcua.port = free_port();
    settings.opcua.certificate.store_path = cm::StoreLocation::directory(store.root());
    auto status = runtime.block_on(create_status_server(settings, runtime.executor()));
    ASSERT_TRUE(status) << dvk_common::error_chain_text(status.error());
    auto server = runtime.block_on(
        vantic_sink_opcua::request_server(status->server_pool, status->server_config));
    ASSERT_TRUE(server);

    // What the internal client trusts: the server's certificate out of the own bucket.
    const auto& fingerprint =
        std::get<vantic_sink_opcua::LoadFromStore>(status->server_config.security.certificate)
            .fingerprint;
    auto bucket = cm::open_own_bucket(store.open());
    ASSERT_TRUE(bucket);
    auto server_certificate =
        cm::find_certificate(*bucket, cm::CertificateQuery::thumbprint(fingerprint));
    ASSERT_TRUE(server_certificate && *server_certificate);
    const auto own = opcua_binding::testing::make_credentials();
    const auto client = [&] {
        return std::make_shared<BindingClient>(own, **server_certificate, settings.opcua.port);
    };

    // Unknown to the store, the client is refused and its certificate filed as rejected.
    // (The server tells the client only that the security check failed.)
    const auto refused = runtime.block_on(client()->connect());
    ASSERT_FALSE(refused);
    EXPECT_EQ(store.rejected_files().size(), 1U);

    ClientServerCertificateExchange exchange(*server);
    const dvk_tracing::ScopedCapture capture;
    const auto trusted = client();
    ASSERT_TRUE(runtime.block_on(exchange.add_client_certificate(trusted)));
    EXPECT_EQ(capture->count("Received acknowledgement client certificate"), 1U);
    EXPECT_EQ(capture->count("Could not add client certificate to server"), 0U);
    EXPECT_EQ(capture->count("Connection to the OPC UA server could not be established"), 0U);

    // Once removed, the same certificate meets the store's check again.
    ASSERT_TRUE(runtime.block_on(exchange.remove_client_certificate(trusted)));
    EXPECT_EQ(capture->count("Could not remove client certificate from server"), 0U);
    for (const auto& file : store.rejected_files()) {
        std::filesystem::remove(file);
    }
    EXPECT_FALSE(runtime.block_on(client()->connect()));
    EXPECT_EQ(store.rejected_files().size(), 1U);
}

}  // namespace
}  // namespace mevra_opcua_server
