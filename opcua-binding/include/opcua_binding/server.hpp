#pragma once

// The running OPC UA server: the library's server, the background thread that
// drives it and the server's one lock, with the operations that fill and
// update its address space. Every operation takes the held lock, so that no
// call reaches the library without it. The lock includes the library's event
// loop: while it is held the background thread handles no client request and
// no timer; it waits for network events without it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/status_code.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/user_token.hpp"
#include "opcua_binding/variant.hpp"

struct UA_Server;
struct UA_EventLoop;

namespace opcua_binding {

namespace detail {
struct ServerAccess;
}

class ServerLock;

// Made by `ServerBuilder::build`. Releasing it wakes and stops the background
// thread, shuts the library server down and deletes it.
class Server {
  public:
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Waits for the server's lock; the library is called only through the
    // returned lock, and only while it is held. Taking it twice on one thread
    // deadlocks.
    [[nodiscard]] ServerLock lock();

  private:
    friend struct detail::ServerAccess;
    struct State;
    explicit Server(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// The server's lock, held: every operation of the server takes one. Several
// operations under one lock are atomic towards clients and the other users.
class ServerLock {
  public:
    ServerLock(ServerLock&&) noexcept = default;
    ServerLock& operator=(ServerLock&&) noexcept = default;
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;
    ~ServerLock() = default;

  private:
    friend class Server;
    friend struct detail::ServerAccess;
    // Releases the library's event-loop lock taken for this holder.
    struct EventLoopRelease {
        void operator()(UA_EventLoop* loop) const noexcept;
    };
    ServerLock(std::unique_lock<std::mutex> guard, UA_EventLoop* held_loop,
               UA_Server* server) noexcept
        : guard_(std::move(guard)), held_loop_(held_loop), server_(server) {}
    // Released in the reverse order: the event loop first.
    std::unique_lock<std::mutex> guard_;
    std::unique_ptr<UA_EventLoop, EventLoopRelease> held_loop_;
    UA_Server* server_;
};

// An object node with an Organizes reference from the parent, type
// BaseObjectType, the browse name in the namespace of `requested`; empty texts
// become null texts. `ParsingString` for a text with a NUL character.
[[nodiscard]] dvk_common::Result<void, Error> add_object_node(
    ServerLock& server, const NodeId& requested, const NodeId& parent, std::string_view browse_name,
    std::string_view display_name, std::string_view description);

// A readable, not writable variable node of type BaseDataVariableType with
// the value's data type, value rank -1 for a scalar, 1 with array dimensions
// [0] for an array.
[[nodiscard]] dvk_common::Result<void, Error> add_variable_node(
    ServerLock& server, const NodeId& requested, const NodeId& parent, std::string_view browse_name,
    std::string_view display_name, std::string_view description, Variant initial_value);
[[nodiscard]] dvk_common::Result<void, Error> add_variable_node(
    ServerLock& server, const NodeId& requested, const NodeId& parent, std::string_view browse_name,
    std::string_view display_name, std::string_view description,
    const std::vector<UaString>& initial_value);

[[nodiscard]] dvk_common::Result<void, Error> write_value(ServerLock& server, const NodeId& node,
                                                          Variant value);
// The list as a String array (an empty list: an empty array).
[[nodiscard]] dvk_common::Result<void, Error> write_value(ServerLock& server, const NodeId& node,
                                                          const std::vector<UaString>& value);

// False for a node id the server does not know.
[[nodiscard]] dvk_common::Result<bool, Error> node_exists(ServerLock& server, const NodeId& node);

// The first target of the forward hierarchical references from `start` whose
// browse name is `name`; BadNoMatch when there is none.
[[nodiscard]] dvk_common::Result<NodeId, StatusCode> find_child_by_browse_name(ServerLock& server,
                                                                               NodeId start,
                                                                               QualifiedName name);

// The certificates of the program's own internal clients of the server, in
// its in-memory list of trusted ones: `CertificateStoreNotAccessible` when
// the server verifies no client certificates. Removal deletes every equal
// entry and succeeds when there is none. (What makes a session the own
// client's is its user token, not its certificate.)
[[nodiscard]] dvk_common::Result<void, Error> add_in_memory_client_certificate(
    ServerLock& server, dvk_certificate_manager::Certificate certificate);
[[nodiscard]] dvk_common::Result<void, Error> remove_in_memory_client_certificate(
    ServerLock& server, dvk_certificate_manager::Certificate certificate);

// The certificate the server presents on its secure endpoints (the one its
// own internal clients must trust); none when it has only unsecured ones.
[[nodiscard]] std::optional<dvk_certificate_manager::Certificate> own_certificate(
    ServerLock& server);

// The user token of the program's own internal clients of the server, made
// at each start of the server; it never leaves the program. A session
// activated with it, over any endpoint, is the own client's: counted apart
// from the strangers' and never refused for what they hold.
[[nodiscard]] UserToken own_client_token(ServerLock& server);

}  // namespace opcua_binding
