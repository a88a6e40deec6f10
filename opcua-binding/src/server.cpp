#include "opcua_binding/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
constexpr std::uint16_t longest_sleep_ms = 50;
// A full server looks for a session to reclaim at most this often.
constexpr auto reclaim_check_interval = std::chrono::milliseconds(500);

}  // namespace

struct Server::State {
    explicit State(detail::LibServer lib_server) : server(std::move(lib_server)) {}

    detail::LibServer server;
    std::mutex lock;  // the server's one lock
    std::atomic<bool> running{true};
    // Wakes the sleeping loop when the drop begins.
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::thread thread;
    // The shutdown status; stays empty when the loop ended by an exception.
    std::optional<StatusCode> result;
    // See reclaim_session_slot; the tests shorten it.
    std::atomic<std::chrono::milliseconds::rep> reclaim_idle_ms{
        detail::kSessionReclaimIdle.count()};
    std::chrono::steady_clock::time_point next_reclaim_check;

    // Under the lock, after an iteration.
    void reclaim_session_slot() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_reclaim_check) {
            return;
        }
        next_reclaim_check = now + reclaim_check_interval;
        if (detail::reclaim_session_slot(server.get(),
                                         std::chrono::milliseconds(reclaim_idle_ms.load()))) {
            // The next one may be due at once.
            next_reclaim_check = now;
        }
    }

    void loop() noexcept {
        try {
            while (running.load()) {
                std::uint16_t wait_ms = 0;
                {
                    const std::lock_guard held(lock);
                    wait_ms = UA_Server_run_iterate(server.get(), false);
                    reclaim_session_slot();
                }
                std::unique_lock sleeping(wake_mutex);
                wake.wait_for(sleeping,
                              std::chrono::milliseconds(std::min(wait_ms, longest_sleep_ms)),
                              [this] { return !running.load(); });
            }
            const std::lock_guard held(lock);
            result = status_code_from_raw(UA_Server_run_shutdown(server.get()));
        } catch (...) {
            result.reset();
        }
    }

    void stop() noexcept {
        {
            const std::lock_guard sleeping(wake_mutex);
            running.store(false);
        }
        wake.notify_all();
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
    return {std::unique_lock(state_->lock), state_->server.get()};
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
