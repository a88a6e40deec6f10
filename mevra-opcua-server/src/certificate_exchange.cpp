#include "mevra_opcua_server/certificate_exchange.hpp"

#include "dvk_tracing.hpp"

namespace mevra_opcua_server {
namespace {
constexpr std::string_view kExchangeTarget = "mevra_opcua_server::certificate_exchange";
}  // namespace

std::string ClientServerCertificateExchange::to_debug_string() const {
    return "ClientServerCertificateExchange(Server)";
}

dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>>
ClientServerCertificateExchange::add_client_certificate(std::shared_ptr<InternalClient> client) {
    auto certificate = co_await client->get_certificate();
    if (!certificate) {
        DVK_ERROR(kExchangeTarget, "Could not retrieve acknowledgement client certificate",
                  {"error", certificate.error().text()});
    } else if (*certificate) {
        DVK_DEBUG(kExchangeTarget, "Received acknowledgement client certificate");
        auto lock = server_->lock();
        const auto added =
            opcua_binding::add_in_memory_client_certificate(lock, std::move(**certificate));
        if (!added) {
            DVK_ERROR(kExchangeTarget, "Could not add client certificate to server",
                      {"error", to_string(added.error())});
        }
    }
    // Connect also when trusting failed: a server without a verifier takes
    // every client certificate.
    const auto connected = co_await client->connect();
    if (!connected) {
        DVK_ERROR(kExchangeTarget, "Connection to the OPC UA server could not be established",
                  {"error", connected.error().text()});
    }
    co_return dvk_common::Result<void, dvk_common::Cause>{};
}

dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>>
ClientServerCertificateExchange::remove_client_certificate(std::shared_ptr<InternalClient> client) {
    auto certificate = co_await client->get_certificate();
    if (!certificate) {
        DVK_ERROR(kExchangeTarget, "Could not retrieve acknowledgment client certificate",
                  {"error", certificate.error().text()});
    } else if (*certificate) {
        auto lock = server_->lock();
        const auto removed =
            opcua_binding::remove_in_memory_client_certificate(lock, std::move(**certificate));
        if (!removed) {
            DVK_ERROR(kExchangeTarget, "Could not remove client certificate from server",
                      {"error", to_string(removed.error())});
        }
    }
    co_return dvk_common::Result<void, dvk_common::Cause>{};
}

}  // namespace mevra_opcua_server
