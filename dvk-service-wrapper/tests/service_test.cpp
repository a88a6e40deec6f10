// The service role of the built program under a service manager played by
// the test: a notification socket it reads, and the stop signals it sends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/process.hpp"
#include "dvk_service_wrapper/testing/support.hpp"

namespace dvk_service_wrapper {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

constexpr milliseconds patience = seconds(20);

// Waits until `fd` is readable; false after `timeout`.
bool readable(int fd, milliseconds timeout) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
}

// The socket systemd reads the notifications on.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path)
        : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API
        EXPECT_EQ(
            ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    std::optional<std::string> receive(milliseconds timeout = patience) {
        if (!readable(socket_.get(), timeout)) {
            return std::nullopt;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(got));
    }

  private:
    UniqueFd socket_;
};

// A FIFO the wrapped command writes "ready" into once it is set up.
class ReadyFifo {
  public:
    explicit ReadyFifo(fs::path path) : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        // Opened for both directions, so that neither side waits in open.
        fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    bool wait_ready() { return readable(fd_.get(), patience); }

  private:
    fs::path path_;
    UniqueFd fd_;
};

// The wrapper in its service role, with its log in `dir`/logs.
class ServiceProcess {
  public:
    ServiceProcess(const fs::path& dir, std::optional<fs::path> notify_socket,
                   std::uint64_t shutdown_timeout, std::vector<std::string> command) {
        const testing::ScopedEnv notify(
            "NOTIFY_SOCKET",
            notify_socket ? std::optional<std::string>(notify_socket->string()) : std::nullopt);
        platform::SpawnOptions options;
        options.program = DVK_SERVICE_WRAPPER_EXE;
        options.args = {
            "--log-dir",          (dir / "logs").string(),         "service", "-s", "svc",
            "--shutdown-timeout", std::to_string(shutdown_timeout)};
        options.args.insert(options.args.end(), command.begin(), command.end());
        options.stdin_stream = platform::Stdio::null();
        options.stdout_stream = platform::Stdio::null();
        options.stderr_stream = platform::Stdio::pipe();
        auto spawned = platform::spawn(options);
        EXPECT_TRUE(spawned);
        if (spawned) {
            pid_ = spawned->pid;
            stderr_ = std::move(spawned->stderr_pipe);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ServiceProcess(ServiceProcess&&) = delete;
    ServiceProcess& operator=(ServiceProcess&&) = delete;
    ~ServiceProcess() {
        if (pid_ != 0 && !exit_code_) {
            ::kill(static_cast<pid_t>(pid_), SIGKILL);
            [[maybe_unused]] auto ended = platform::wait_process(pid_);
        }
    }

    void signal(int number) const { ::kill(static_cast<pid_t>(pid_), number); }

    // The process's exit code, after its standard error was read to the end.
    std::uint32_t wait() {
        if (!exit_code_) {
            stderr_text_ = testing::read_to_end(stderr_.get());
            const auto status = platform::wait_process(pid_);
            exit_code_ = status ? status->code : 0xFFFFFFFF;
        }
        return *exit_code_;
    }
    [[nodiscard]] const std::string& stderr_text() const { return stderr_text_; }

  private:
    platform::ProcessId pid_ = 0;
    UniqueFd stderr_;
    std::string stderr_text_;
    std::optional<std::uint32_t> exit_code_;
};

class ServiceRole : public ::testing::Test {
  protected:
    [[nodiscard]] fs::path socket_path() const { return dir_.path() / "notify"; }
    [[nodiscard]] std::string log(const std::string& folder = "logs") const {
        return testing::read_file(dir_.path() / folder / "dvk-service-wrapper_rCURRENT.log");
    }

    TempDir dir_;
    testing::PipeFolder pipes_;
    NotifySocket notify_{socket_path()};
};

constexpr const char* running = "READY=1\nSTATUS=running";

std::string stopping(std::uint64_t hint_ms) {
    return "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(hint_ms * 1000) +
           "\nSTATUS=stop pending, wait hint " + std::to_string(hint_ms) + " ms";
}

TEST_F(ServiceRole, StopSignalEndsTheCommandWithinTheShutdownTimeout) {
    const struct {
        const char* name;
        int signal;
        std::uint64_t timeout;
        bool ignores_ctrl_c;
        const char* stopped;
        std::uint32_t exit_code;
        milliseconds at_least;
        // On a loaded machine the end of a command and the reports after it
        // take seconds: the bound only tells an end on Ctrl+C from one at the
        // timeout, and a kill when due from one much later or never.
        milliseconds at_most;
    } rows[] = {
        {"SIGTERM, command ends on Ctrl+C", SIGTERM, 5, false,
         "STATUS=stopped, exit code Win32(0) (win32 exit code 0, service-specific exit code 0)", 0,
         milliseconds(0), seconds(5)},
        {"SIGINT, command ends on Ctrl+C", SIGINT, 5, false,
         "STATUS=stopped, exit code Win32(0) (win32 exit code 0, service-specific exit code 0)", 0,
         milliseconds(0), seconds(5)},
        {"command ignores Ctrl+C, timeout 2", SIGTERM, 2, true,
         "STATUS=stopped, exit code Win32(1053) (win32 exit code 1053, service-specific exit "
         "code 0)",
         1, seconds(2), seconds(10)},
        {"command ignores Ctrl+C, timeout 0", SIGTERM, 0, true,
         "STATUS=stopped, exit code Win32(1053) (win32 exit code 1053, service-specific exit "
         "code 0)",
         1, milliseconds(0), seconds(5)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir run_dir;
        ReadyFifo ready(run_dir.path() / "ready");
        const std::string script = std::string(row.ignores_ctrl_c ? "trap '' INT; " : "") +
                                   "echo hello; echo ready > " + ready.path().string() +
                                   "; exec sleep 100";
        ServiceProcess service(run_dir.path(), socket_path(), row.timeout, {"sh", "-c", script});
        EXPECT_EQ(notify_.receive(), running);
        ASSERT_TRUE(ready.wait_ready());
        const auto sent = std::chrono::steady_clock::now();
        service.signal(row.signal);
        EXPECT_EQ(notify_.receive(), stopping(row.timeout * 1000));
        EXPECT_EQ(notify_.receive(), row.stopped);
        const auto elapsed = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(service.wait(), row.exit_code);
        EXPECT_GE(elapsed, row.at_least);
        EXPECT_LE(elapsed, row.at_most);
        const std::string text =
            testing::read_file(run_dir.path() / "logs" / "dvk-service-wrapper_rCURRENT.log");
        EXPECT_NE(text.find("Service Wrapper is starting"), std::string::npos);
        EXPECT_NE(text.find("stdout: hello"), std::string::npos);
        EXPECT_NE(text.find("received stop signal"), std::string::npos);
        EXPECT_EQ(text.find("timeout during shutdown of child") != std::string::npos,
                  row.ignores_ctrl_c);
        EXPECT_EQ(service.stderr_text().empty(), row.exit_code == 0) << service.stderr_text();
    }
}

TEST_F(ServiceRole, CommandEndingByItselfStopsTheServiceWithTheProxysCode) {
    ServiceProcess service(dir_.path(), socket_path(), 5, {"sh", "-c", "exit 3"});
    EXPECT_EQ(notify_.receive(), running);
    EXPECT_EQ(notify_.receive(), stopping(5000));
    // The proxy ends with 1 for any failure of its command.
    EXPECT_EQ(notify_.receive(),
              "STATUS=stopped, exit code ServiceSpecific(1) (win32 exit code 1066, "
              "service-specific exit code 1)");
    EXPECT_EQ(service.wait(), 1u);
    EXPECT_NE(log().find("cli stopped running"), std::string::npos);
    EXPECT_NE(log("logs/proxy").find("Received ExitCode: Some(3)"), std::string::npos);
    EXPECT_EQ(service.stderr_text(),
              "Error: The service stopped with exit code ServiceSpecific(1)\n");
}

TEST_F(ServiceRole, FailedStartStopsTheServiceAtOnce) {
    const struct {
        std::vector<std::string> command;
        std::string error;
    } rows[] = {
        {{}, "Error in wrapped command: No command provided"},
        {{"/nonexistent/command"},
         "Error in wrapped command: Grandchild failed: child_pid prefix not available"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        const TempDir run_dir;
        ServiceProcess service(run_dir.path(), socket_path(), 5, row.command);
        EXPECT_EQ(notify_.receive(), running);
        EXPECT_EQ(notify_.receive(),
                  "STATUS=stopped, exit code ServiceSpecific(1) (win32 exit code 1066, "
                  "service-specific exit code 1)");
        EXPECT_EQ(service.wait(), 1u);
        const std::string text =
            testing::read_file(run_dir.path() / "logs" / "dvk-service-wrapper_rCURRENT.log");
        EXPECT_NE(text.find("run_cli exited with error err=\"" + row.error + "\""),
                  std::string::npos)
            << text;
    }
}

TEST_F(ServiceRole, WithoutAServiceManagerTheServiceCannotStart) {
    ServiceProcess service(dir_.path(), std::nullopt, 5, {"true"});
    EXPECT_EQ(service.wait(), 1u);
    EXPECT_EQ(service.stderr_text(), "Error: IO error in winapi call\n\nCaused by:\n    " +
                                         to_string(platform::win32_error(1063)) + "\n");
    EXPECT_FALSE(notify_.receive(milliseconds(0)));
}

}  // namespace
}  // namespace dvk_service_wrapper
