#include "mevra_opcua_server/certificate_exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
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

}  // namespace
}  // namespace mevra_opcua_server
