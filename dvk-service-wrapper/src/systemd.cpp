/*
 * Runs a service under systemd: SIGTERM and SIGINT become a stop control, and status reports
 * become datagrams to the notify socket. The dispatcher runs the service's main function on a
 * thread of its own while the calling thread polls a signalfd and an eventfd. The eventfd is
 * written when a handler is registered and when the main function returns. The handler, the
 * pending stop and the end flag are shared between those threads under mutex_.
 */
#include "dvk_service_wrapper/systemd.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {
namespace {

using dvk_common::unexpected;
using platform::UniqueFd;

ServiceControlError last_control_error() {
    return ServiceControlError::winapi(platform::last_os_error());
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The socket address of NOTIFY_SOCKET's value.
dvk_common::Result<std::pair<sockaddr_un, socklen_t>, ServiceControlError> notify_address(
    std::string_view socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = !socket.empty() && socket.front() == '@';
    if (socket.empty() || (!abstract && socket.front() != '/')) {
        return unexpected(ServiceControlError::winapi(platform::errno_error(EAFNOSUPPORT)));
    }
    // A path needs room for its closing NUL, an abstract name does not: with Linux's 108 bytes of
    // sun_path, a path may have 107 bytes and an abstract name 108, its '@' included.
    if (socket.size() > sizeof(address.sun_path) - (abstract ? 0 : 1)) {
        return unexpected(ServiceControlError::winapi(platform::errno_error(ENAMETOOLONG)));
    }
    std::memcpy(address.sun_path, socket.data(), socket.size());
    if (abstract) {
        // An abstract address has a NUL byte where the text form has '@'.
        address.sun_path[0] = '\0';
    }
    // The kernel takes every byte within the length as part of an abstract name, so no closing NUL
    // is counted there. On Linux, where sun_path starts at offset 2, "/run/n" gives 2 + 6 + 1 = 9
    // and "@n" gives 2 + 2 = 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                               (abstract ? 0 : 1));
    return std::pair{address, length};
}

}  // namespace

std::string notify_message(const ServiceStatus& status) {
    switch (status.current_state) {
        case ServiceState::Running:
            return "READY=1\nSTATUS=running";
        case ServiceState::StopPending:
            // systemd expects microseconds, so a hint of 3000 ms is sent as 3000000. The value is
            // widened first because a 32-bit product would overflow from 4294968 ms on.
            return "STOPPING=1\nEXTEND_TIMEOUT_USEC=" +
                   std::to_string(std::uint64_t{status.wait_hint_ms} * 1000) +
                   "\nSTATUS=stop pending, wait hint " + std::to_string(status.wait_hint_ms) +
                   " ms";
        case ServiceState::Stopped:
            return "STATUS=stopped, exit code " + to_debug_string(status.exit_code) +
                   " (win32 exit code " + std::to_string(status.exit_code.win32_exit_code()) +
                   ", service-specific exit code " +
                   std::to_string(status.exit_code.service_specific_exit_code()) + ")";
        // No READY=1 goes out while starting, only the status text, so a unit that waits for
        // readiness stays in its starting phase.
        case ServiceState::StartPending:
            break;
    }
    return "STATUS=" + to_string(status.current_state);
}

SystemdController::SystemdController(std::string notify_socket)
    : notify_socket_(std::move(notify_socket)) {
    // Threads started later inherit this mask. A stop signal that is blocked in all threads stays
    // pending for the signalfd instead of ending the process, so the controller has to be made
    // before other threads start.
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

dvk_common::Result<void, ServiceControlError> SystemdController::run_dispatcher(
    std::string_view service_name, ServiceMain service_main) {
    // Only the check matters here: an unusable socket name fails before the service thread exists,
    // not at the first status report.
    DVK_TRY(notify_address(notify_socket_));
    // Opened before the service thread starts, because set_service_status uses it without taking
    // mutex_.
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) {
        return unexpected(last_control_error());
    }
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
        return unexpected(last_control_error());
    }
    // The calling thread need not be the one that made the controller, so the signals are blocked
    // again before the service thread inherits its mask.
    const sigset_t signals = stop_signals();
    if (const int failed = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); failed != 0) {
        return unexpected(ServiceControlError::winapi(platform::errno_error(failed)));
    }
    // Non-blocking, since the loop below reads until nothing is left; a blocking read would hang
    // there.
    const UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signal_fd) {
        return unexpected(last_control_error());
    }

    // The reference to service_main stays valid because the thread is joined before this function
    // returns; the name is copied into the thread's own string.
    std::thread service([this, &service_main, name = std::string(service_name)] {
        service_main({name});
        {
            const std::lock_guard lock(mutex_);
            // Set before the wake-up, so that the dispatcher finds the flag when it looks after
            // waking.
            service_ended_ = true;
        }
        wake_dispatcher();
    });

    std::array<pollfd, 2> watched{{{signal_fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    while (true) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without its wake-ups the dispatcher can only wait for the end.
            DVK_ERROR(service_wrapper_target, "waiting for stop signals failed",
                      {"error", platform::last_os_error()});
            break;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            // Takes every queued signal; several that arrive together merge into one pending stop.
            while (::read(signal_fd.get(), &info, sizeof info) == sizeof info) {
                DVK_DEBUG(service_wrapper_target, "stop signal received",
                          {"signal", info.ssi_signo});
                {
                    const std::lock_guard lock(mutex_);
                    stop_pending_ = true;
                }
            }
        }
        if ((watched[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // One read resets the eventfd's counter to zero however many wake-ups were written.
            // Left unread, it would make the next poll return at once.
            [[maybe_unused]] const auto drained = ::read(wake_.get(), &count, sizeof count);
        }
        // Runs after either kind of wake-up, since the signal and the handler may come in either
        // order. It locks mutex_ itself, so the lock below must come after it.
        deliver_pending_stop();
        const std::lock_guard lock(mutex_);
        if (service_ended_) {
            break;
        }
    }
    service.join();
    return {};
}

// Delivers only when both a stop and a handler are present; otherwise the stop stays pending for a
// later round. The handler is copied and called outside the lock, so it can register another
// handler or let the service thread finish without a deadlock on mutex_.
void SystemdController::deliver_pending_stop() {
    ControlHandler handler;
    {
        const std::lock_guard lock(mutex_);
        if (!stop_pending_ || !handler_) {
            return;
        }
        stop_pending_ = false;
        handler = handler_;
    }
    // The answer has no one to go to: systemd takes the signal as delivered.
    [[maybe_unused]] const std::uint32_t answer = handler(control_stop);
}

void SystemdController::wake_dispatcher() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

dvk_common::Result<void, ServiceControlError> SystemdController::register_control_handler(
    std::string_view /*service_name*/, ControlHandler handler) {
    {
        const std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // A stop signal that came before the handler is delivered now.
    wake_dispatcher();
    return {};
}

dvk_common::Result<void, ServiceControlError> SystemdController::set_service_status(
    const ServiceStatus& status) {
    DVK_TRY_ASSIGN(const auto address, notify_address(notify_socket_));
    const std::string message = notify_message(status);
    // A send interrupted by a signal is repeated; other errors go to the caller.
    while (::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address.first),  // NOLINT: the socket API
                    address.second) < 0) {
        if (errno != EINTR) {
            return unexpected(last_control_error());
        }
    }
    return {};
}

std::unique_ptr<ServiceController> service_controller_from_environment() {
    const char* socket =
        std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): before threads
    if (socket == nullptr || *socket == '\0') {
        return nullptr;
    }
    // The controller copies the value before the variable is removed, since the pointer from
    // getenv must not be used after that. Removing it keeps child processes from inheriting the
    // socket name.
    auto controller = std::make_unique<SystemdController>(socket);
    ::unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): before threads
    return controller;
}

}  // namespace dvk_service_wrapper
