#include "loop_waker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace opcua_binding::detail {
namespace {

// A connection that the kernel cannot complete at once is given up after
// this; the loop then ends at its next timer instead.
constexpr timeval wake_connect_limit{.tv_sec = 1, .tv_usec = 0};
// Turns of the loop within the opening; two are enough.
constexpr int max_opening_turns = 8;

UA_ConnectionManager* tcp_connection_manager(UA_EventLoop* loop) {
    const UA_String tcp = UA_STRING_STATIC("tcp");
    for (UA_EventSource* source = loop->eventSources; source != nullptr; source = source->next) {
        if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER) {
            continue;
        }
        auto* manager = reinterpret_cast<UA_ConnectionManager*>(source);
        if (UA_String_equal(&manager->protocol, &tcp)) {
            return manager;
        }
    }
    return nullptr;
}

// A non-blocking socket connected to the port on loopback, or -1. On
// loopback the kernel completes the connection before `connect` returns; it
// waits in the listener's queue until the loop accepts it.
int connect_on_loopback(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return -1;
    }
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wake_connect_limit, sizeof(wake_connect_limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

}  // namespace

LoopWaker::~LoopWaker() {
    if (wake_socket_ >= 0) {
        ::close(wake_socket_);
    }
}

bool LoopWaker::open(UA_EventLoop* loop) {
    UA_ConnectionManager* manager = tcp_connection_manager(loop);
    if (manager == nullptr) {
        return false;
    }
    UA_String address = UA_STRING_STATIC("127.0.0.1");
    UA_UInt16 any_port = 0;
    UA_Boolean listen = true;
    std::array<UA_KeyValuePair, 3> params{};
    params[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("address"));
    UA_Variant_setScalar(&params[0].value, &address, &UA_TYPES[UA_TYPES_STRING]);
    params[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("port"));
    UA_Variant_setScalar(&params[1].value, &any_port, &UA_TYPES[UA_TYPES_UINT16]);
    params[2].key = UA_QUALIFIEDNAME(0, const_cast<char*>("listen"));
    UA_Variant_setScalar(&params[2].value, &listen, &UA_TYPES[UA_TYPES_BOOLEAN]);
    const UA_KeyValueMap map{.mapSize = params.size(), .map = params.data()};
    // The listening socket is announced from within the call.
    if (manager->openConnection(manager, &map, this, nullptr, on_connection) !=
            UA_STATUSCODE_GOOD ||
        !listening_) {
        return false;
    }
    wake_socket_ = connect_on_loopback(port_);
    if (wake_socket_ < 0) {
        close();
        return false;
    }
    open_.store(true);
    // The loop takes the connection in and closes the listener in its next
    // two turns. Taken here, while no other thread runs the loop, they happen
    // within the opening, and so do the library's log lines about them,
    // rather than at a later turn amid other work.
    for (int turn = 0; turn < max_opening_turns && (listening_ || !accepted_open_); ++turn) {
        if (loop->run(loop, 0) != UA_STATUSCODE_GOOD) {
            break;
        }
    }
    return true;
}

void LoopWaker::wake() const noexcept {
    if (!open_.load()) {
        return;
    }
    // A full buffer means a wake is pending already.
    const char byte = 0;
    (void)::send(wake_socket_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void LoopWaker::close() noexcept {
    open_.store(false);
    if (manager_ == nullptr) {
        return;
    }
    // The library forgets each connection through `on_connection`.
    if (listening_) {
        manager_->closeConnection(manager_, listener_);
    }
    if (accepted_open_) {
        manager_->closeConnection(manager_, accepted_);
    }
}

void LoopWaker::forget(std::uintptr_t connection) noexcept {
    if (listening_ && connection == listener_) {
        listening_ = false;
    } else if (accepted_open_ && connection == accepted_) {
        accepted_open_ = false;
    } else {
        return;
    }
    if (!accepted_open_) {
        // Gone before its connection came, or the connection itself: no wake
        // reaches the loop any more.
        open_.store(false);
    }
}

bool LoopWaker::is_own(std::uintptr_t connection) const noexcept {
    // The library names a connection by its socket.
    sockaddr_in peer{};
    socklen_t peer_size = sizeof(peer);
    sockaddr_in own{};
    socklen_t own_size = sizeof(own);
    return ::getpeername(static_cast<int>(connection), reinterpret_cast<sockaddr*>(&peer),
                         &peer_size) == 0 &&
           ::getsockname(wake_socket_, reinterpret_cast<sockaddr*>(&own), &own_size) == 0 &&
           peer.sin_family == AF_INET && own.sin_family == AF_INET &&
           peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr;
}

void LoopWaker::on_connection(UA_ConnectionManager* manager, std::uintptr_t connection,
                              void* application, void** /*context*/, UA_ConnectionState state,
                              const UA_KeyValueMap* params, UA_ByteString /*message*/) {
    auto* self = static_cast<LoopWaker*>(application);
    if (state == UA_CONNECTIONSTATE_CLOSING || state == UA_CONNECTIONSTATE_CLOSED) {
        self->forget(connection);
        return;
    }
    if (state != UA_CONNECTIONSTATE_ESTABLISHED) {
        return;
    }
    const UA_QualifiedName listen_port = UA_QUALIFIEDNAME(0, const_cast<char*>("listen-port"));
    const auto* port = static_cast<const UA_UInt16*>(
        UA_KeyValueMap_getScalar(params, listen_port, &UA_TYPES[UA_TYPES_UINT16]));
    if (port != nullptr) {
        self->manager_ = manager;
        self->listener_ = connection;
        self->listening_ = true;
        self->port_ = *port;
        return;
    }
    if (self->accepted_open_ && connection == self->accepted_) {
        // The wake-up bytes: their work is done by ending the wait.
        return;
    }
    if (self->accepted_open_ || !self->is_own(connection)) {
        // Someone else's: only the waker's own connection stays.
        manager->closeConnection(manager, connection);
        return;
    }
    // Nothing else needs the listener after it.
    self->accepted_ = connection;
    self->accepted_open_ = true;
    if (self->listening_) {
        manager->closeConnection(manager, self->listener_);
    }
}

}  // namespace opcua_binding::detail
