#include "mevra_opcua_server/certificate_exchange.hpp"

#include "dvk_common/error.hpp"
#include "dvk_tracing.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace mevra_opcua_server {
namespace {
constexpr std::string_view kExchangeTarget = "mevra_opcua_server::certificate_exchange";

// A server without a certificate store takes every client certificate: there
// is no list to keep the client's certificate in, and no need for one.
bool without_verifier(const opcua_binding::Error& error) {
    return error.kind() == opcua_binding::Error::Kind::CertificateStoreNotAccessible;
}
}  // namespace

using vantic_source_opcua::AlarmSourceResult;
using vantic_source_opcua::ConnectMsg;
using vantic_source_opcua::GetCertificateMsg;
using vantic_source_opcua::SafeClient;

std::string ClientServerCertificateExchange::to_debug_string() const {
    return "ClientServerCertificateExchange(Server)";
}

dvk_runtime::Task<AlarmSourceResult> ClientServerCertificateExchange::add_client_certificate(
    dvk_actors::Handle<SafeClient> client) {
    auto certificate = co_await client.ask(GetCertificateMsg{});
    if (!certificate) {
        DVK_ERROR(kExchangeTarget, "Could not retrieve acknowledgement client certificate",
                  {"error", to_string(certificate.error())});
    } else if (*certificate) {
        DVK_DEBUG(kExchangeTarget, "Received acknowledgement client certificate");
        auto lock = server_->lock();
        const auto added =
            opcua_binding::add_in_memory_client_certificate(lock, std::move(**certificate));
        if (!added && !without_verifier(added.error())) {
            DVK_ERROR(kExchangeTarget, "Could not add client certificate to server",
                      {"error", to_string(added.error())});
        }
    }
    // Connect whatever became of the trust: a failure to trust is logged
    // above, and a server that checks certificates then refuses the client,
    // which is logged below. The exchange never fails the pool's request.
    const auto connected = co_await client.ask(ConnectMsg{});
    if (!connected) {
        DVK_ERROR(kExchangeTarget, "Connection to the OPC UA server could not be established",
                  {"error", to_string(connected.error())});
    }
    co_return AlarmSourceResult();
}

dvk_runtime::Task<AlarmSourceResult> ClientServerCertificateExchange::remove_client_certificate(
    dvk_actors::Handle<SafeClient> client) {
    auto certificate = co_await client.ask(GetCertificateMsg{});
    if (!certificate) {
        DVK_ERROR(kExchangeTarget, "Could not retrieve acknowledgment client certificate",
                  {"error", to_string(certificate.error())});
    } else if (*certificate) {
        auto lock = server_->lock();
        const auto removed =
            opcua_binding::remove_in_memory_client_certificate(lock, std::move(**certificate));
        if (!removed && !without_verifier(removed.error())) {
            DVK_ERROR(kExchangeTarget, "Could not remove client certificate from server",
                      {"error", to_string(removed.error())});
        }
    }
    co_return AlarmSourceResult();
}

dvk_actors::Handle<vantic_source_opcua::ClientPool> create_client_pool(
    const dvk_runtime::Executor& executor, std::shared_ptr<opcua_binding::Server> server,
    std::vector<dvk_certificate_manager::Certificate> server_certificates) {
    // The token that makes the pool's clients the server's own.
    opcua_binding::UserToken own_token = [&server] {
        auto lock = server->lock();
        return opcua_binding::own_client_token(lock);
    }();
    return vantic_source_opcua::spawn_client_pool(
        executor, std::make_unique<ClientServerCertificateExchange>(std::move(server)),
        std::move(server_certificates), std::move(own_token));
}

}  // namespace mevra_opcua_server
