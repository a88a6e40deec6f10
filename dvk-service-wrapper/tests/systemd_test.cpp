/*
 * Checks the text of systemd notifications and runs the controller against a datagram socket that
 * the test binds in place of systemd's. run_dispatcher calls the service function, which sends the
 * process a SIGTERM, registers its handler, waits for the stop and reports a status. The report
 * stays queued in the socket until the dispatcher has returned and the test reads it. The socket
 * must be bound and the controller created before the service function runs.
 */
#include "dvk_service_wrapper/systemd.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/testing/support.hpp"

namespace dvk_service_wrapper {
namespace {

TEST(SystemdNotification, OneDatagramPerReport) {
    // The wait hint is capped at 32-bit milliseconds and sent in microseconds. 30 s gives 30000 ms
    // and 30000000 us; 5000000 s would be 5000000000 ms, is capped at 4294967295 and becomes
    // 4294967295000 us, which needs 64 bits.
    const struct {
        ServiceStatus status;
        std::string message;
    } rows[] = {
        {running_status(), "READY=1\nSTATUS=running"},
        {stop_pending_status(std::chrono::seconds(30)),
         "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000\nSTATUS=stop pending, wait hint 30000 ms"},
        // The saturated wait hint still fits the microseconds.
        {stop_pending_status(std::chrono::seconds(5'000'000)),
         "STOPPING=1\nEXTEND_TIMEOUT_USEC=4294967295000\nSTATUS=stop pending, wait hint "
         "4294967295 ms"},
        {stopped_status(ServiceExitCode::win32(0)),
         "STATUS=stopped, exit code Win32(0) (win32 exit code 0, service-specific exit code 0)"},
        {stopped_status(ServiceExitCode::service_specific(3)),
         "STATUS=stopped, exit code ServiceSpecific(3) (win32 exit code 1066, service-specific "
         "exit code 3)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(notify_message(row.status), row.message);
    }
}

// A datagram socket bound at NOTIFY_SOCKET's address: a path, or '@' and an
// abstract name.
platform::UniqueFd bound_notify_socket(const std::string& address_text) {
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, address_text.data(), address_text.size());
    // Linux takes each byte within the length as part of an abstract name, so "@ab" counts 3
    // bytes, its '@' replaced by a zero byte. The path "/ab" counts 4, with its terminating zero.
    // The text must not be empty and must fit in sun_path.
    std::size_t length = offsetof(sockaddr_un, sun_path) + address_text.size();
    if (address_text.front() == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(length)),
              0);
    return socket;
}

std::string receive(int socket) {
    pollfd watched{socket, POLLIN, 0};
    // The limit of 20 s turns a report that does not come into a failed comparison with
    // "(nothing)" instead of a hang.
    if (::poll(&watched, 1, 20'000) != 1) {
        return "(nothing)";
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
    return got < 0 ? "(error)" : std::string(buffer.data(), static_cast<std::size_t>(got));
}

// The dispatcher takes SIGTERM from a signalfd: the signals are blocked from
// the controller's creation on, in every thread started later, so a SIGTERM
// that comes before the service has registered its handler waits for it.
TEST(SystemdController, StopSignalBeforeTheHandlerReachesItOnceRegistered) {
    const testing::TempDir dir;
    const std::vector<std::string> addresses = {
        (dir.path() / "notify").string(),
        "@dvk-service-wrapper-test-" + std::to_string(::getpid()),
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const platform::UniqueFd notify = bound_notify_socket(address);
        // Must exist before the service function sends SIGTERM: unblocked and without a handler,
        // that signal would end the test process.
        SystemdController controller(address);
        std::vector<std::string> arguments;
        bool stopped = false;
        const auto dispatched =
            controller.run_dispatcher("svc", [&](std::vector<std::string> given) {
                arguments = std::move(given);
                ::kill(::getpid(), SIGTERM);
                std::promise<void> stop;
                auto stop_seen = stop.get_future();
                ASSERT_TRUE(controller.register_control_handler("svc", [&stop](std::uint32_t code) {
                    if (code == control_stop) {
                        stop.set_value();
                    }
                    return no_error;
                }));
                stopped = stop_seen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
                ASSERT_TRUE(controller.set_service_status(running_status()));
            });
        ASSERT_TRUE(dispatched) << to_string(dispatched.error());
        EXPECT_EQ(arguments, std::vector<std::string>{"svc"});
        EXPECT_TRUE(stopped);
        EXPECT_EQ(receive(notify.get()), "READY=1\nSTATUS=running");
    }
}

TEST(SystemdController, AnAddressOfNoKnownFormIsAConnectionError) {
    // The constructor accepts the address; the error comes from run_dispatcher, which must not
    // call the service function, as that would add a failure.
    SystemdController controller("vsock:2:1234");
    const auto dispatched =
        controller.run_dispatcher("svc", [](const std::vector<std::string>&) { ADD_FAILURE(); });
    ASSERT_FALSE(dispatched);
    EXPECT_EQ(to_string(dispatched.error()), "IO error in winapi call");
}

}  // namespace
}  // namespace dvk_service_wrapper
