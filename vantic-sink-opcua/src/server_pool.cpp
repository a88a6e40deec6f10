/*
 * Keeps the running OPC UA servers, one per port, and shares each among the sinks that ask for the
 * same configuration. A request either finds the port's entry or builds a server off the runtime's
 * workers and adds an entry. Users hold references to a common Lease, while the entry sees that
 * lease only weakly and so can tell when nobody is left. A server ends through remove_unused,
 * reached by a returned reference or by the notice a dying lease sends. Each entry has its own
 * generation number, which keeps a late notice from hitting a successor on the same port.
 */
#include "vantic_sink_opcua/server_pool.hpp"

#include <algorithm>
#include <utility>

#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "vantic_sink_opcua/server_build.hpp"

namespace vantic_sink_opcua {

namespace {

constexpr std::string_view kPoolTarget = ServerPool::module_path;

// Takes its arguments by value because it runs after the Lease that spawned it is gone; the
// coroutine's frame has to own all it uses.
dvk_runtime::Task<void> tell_released(ServerPoolHandle pool, std::uint16_t port,
                                      std::uint64_t generation) {
    // A pool that has stopped has released its servers already.
    (void)co_await pool.send(ServerReleasedMsg{{}, port, generation});
}

// What the users' references share. Its end, when the last user reference
// is gone (given back or simply dropped), tells the pool, so that a server
// nobody uses does not stay on its port.
struct Lease {
    Lease(std::shared_ptr<opcua_binding::Server> server_in,
          dvk_actors::WeakHandle<ServerPool> pool_in, std::uint16_t port_in,
          std::uint64_t generation_in)
        : server(std::move(server_in)),
          pool(std::move(pool_in)),
          port(port_in),
          generation(generation_in) {}
    // One lease stands for one notice. A copy would send a second one from its own destructor
    // while users still hold the first.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        // Destructors are noexcept by default, so an exception from upgrading, spawning or
        // allocating would end the program if it left this body.
        try {
            // While the runtime shuts down, the frames it drops release their
            // leases: spawn drops the notice unstarted then.
            if (auto handle = pool.upgrade(); handle && handle->is_running()) {
                // Taken before the handle is moved into the task, since the order in which a
                // call's arguments are evaluated is not fixed.
                const dvk_runtime::Executor executor = handle->executor();
                dvk_runtime::spawn(executor, tell_released(std::move(*handle), port, generation));
            }
        } catch (...) {  // NOLINT(bugprone-empty-catch): nobody waits for this notice
        }
    }

    std::shared_ptr<opcua_binding::Server> server;
    // Weak, so that a server still in use does not keep the pool itself alive.
    dvk_actors::WeakHandle<ServerPool> pool;
    std::uint16_t port;
    std::uint64_t generation;
};

void log_refusal(const OpcUaSinkError& error) {
    DVK_ERROR(kPoolTarget, "", {"error", to_string(error)});
}

}  // namespace

std::string new_server_pool_id() {
    return dvk_actors::next_actor_name<ServerPool>();
}

// Hands every user of an entry a reference to the same Lease, made at the first request and again
// after the earlier one has expired.
SharedServer ServerPool::user_reference(Entry& entry, Context& ctx) {
    if (auto existing = entry.users.lock()) {
        return existing;
    }
    auto lease =
        std::make_shared<Lease>(entry.server, ctx.handle, entry.config.port, entry.generation);
    // Read before the lease is moved away in the next statement.
    opcua_binding::Server* server = lease->server.get();
    // The aliasing constructor: the pointer leads to the server, but the count it shares is the
    // lease's. The last copy to go therefore ends the Lease, although the pool still holds the
    // server.
    SharedServer user(std::move(lease), server);
    entry.users = user;
    return user;
}

// Does nothing if the port has no entry, the entry is of another generation, or someone uses the
// server again. Say the server on port 5000 has generation 3 and is returned and erased, and a new
// request builds generation 4 there: the notice for 3 arrives late and must leave 4 running.
void ServerPool::remove_unused(std::uint16_t port, std::uint64_t generation) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [port](const Entry& entry) {
        return entry.config.port == port;
    });
    if (found == entries_.end() || found->generation != generation || !found->users.expired()) {
        return;
    }
    // The pool's reference is the last one: the server stops here.
    entries_.erase(found);
}

dvk_runtime::Task<RequestServerMsg::Result> ServerPool::handle(RequestServerMsg msg, Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kPoolTarget,
                                      "handle_request_server_msg");
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.config.port == msg.config.port;
    });
    if (found != entries_.end()) {
        // Sharing needs an equal configuration. A different one for a port already taken is
        // refused, and the running server stays as it is.
        if (found->config == msg.config) {
            co_return user_reference(*found, ctx);
        }
        log_refusal(OpcUaSinkError::different_configs_for_port(msg.config.port));
        co_return dvk_common::unexpected(
            OpcUaSinkError::different_configs_for_port(msg.config.port));
    }
    DVK_DEBUG(kPoolTarget, "Start new OPC UA server", {"config", to_debug_string(msg.config)});
    // Building makes a 4096-bit key for a self-signed certificate: off the
    // runtime's workers. The pool takes no other message meanwhile.
    auto built = co_await dvk_runtime::spawn_blocking(
        [config = msg.config] { return build_server(config); });
    if (!built) {
        log_refusal(built.error());
        co_return dvk_common::unexpected(std::move(built).error());
    }
    // Entered only after a successful build, so a failed one leaves the port free for another
    // request. The users start empty, which makes the call below create the lease.
    entries_.push_back(Entry{std::move(msg.config),
                             std::make_shared<opcua_binding::Server>(std::move(*built)),
                             {},
                             next_generation_++});
    co_return user_reference(entries_.back(), ctx);
}

dvk_runtime::Task<ReturnServerMsg::Result> ServerPool::handle(ReturnServerMsg msg,
                                                              Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kPoolTarget,
                                      "handle_return_server_msg");
    // Dropped before the check: while this reference lives, the entry's users have not expired and
    // remove_unused would keep the server.
    msg.server.reset();
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.config.port == msg.config.port;
    });
    if (found != entries_.end()) {
        // A return names only the port, so the generation is taken from the entry found.
        remove_unused(found->config.port, found->generation);
    }
    co_return ReturnServerMsg::Result();
}

dvk_runtime::Task<ServerReleasedMsg::Result> ServerPool::handle(ServerReleasedMsg msg,
                                                                Context& /*ctx*/) {
    remove_unused(msg.port, msg.generation);
    co_return ServerReleasedMsg::Result();
}

ServerPoolHandle spawn_server_pool(const dvk_runtime::Executor& executor) {
    return dvk_actors::ActorBuilder<ServerPool>(
               ServerPool{},
               dvk_actors::ActorOptions<ServerPool>{
                   new_server_pool_id(), {}, dvk_actors::default_mailbox_capacity})
        .spawn(executor);
}

dvk_runtime::Task<dvk_common::Result<SharedServer, OpcUaSinkError>> request_server(
    const ServerPoolHandle& pool, ServerConfig config) {
    return pool.ask(RequestServerMsg{{}, std::move(config)});
}

// Handle, configuration and server are taken by value so that they live in the coroutine's frame
// until the pool has answered.
dvk_runtime::Task<void> return_server(ServerPoolHandle pool, ServerConfig config,
                                      SharedServer server) {
    (void)co_await pool.ask(ReturnServerMsg{{}, std::move(config), std::move(server)});
}

}  // namespace vantic_sink_opcua
