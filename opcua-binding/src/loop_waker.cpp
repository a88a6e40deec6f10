#include "loop_waker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace opcua_binding::detail {
namespace {

// A wake-up connection that the kernel cannot complete at once is given up
// after this; the loop then ends at its next timer instead.
constexpr timeval wake_connect_limit{.tv_sec = 1, .tv_usec = 0};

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

}  // namespace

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
    return manager->openConnection(manager, &map, this, nullptr, on_connection) ==
               UA_STATUSCODE_GOOD &&
           port_ != 0;
}

void LoopWaker::wake() const noexcept {
    if (port_ == 0) {
        return;
    }
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return;
    }
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wake_connect_limit, sizeof(wake_connect_limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the kernel completes the connection before `connect`
    // returns, so closing right after still leaves it in the accept queue.
    (void)::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::close(socket);
}

void LoopWaker::close() noexcept {
    if (manager_ != nullptr) {
        manager_->closeConnection(manager_, listener_);
        manager_ = nullptr;
    }
}

void LoopWaker::on_connection(UA_ConnectionManager* manager, std::uintptr_t connection,
                              void* application, void** /*context*/, UA_ConnectionState state,
                              const UA_KeyValueMap* params, UA_ByteString /*message*/) {
    auto* self = static_cast<LoopWaker*>(application);
    if (state != UA_CONNECTIONSTATE_ESTABLISHED) {
        return;
    }
    const UA_QualifiedName listen_port = UA_QUALIFIEDNAME(0, const_cast<char*>("listen-port"));
    const auto* port = static_cast<const UA_UInt16*>(
        UA_KeyValueMap_getScalar(params, listen_port, &UA_TYPES[UA_TYPES_UINT16]));
    if (port != nullptr) {
        self->manager_ = manager;
        self->listener_ = connection;
        self->port_ = *port;
        return;
    }
    // A wake-up: its work is done by ending the wait.
    manager->closeConnection(manager, connection);
}

}  // namespace opcua_binding::detail
