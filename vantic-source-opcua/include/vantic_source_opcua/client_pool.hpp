#pragma once

// The client pool: one safe client per distinct ClientConfig, shared by every
// alarm source of that configuration and counted by its users. Around each
// safe client it calls the application's lifecycle hooks: after creating one,
// to make the server trust its certificate and connect it; before stopping
// one, to withdraw that trust. The pool itself never talks to the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_runtime/executor.hpp"
#include "opcua_binding/user_token.hpp"
#include "vantic_source_opcua/config.hpp"
#include "vantic_source_opcua/error.hpp"
#include "vantic_source_opcua/messages.hpp"

namespace vantic_source_opcua {

// What the application does around the life of each safe client. Both
// operations get a copy of the safe client's handle.
class ClientLifecycleHooks {
  public:
    ClientLifecycleHooks() = default;
    ClientLifecycleHooks(const ClientLifecycleHooks&) = delete;
    ClientLifecycleHooks& operator=(const ClientLifecycleHooks&) = delete;
    ClientLifecycleHooks(ClientLifecycleHooks&&) = delete;
    ClientLifecycleHooks& operator=(ClientLifecycleHooks&&) = delete;
    virtual ~ClientLifecycleHooks() = default;

    [[nodiscard]] virtual std::string to_debug_string() const = 0;
    // After the safe client was created, before anyone uses it; an error
    // fails the request that created it.
    [[nodiscard]] virtual dvk_runtime::Task<AlarmSourceResult> add_client_certificate(
        dvk_actors::Handle<SafeClient> client) = 0;
    // Before the safe client is stopped; an error is logged and the stop goes on.
    [[nodiscard]] virtual dvk_runtime::Task<AlarmSourceResult> remove_client_certificate(
        dvk_actors::Handle<SafeClient> client) = 0;
};

struct ClientEntry {
    dvk_actors::Handle<SafeClient> client;
    // Replies handed out for the entry minus the users that gave it back.
    std::uint64_t use_count = 0;
};

class ClientPool {
  public:
    static constexpr std::string_view actor_name = "ClientPool";
    static constexpr std::string_view module_path = "vantic_source_opcua::factory::client_pool";
    using Messages = dvk_actors::Messages<ConnectClientMsg, SourceQuitMsg>;
    using Context = dvk_actors::ActorContext<ClientPool>;

    // `trusted_server_certificates`: the certificates of the servers the safe
    // clients may connect to (the program's own server's); `user_token`: what
    // their sessions are activated with (the own server's token for its own
    // clients), or none for anonymous sessions.
    ClientPool(std::unique_ptr<ClientLifecycleHooks> exchange,
               std::vector<dvk_certificate_manager::Certificate> trusted_server_certificates,
               std::optional<opcua_binding::UserToken> user_token = std::nullopt);

    dvk_runtime::Task<ConnectClientMsg::Result> handle(ConnectClientMsg msg, Context& ctx);
    dvk_runtime::Task<SourceQuitMsg::Result> handle(SourceQuitMsg msg, Context& ctx);
    // Releases every client still in use, as their last use would.
    dvk_runtime::Task<void> on_stop(Context& ctx);

  private:
    // The entry's safe client, or the error of making one.
    dvk_runtime::Task<ConnectClientReply> connect(const ClientConfig& config, Context& ctx);
    // One use fewer; the last one withdraws the certificate, stops the safe
    // client, waits until it has stopped and removes the entry.
    dvk_runtime::Task<void> release_use(const ClientConfig& config);
    // Withdraws the client's certificate, stops it and waits until it has
    // stopped, its session closed.
    dvk_runtime::Task<void> stop_client(dvk_actors::Handle<SafeClient> client);

    std::unordered_map<ClientConfig, ClientEntry> clients_;
    std::unique_ptr<ClientLifecycleHooks> exchange_;
    std::vector<dvk_certificate_manager::Certificate> trusted_server_certificates_;
    std::optional<opcua_binding::UserToken> user_token_;
};

// Spawns the pool ("ClientPool" and the type's counter, a mailbox of 10).
// Its owner stops it, and waits for it, before the server its clients talk
// to stops.
[[nodiscard]] dvk_actors::Handle<ClientPool> spawn_client_pool(
    const dvk_runtime::Executor& executor, std::unique_ptr<ClientLifecycleHooks> exchange,
    std::vector<dvk_certificate_manager::Certificate> trusted_server_certificates,
    std::optional<opcua_binding::UserToken> user_token = std::nullopt);

}  // namespace vantic_source_opcua

// The three actors' messages carry each other's handles, so whoever names
// one of them gets the other two complete as well.
#include "vantic_source_opcua/safe_client.hpp"  // IWYU pragma: export
#include "vantic_source_opcua/source.hpp"       // IWYU pragma: export
