#pragma once

// The binding's own way to the library server inside a `Server`, and the
// start of a configured library server.

#include <open62541/server.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/server.hpp"

namespace opcua_binding::detail {

// The target of the running server's log events.
inline constexpr std::string_view server_target = "opcua_binding::server";

struct LibServerDelete {
    void operator()(UA_Server* server) const noexcept { UA_Server_delete(server); }
};
// A library server, owned: released with UA_Server_delete.
using LibServer = std::unique_ptr<UA_Server, LibServerDelete>;

// Starts the thread that runs `body`; throws std::system_error when no
// thread can be made (as std::thread does).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

[[nodiscard]] std::thread start_std_thread(std::function<void()> body);

struct ServerAccess {
    [[nodiscard]] static UA_Server* lib(ServerLock& lock) noexcept { return lock.server_; }
    [[nodiscard]] static dvk_common::Result<Server, Error> start(LibServer server,
                                                                 std::uint16_t port,
                                                                 const ThreadStarter& start_thread);
    // How long a session must be without requests before a new one may take
    // its place past a limit (see ServerLimits::session_reclaim_idle_ms).
    static void set_session_reclaim_idle(Server& server, std::chrono::milliseconds idle);
};

// The library server behind the held lock.
[[nodiscard]] inline UA_Server* lib(ServerLock& lock) noexcept {
    return ServerAccess::lib(lock);
}

// Checks that the TCP port can be bound (port 0 is not checked), starts the
// library server and its background thread. On failure the library server is
// shut down as far as it was started and deleted.
[[nodiscard]] inline dvk_common::Result<Server, Error> start_server(
    LibServer server, std::uint16_t port, const ThreadStarter& start_thread = start_std_thread) {
    return ServerAccess::start(std::move(server), port, start_thread);
}

// Drops the inverse of the instance's HasTypeDefinition reference from its
// type. The library keeps one on the type for every instance in the server
// (48 bytes each, about 90 with a string node id); OPC UA does not ask a
// server to expose the inverse of this non-hierarchical reference. The
// library reads it only to refuse deleting a type that has instances and
// changing a variable type's data type, value rank or array dimensions while
// it has some; the types the binding makes instances of are namespace 0's,
// which keep instances and subtypes of their own, so those refusals stay as
// they were. What cannot be dropped is kept. `instance` is the id the node
// got, which the library chooses for a null requested one.
void drop_type_back_reference(UA_Server* server, const UA_NodeId& instance,
                              const UA_NodeId& type) noexcept;

}  // namespace opcua_binding::detail
