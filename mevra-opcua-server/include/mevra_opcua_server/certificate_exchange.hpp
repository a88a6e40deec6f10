#pragma once

// Trust for the program's own internal OPC UA clients: before such a client
// connects, its certificate joins the server's in-memory list of trusted
// client certificates, and leaves it when the client is dropped.

#include <memory>
#include <optional>
#include <string>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "opcua_binding/server.hpp"

namespace mevra_opcua_server {

// The two requests the exchange sends an internal client; the client pool
// answers them through its safe client's messages.
class InternalClient {
  public:
    InternalClient() = default;
    InternalClient(const InternalClient&) = delete;
    InternalClient& operator=(const InternalClient&) = delete;
    InternalClient(InternalClient&&) = delete;
    InternalClient& operator=(InternalClient&&) = delete;
    virtual ~InternalClient() = default;

    // A copy of the client's certificate (DER), or none.
    virtual dvk_runtime::Task<
        dvk_common::Result<std::optional<dvk_certificate_manager::Certificate>, dvk_common::Cause>>
    get_certificate() = 0;
    // Connects with the client's own attempts; completes when they have ended.
    virtual dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> connect() = 0;
};

// What the client pool calls for every client it creates and drops.
class ClientLifecycleHooks {
  public:
    ClientLifecycleHooks() = default;
    ClientLifecycleHooks(const ClientLifecycleHooks&) = delete;
    ClientLifecycleHooks& operator=(const ClientLifecycleHooks&) = delete;
    ClientLifecycleHooks(ClientLifecycleHooks&&) = delete;
    ClientLifecycleHooks& operator=(ClientLifecycleHooks&&) = delete;
    virtual ~ClientLifecycleHooks() = default;

    [[nodiscard]] virtual std::string to_debug_string() const = 0;
    virtual dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> add_client_certificate(
        std::shared_ptr<InternalClient> client) = 0;
    virtual dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>>
    remove_client_certificate(std::shared_ptr<InternalClient> client) = 0;
};

using ClientCertificateExchange = ClientLifecycleHooks;

// Trusts on the program's own server; every failure is logged, never
// reported, so the pool always goes on. The server's lock is held only around
// each change of the list, never while a client is waited for.
class ClientServerCertificateExchange final : public ClientLifecycleHooks {
  public:
    explicit ClientServerCertificateExchange(std::shared_ptr<opcua_binding::Server> server)
        : server_(std::move(server)) {}

    [[nodiscard]] std::string to_debug_string() const override;
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> add_client_certificate(
        std::shared_ptr<InternalClient> client) override;
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> remove_client_certificate(
        std::shared_ptr<InternalClient> client) override;

  private:
    std::shared_ptr<opcua_binding::Server> server_;
};

}  // namespace mevra_opcua_server
