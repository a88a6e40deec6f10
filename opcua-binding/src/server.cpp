#include "opcua_binding/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <open62541/plugin/eventloop.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "port_check.hpp"
#include "server_internal.hpp"
#include "session_slots.hpp"

namespace opcua_binding {

namespace {

using detail::server_target;
// A full server looks for a session to reclaim at most this often.
constexpr auto reclaim_check_interval = std::chrono::milliseconds(500);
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

// The library's event loop waits in the kernel for its sockets and timers and
// offers no call that ends that wait from another thread. This listening
// socket on loopback, registered with the loop, is that call: a connection to
// it ends the wait, and the loop closes the connection at once.
class LoopWaker {
  public:
    // Before the loop thread starts. False when the loop has no TCP support
    // or the socket cannot be opened; `wake` then does nothing.
    bool open(UA_EventLoop* loop) {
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

    // From any thread: ends the loop's current or next wait.
    void wake() const noexcept {
        if (port_ == 0) {
            return;
        }
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0) {
            return;
        }
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wake_connect_limit,
                     sizeof(wake_connect_limit));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback the kernel completes the connection before `connect`
        // returns, so closing right after still leaves it in the accept queue.
        (void)::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::close(socket);
    }

    // On the loop thread once it has stopped iterating: closed before the
    // shutdown, the listener does not cost the shutdown's iterations a turn.
    void close() noexcept {
        if (manager_ != nullptr) {
            manager_->closeConnection(manager_, listener_);
            manager_ = nullptr;
        }
    }

  private:
    static void on_connection(UA_ConnectionManager* manager, std::uintptr_t connection,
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

    // Written before the loop thread starts, read by `wake` after.
    UA_ConnectionManager* manager_ = nullptr;
    std::uintptr_t listener_ = 0;
    UA_UInt16 port_ = 0;
};

}  // namespace

void ServerLock::EventLoopRelease::operator()(UA_EventLoop* loop) const noexcept {
    loop->unlock(loop);
}

struct Server::State {
    explicit State(detail::LibServer lib_server)
        : server(std::move(lib_server)), event_loop(UA_Server_getConfig(server.get())->eventLoop) {}

    detail::LibServer server;
    UA_EventLoop* event_loop;
    std::mutex lock;  // the server's one lock, with the event loop's
    std::atomic<bool> running{true};
    LoopWaker waker;
    std::thread thread;
    // The shutdown status; stays empty when the loop ended by an exception.
    std::optional<StatusCode> result;
    // See reclaim_session_slot; the tests shorten it.
    std::atomic<std::chrono::milliseconds::rep> reclaim_idle_ms{
        detail::kSessionReclaimIdle.count()};
    std::chrono::steady_clock::time_point next_reclaim_check;

    ServerLock take_lock() {
        std::unique_lock guard(lock);
        event_loop->lock(event_loop);
        return {std::move(guard), event_loop, server.get()};
    }

    // On the loop thread, between two iterations.
    void reclaim_session_slot() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_reclaim_check) {
            return;
        }
        next_reclaim_check = now + reclaim_check_interval;
        const ServerLock held = take_lock();
        if (detail::reclaim_session_slot(server.get(),
                                         std::chrono::milliseconds(reclaim_idle_ms.load()))) {
            // The next one may be due at once.
            next_reclaim_check = now;
        }
    }

    void loop() noexcept {
        try {
            while (running.load()) {
                // Waits for network events and the next timer with no lock
                // held; the library takes its event-loop lock for what it
                // handles, so holders of a ServerLock keep it out and are kept
                // out in turn only while it handles something.
                UA_Server_run_iterate(server.get(), true);
                reclaim_session_slot();
            }
            waker.close();
            // The shutdown iterates the event loop itself and must not hold
            // its lock while it waits.
            const std::lock_guard held(lock);
            result = status_code_from_raw(UA_Server_run_shutdown(server.get()));
        } catch (...) {
            result.reset();
        }
    }

    void stop() noexcept {
        running.store(false);
        waker.wake();
        if (thread.joinable()) {
            thread.join();
            if (result) {
                DVK_INFO(server_target, "Result of server background thread",
                         {"sc", to_string(*result)});
            } else {
                DVK_WARN(server_target, "Server background thread panicked.");
            }
        }
        server.reset();
    }
};

Server::Server(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        if (state_) {
            state_->stop();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

Server::~Server() {
    if (state_) {
        state_->stop();
    }
}

ServerLock Server::lock() {
    return state_->take_lock();
}

namespace detail {

std::thread start_std_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

dvk_common::Result<Server, Error> ServerAccess::start(LibServer server, std::uint16_t port,
                                                      const ThreadStarter& start_thread) {
    DVK_TRY(check_port_free(port));
    if (auto started = check_status(UA_Server_run_startup(server.get())); !started) {
        return dvk_common::unexpected(Error::bad_or_uncertain_sc(started.error()));
    }
    auto state = std::make_unique<Server::State>(std::move(server));
    if (!state->waker.open(state->event_loop)) {
        DVK_WARN(server_target,
                 "Could not open the wake-up socket; stopping the server waits for its next timer");
    }
    try {
        state->thread = start_thread([raw = state.get()] { raw->loop(); });
    } catch (const std::system_error& error) {
        DVK_ERROR(server_target, "Could not start the server's background thread",
                  {"error", error.what()});
        UA_Server_run_shutdown(state->server.get());
        return dvk_common::unexpected(Error::bad_or_uncertain_sc_with_context(
            "Failed to start the server's background thread", StatusCode::Badresourceunavailable));
    }
    return Server(std::move(state));
}

void ServerAccess::set_session_reclaim_idle(Server& server, std::chrono::milliseconds idle) {
    server.state_->reclaim_idle_ms.store(idle.count());
}

}  // namespace detail

}  // namespace opcua_binding
