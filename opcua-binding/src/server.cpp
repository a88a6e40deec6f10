#include "opcua_binding/server.hpp"

#include <open62541/plugin/eventloop.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "loop_waker.hpp"
#include "own_clients.hpp"
#include "port_check.hpp"
#include "server_internal.hpp"

namespace opcua_binding {

namespace {

using detail::server_target;

}  // namespace

void ServerLock::EventLoopRelease::operator()(UA_EventLoop* loop) const noexcept {
    loop->unlock(loop);
}

struct Server::State {
    explicit State(detail::LibServer lib_server)
        : server(std::move(lib_server)), event_loop(UA_Server_getConfig(server.get())->eventLoop) {}

    // Before `server`: the library's loop calls back into them until the
    // server is deleted.
    detail::LoopWaker waker;
    detail::OwnClients own_clients;
    detail::LibServer server;
    UA_EventLoop* event_loop;
    std::mutex lock;  // the server's one lock, with the event loop's
    std::atomic<bool> running{true};
    std::thread thread;
    // The shutdown status; stays empty when the loop ended by an exception.
    std::optional<StatusCode> result;

    ServerLock take_lock() {
        std::unique_lock guard(lock);
        event_loop->lock(event_loop);
        return {std::move(guard), event_loop, server.get()};
    }

    void loop() noexcept {
        try {
            while (running.load()) {
                // Waits for network events and the next timer with no lock
                // held; the library takes its event-loop lock for what it
                // handles, so holders of a ServerLock keep it out and are kept
                // out in turn only while it handles something.
                UA_Server_run_iterate(server.get(), true);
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
    install_own_clients(*UA_Server_getConfig(state->server.get()), state->own_clients);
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
    ServerLock held = server.lock();
    UA_Server_getConfig(lib(held))->sessionReclaimIdle = static_cast<double>(idle.count());
}

}  // namespace detail

}  // namespace opcua_binding
