#pragma once

// The actor that owns the running OPC UA servers: at most one per TCP port,
// shared by every user that asks for that port with an equal ServerConfig.
// A server is built when the first user of its port asks for it and stops
// when its last user has given it back or dropped its reference.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "opcua_binding/server.hpp"
#include "vantic_sink_opcua/error.hpp"
#include "vantic_sink_opcua/server_config.hpp"

namespace vantic_sink_opcua {

// One user's reference to a pooled server; every call into the server goes
// through the server's lock (`server->lock()`).
using SharedServer = std::shared_ptr<opcua_binding::Server>;

struct RequestServerMsg : dvk_actors::Ask<dvk_common::Result<SharedServer, OpcUaSinkError>> {
    ServerConfig config;
};

// Only the port of `config` is used.
struct ReturnServerMsg : dvk_actors::Ask<dvk_common::Result<void, OpcUaSinkError>> {
    ServerConfig config;
    SharedServer server;
};

// Sent by the pool to itself when the last user reference of a server is gone.
struct ServerReleasedMsg : dvk_actors::Tell<dvk_common::Result<void, OpcUaSinkError>> {
    std::uint16_t port = 0;
    std::uint64_t generation = 0;
};

class ServerPool {
  public:
    static constexpr std::string_view actor_name = "ServerPool";
    static constexpr std::string_view module_path = "vantic_sink_opcua::server_pool";
    using Messages = dvk_actors::Messages<RequestServerMsg, ReturnServerMsg, ServerReleasedMsg>;
    using Context = dvk_actors::ActorContext<ServerPool>;

    ServerPool() = default;
    ServerPool(ServerPool&&) noexcept = default;
    ServerPool& operator=(ServerPool&&) noexcept = default;
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;
    ~ServerPool() = default;

    dvk_runtime::Task<RequestServerMsg::Result> handle(RequestServerMsg msg, Context& ctx);
    dvk_runtime::Task<ReturnServerMsg::Result> handle(ReturnServerMsg msg, Context& ctx);
    dvk_runtime::Task<ServerReleasedMsg::Result> handle(ServerReleasedMsg msg, Context& ctx);

  private:
    struct Entry {
        ServerConfig config;
        std::shared_ptr<opcua_binding::Server> server;  // the pool's own
        // The references of the users share one lease, whose end tells the pool.
        std::weak_ptr<opcua_binding::Server> users;
        std::uint64_t generation = 0;
    };

    SharedServer user_reference(Entry& entry, Context& ctx);
    void remove_unused(std::uint16_t port, std::uint64_t generation);

    std::vector<Entry> entries_;
    std::uint64_t next_generation_ = 0;
};

using ServerPoolHandle = dvk_actors::Handle<ServerPool>;

// "ServerPool" followed by the pool counter (ServerPool0 first).
[[nodiscard]] std::string new_server_pool_id();

// An empty pool, spawned with a mailbox of 10 messages.
[[nodiscard]] ServerPoolHandle spawn_server_pool(const dvk_runtime::Executor& executor);

// The server of the configuration's port; `CommunicationFailure` when the
// pool cannot be asked or does not answer.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<SharedServer, OpcUaSinkError>> request_server(
    const ServerPoolHandle& pool, ServerConfig config);

// Gives the reference back and waits until the pool has handled it; never fails.
[[nodiscard]] dvk_runtime::Task<void> return_server(ServerPoolHandle pool, ServerConfig config,
                                                    SharedServer server);

}  // namespace vantic_sink_opcua
