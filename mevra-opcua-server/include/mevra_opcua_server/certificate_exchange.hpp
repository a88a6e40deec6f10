#pragma once

// Trust for the program's own internal OPC UA clients: before such a client
// connects, its certificate joins the server's in-memory list of trusted
// client certificates, and leaves it when the client is dropped. The client
// pool of the alarm sources calls it around the life of each safe client.

#include <memory>
#include <string>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_runtime/executor.hpp"
#include "opcua_binding/server.hpp"
#include "vantic_source_opcua/client_pool.hpp"

namespace mevra_opcua_server {

// Trusts on the program's own server; every failure is logged, never
// reported, so the pool always goes on. The server's lock is held only around
// each change of the list, never while a client is waited for.
class ClientServerCertificateExchange final : public vantic_source_opcua::ClientLifecycleHooks {
  public:
    explicit ClientServerCertificateExchange(std::shared_ptr<opcua_binding::Server> server)
        : server_(std::move(server)) {}

    // ClientServerCertificateExchange(Server).
    [[nodiscard]] std::string to_debug_string() const override;
    // Trusts the client's certificate, then connects the client and waits
    // for its attempts to end.
    [[nodiscard]] dvk_runtime::Task<vantic_source_opcua::AlarmSourceResult> add_client_certificate(
        dvk_actors::Handle<vantic_source_opcua::SafeClient> client) override;
    // Withdraws the trust; neither stops nor disconnects the client.
    [[nodiscard]] dvk_runtime::Task<vantic_source_opcua::AlarmSourceResult>
    remove_client_certificate(dvk_actors::Handle<vantic_source_opcua::SafeClient> client) override;

  private:
    std::shared_ptr<opcua_binding::Server> server_;
};

// The one client pool of the program, its certificate exchange on `server`;
// its safe clients trust `server_certificates` (the server's own) and are
// the server's own clients, by the server's user token for them. The
// application never stops it: it ends with the runtime.
[[nodiscard]] dvk_actors::Handle<vantic_source_opcua::ClientPool> create_client_pool(
    const dvk_runtime::Executor& executor, std::shared_ptr<opcua_binding::Server> server,
    std::vector<dvk_certificate_manager::Certificate> server_certificates);

}  // namespace mevra_opcua_server
