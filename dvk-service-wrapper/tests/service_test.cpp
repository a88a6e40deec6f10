// The service role of the built program under a service manager played by
// the test: a notification socket it reads, and the stop signals it sends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvk_common/testing/eventually.hpp"
#include "dvk_common/testing/sanitizers.hpp"
#include "dvk_common/text.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/pipe.hpp"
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

constexpr bool sanitized = dvk_common::testing::kSanitized;

// How long after its last line a command's own end may take to be noticed:
// the service looks once a second; the rest is room for a loaded machine,
// twice as much under a sanitizer.
constexpr milliseconds end_noticed_within = seconds(3) * (sanitized ? 2 : 1);

// The shutdown timeout, in seconds, of a command that writes a burst of
// 100,000 lines on Ctrl+C: it writes as fast as the service reads, which a
// plain build does in well under a second on two cores, and a build under
// ThreadSanitizer in 3.5 s on two idle cores and in up to 20 s on two busy
// ones. The stop ends with the command, and the rows' bound is that nothing
// is lost, not how fast the service reads.
constexpr std::uint64_t burst_timeout = sanitized ? 60 : 5;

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

// Starts `options` as posix_spawn would, but in a process whose calls of
// pidfd_open fail with ENOSYS, as on a kernel or in a container that has no
// pidfds. Standard input and output go to /dev/null, standard error to the
// pipe that comes back. Forked: the child only makes system calls.
std::optional<platform::SpawnedProcess> spawn_without_pidfds(
    const platform::SpawnOptions& options) {
    std::vector<char*> argv;
    argv.push_back(
        const_cast<char*>(options.program.c_str()));  // NOLINT(*-const-cast): POSIX's type
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));  // NOLINT(*-const-cast): POSIX's type
    }
    argv.push_back(nullptr);
    std::array<sock_filter, 4> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    testing::Pipe error = testing::make_pipe();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(error.write.get(), STDERR_FILENO) < 0 ||
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(null);
    if (pid < 0) {
        return std::nullopt;
    }
    platform::SpawnedProcess spawned;
    spawned.pid = static_cast<platform::ProcessId>(pid);
    spawned.stderr_pipe = std::move(error.read);
    return spawned;
}

// The wrapper in its service role, with its log in `dir`/logs.
class ServiceProcess {
  public:
    ServiceProcess(const fs::path& dir, std::optional<fs::path> notify_socket,
                   std::uint64_t shutdown_timeout, std::vector<std::string> command,
                   bool without_pidfds = false) {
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
        std::optional<platform::SpawnedProcess> spawned;
        if (without_pidfds) {
            spawned = spawn_without_pidfds(options);
        } else if (auto started = platform::spawn(options)) {
            spawned = std::move(*started);
        }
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
    [[nodiscard]] platform::ProcessId pid() const { return pid_; }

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
    // The log files of `folder`, the rotated ones first.
    [[nodiscard]] std::string log(const std::string& folder = "logs") const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir_.path() / folder)) {
            if (entry.path().extension() == ".log") {
                files.push_back(entry.path());
            }
        }
        // "_r00001.log" sorts before "_rCURRENT.log".
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& file : files) {
            text += testing::read_file(file);
        }
        return text;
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

struct OwnEnd {
    const char* name;
    const char* script;
    const char* stopped;
    std::uint32_t exit_code;
    const char* proxy_logged;
};

void PrintTo(const OwnEnd& row, std::ostream* out) {
    *out << row.name;
}

// Each row waits for the service's look once a second: apart, they run side
// by side.
class OwnEnds : public ServiceRole, public ::testing::WithParamInterface<OwnEnd> {};

TEST_P(OwnEnds, CommandEndingByItselfStopsTheServiceWithTheProxysCode) {
    const OwnEnd& row = GetParam();
    ServiceProcess service(dir_.path(), socket_path(), 5, {"sh", "-c", row.script});
    EXPECT_EQ(notify_.receive(), running);
    EXPECT_EQ(notify_.receive(), stopping(5000));
    EXPECT_EQ(notify_.receive(), row.stopped);
    EXPECT_EQ(service.wait(), row.exit_code);
    EXPECT_NE(log().find("cli stopped running"), std::string::npos);
    const std::string proxy_text = log("logs/proxy");
    EXPECT_NE(proxy_text.find(row.proxy_logged), std::string::npos) << proxy_text;
    EXPECT_EQ(
        service.stderr_text(),
        row.exit_code == 0 ? "" : "Error: The service stopped with exit code ServiceSpecific(1)\n");
}

INSTANTIATE_TEST_SUITE_P(
    ServiceRole, OwnEnds,
    ::testing::Values(
        // The proxy ends with 1 for any failure of its command.
        OwnEnd{"Exit3", "exit 3",
               "STATUS=stopped, exit code ServiceSpecific(1) (win32 exit code 1066, "
               "service-specific exit code 1)",
               1, "Received ExitCode: Some(3)"},
        // Only the command was interrupted: a failure like any other.
        OwnEnd{"ItsOwnSigint", "kill -INT $$",
               "STATUS=stopped, exit code ServiceSpecific(1) (win32 exit code 1066, "
               "service-specific exit code 1)",
               1, "Received ExitCode: Some(-1073741510)"},
        // A Ctrl+C of its whole console reaches the proxy as well, which
        // ends by it: a clean end, as after a stop.
        OwnEnd{"ASigintToItsWholeGroup", "kill -INT 0",
               "STATUS=stopped, exit code Win32(0) (win32 exit code 0, service-specific exit "
               "code 0)",
               0, "Received ExitCode: Some(-1073741510)"}),
    [](const ::testing::TestParamInfo<OwnEnd>& info) { return std::string(info.param.name); });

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

// A stop of a command that makes it hard.
struct StopCase {
    const char* name;
    // A shell script: READY is the FIFO it writes "ready" into once set up,
    // DONE the one it writes "done" into once it has written all it writes,
    // LEFT the file a process it leaves behind writes its pid into; that
    // process leads a process group of its own (setsid). MEMBER is the file
    // a member of the command's group writes its pid into. HELPER is the
    // test helper program (tests/wrapper_helper.cpp).
    std::string script;
    // Ends, or closes its output, by itself: the service takes that for the
    // command's end and stops before it is asked to.
    bool stops_by_itself;
    bool without_pidfds;
    std::string stopped;
    std::uint32_t exit_code;
    // A line the service's log holds; HOLDER stands for the pid of the
    // process left behind, MEMBER for that of the member.
    std::string logged;
    // Whether the log tells that processes outside the command's group
    // still hold its output.
    bool no_longer_read;
    std::uint64_t timeout = 1;
    // How long the stop may take; the timeout plus one second when none.
    std::optional<milliseconds> at_most = std::nullopt;
    // The number of lines "x" the log holds.
    std::size_t lines_of_x = 0;
    // From DONE on the service is held back, as on a busy core.
    bool held_back = false;
    // Processes started after the command's hold many descriptors, as busy
    // servers on the machine do.
    bool many_descriptors = false;
    // About 10,000 idle processes, started before the service, are on the
    // machine, as on a large host.
    bool idle_processes = false;
    // The command's main process has ended before the stop, while the rest
    // of its group runs on.
    bool main_ends_first = false;
    // The processes the command leaves behind would go to one that reaps
    // them late, as the first process of some hosts does.
    bool late_reaper = false;
};

void PrintTo(const StopCase& row, std::ostream* out) {
    *out << row.name;
}

constexpr const char* stopped_clean =
    "STATUS=stopped, exit code Win32(0) (win32 exit code 0, service-specific exit code 0)";
constexpr const char* stopped_killed =
    "STATUS=stopped, exit code Win32(1053) (win32 exit code 1053, service-specific exit code 0)";
// The proxy ends with 1 for any failure of its command.
constexpr const char* stopped_failed =
    "STATUS=stopped, exit code ServiceSpecific(1) (win32 exit code 1066, service-specific exit "
    "code 1)";
constexpr const char* no_longer_read =
    "dvk_service_wrapper::named_pipe: stdout is no longer read: processes outside the wrapped "
    "command's process group still hold it open";
// The warning, naming the process left behind by what it runs.
std::string no_longer_read_by(const std::string& name) {
    return std::string(no_longer_read) + " holders=\"HOLDER (" + name + ")";
}
// The warning for members of the command's group that still hold its output.
constexpr const char* no_longer_read_by_members =
    "dvk_service_wrapper::named_pipe: stdout is no longer read: processes of the wrapped "
    "command's process group that are still ending hold it open";
// The name of a process that the helper program is.
constexpr const char* helper_name = "wrapper-helper";
// The warning's note that not every process was looked at.
constexpr const char* search_cut_off = "search=\"cut off after 100 ms\"";
// Descriptors that the processes of a busy machine hold: more than a search
// of them all can look at in 100 ms.
constexpr std::size_t busy_machine_descriptors = 400'000;

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The next report of a service that is held back as on a busy core, where
// it waits for the processor longer than its readers linger: stopped for
// twice the linger at a time, let run for a quarter of it in between.
std::optional<std::string> receive_held_back(const ServiceProcess& service, NotifySocket& notify) {
    const auto until = std::chrono::steady_clock::now() + 3 * patience;
    while (std::chrono::steady_clock::now() < until) {
        service.signal(SIGSTOP);
        std::this_thread::sleep_for(2 * platform::kStopLinger);
        service.signal(SIGCONT);
        if (auto report = notify.receive(platform::kStopLinger / 4)) {
            return report;
        }
    }
    return std::nullopt;
}

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
    }
    return text;
}

// The process group that a command left behind outside its own, led by the
// process whose pid is in `path`: nothing of the service reaches it, so the
// test ends it, also when it fails before the stop.
class LeftProcess {
  public:
    explicit LeftProcess(fs::path path) : path_(std::move(path)) {}
    LeftProcess(const LeftProcess&) = delete;
    LeftProcess& operator=(const LeftProcess&) = delete;
    LeftProcess(LeftProcess&&) = delete;
    LeftProcess& operator=(LeftProcess&&) = delete;
    ~LeftProcess() {
        // A test that failed early may not have let the process write yet.
        (void)dvk_common::testing::eventually([this] { return written(); }, seconds(5));
        end();
    }

    [[nodiscard]] bool written() const { return testing::read_file(path_).ends_with("\n"); }
    [[nodiscard]] std::string pid() const {
        const std::string text = testing::read_file(path_);
        return text.substr(0, text.find('\n'));
    }

    void end() const {
        if (!written()) {
            return;
        }
        // Never 0 or 1: kill() would take -0 for our own group, -1 for all.
        if (const int pid = std::stoi(testing::read_file(path_)); pid > 1) {
            ::kill(-pid, SIGKILL);
        }
    }

  private:
    fs::path path_;
};

// Processes of the test that load the machine until it ends: the helper
// program in one of its modes, with what it said once it was ready.
class MachineLoad {
  public:
    explicit MachineLoad(std::vector<std::string> args) {
        platform::SpawnOptions options;
        options.program = DVK_SERVICE_WRAPPER_HELPER;
        options.args = std::move(args);
        options.stdin_stream = platform::Stdio::pipe();
        options.stdout_stream = platform::Stdio::pipe();
        auto spawned = platform::spawn(options);
        EXPECT_TRUE(spawned);
        if (!spawned) {
            return;
        }
        process_ = std::move(*spawned);
        std::array<char, 64> said{};
        EXPECT_TRUE(readable(process_.stdout_pipe.get(), patience));
        const ssize_t got = ::read(process_.stdout_pipe.get(), said.data(), said.size());
        EXPECT_GT(got, 0);
        said_.assign(said.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;
    MachineLoad(MachineLoad&&) = delete;
    MachineLoad& operator=(MachineLoad&&) = delete;
    // The end of its input ends the helper and what it started.
    ~MachineLoad() {
        process_.stdin_pipe.reset();
        if (process_.pid != 0) {
            [[maybe_unused]] auto ended = platform::wait_process(process_.pid);
        }
    }

    [[nodiscard]] const std::string& said() const { return said_; }

  private:
    platform::SpawnedProcess process_;
    std::string said_;
};

// While it lives, the test process adopts the orphans among its
// descendants and reaps none of them, as a late reaper; then those that
// have ended.
class LateReaper {
  public:
    LateReaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    LateReaper(const LateReaper&) = delete;
    LateReaper& operator=(const LateReaper&) = delete;
    LateReaper(LateReaper&&) = delete;
    LateReaper& operator=(LateReaper&&) = delete;
    ~LateReaper() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// The idle processes of a large host; fewer where the system's limits leave
// less room beside the other tests.
constexpr const char* host_idle_processes = "10000";

class StopCases : public ServiceRole, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopCases, EndWithinTheShutdownTimeoutWithTheCommandsOwnResult) {
    const StopCase& row = GetParam();
    const std::uint64_t timeout = row.timeout;
    ReadyFifo ready(dir_.path() / "ready");
    ReadyFifo done(dir_.path() / "done");
    const fs::path left = dir_.path() / "left";
    const fs::path member = dir_.path() / "member";
    const std::string script =
        replaced(replaced(replaced(replaced(replaced(row.script, "READY", ready.path().string()),
                                            "DONE", done.path().string()),
                                   "LEFT", left.string()),
                          "MEMBER", member.string()),
                 "HELPER", DVK_SERVICE_WRAPPER_HELPER);
    std::optional<LateReaper> late_reaper;
    if (row.late_reaper) {
        late_reaper.emplace();
    }
    std::optional<MachineLoad> large_host;
    if (row.idle_processes) {
        large_host.emplace(std::vector<std::string>{"idle", host_idle_processes});
        std::cout << "idle processes: " << large_host->said();
    }
    ServiceProcess service(dir_.path(), socket_path(), timeout, {"sh", "-c", script},
                           row.without_pidfds);
    std::optional<LeftProcess> left_process;
    if (row.script.find("LEFT") != std::string::npos) {
        left_process.emplace(left);
    }
    EXPECT_EQ(notify_.receive(), running);
    ASSERT_TRUE(ready.wait_ready());
    const auto ready_at = std::chrono::steady_clock::now();
    if (left_process) {
        ASSERT_TRUE(dvk_common::testing::eventually([&] { return left_process->written(); }));
    }
    std::optional<MachineLoad> busy_machine;
    if (row.many_descriptors) {
        busy_machine.emplace(
            std::vector<std::string>{"descriptors", std::to_string(busy_machine_descriptors)});
    }
    if (row.stops_by_itself) {
        EXPECT_EQ(notify_.receive(), stopping(timeout * 1000));
        const auto noticed = std::chrono::steady_clock::now() - ready_at;
        RecordProperty("end_noticed_ms",
                       static_cast<int>(duration_cast<milliseconds>(noticed).count()));
        EXPECT_LE(noticed, end_noticed_within)
            << duration_cast<milliseconds>(noticed).count() << " ms";
    }
    if (row.main_ends_first) {
        ASSERT_TRUE(dvk_common::testing::eventually([&] {
            return log("logs/proxy").find("received result with output from child") !=
                   std::string::npos;
        }));
    }
    const auto sent = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    if (!row.stops_by_itself) {
        EXPECT_EQ(notify_.receive(), stopping(timeout * 1000));
    }
    if (row.held_back) {
        ASSERT_TRUE(done.wait_ready());
    }
    const auto report = row.held_back ? receive_held_back(service, notify_) : notify_.receive();
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    // What the command left behind outside its group is the test's to end.
    if (left_process) {
        left_process->end();
    }
    EXPECT_EQ(report, row.stopped);
    if (!report) {
        return;  // a service that does not end is killed with the fixture
    }
    EXPECT_EQ(service.wait(), row.exit_code);
    // The bound, and one second more for a loaded machine.
    const milliseconds at_most = row.at_most.value_or(seconds(timeout + 1));
    RecordProperty("stop_ms", static_cast<int>(duration_cast<milliseconds>(elapsed).count()));
    EXPECT_LE(elapsed, at_most + seconds(1))
        << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
    const std::string text = log();
    std::string logged =
        left_process ? replaced(row.logged, "HOLDER", left_process->pid()) : row.logged;
    const std::string member_pid = testing::read_file(member);
    logged = replaced(logged, "MEMBER", member_pid.substr(0, member_pid.find('\n')));
    // The search for the holders has the stop's linger, 100 ms. Under a
    // sanitizer on a busy machine it may be cut off before it reaches them:
    // the warning then says so, and the build without sanitizers, where
    // 100 ms means what it says, checks that they are named.
    if (sanitized && text.find(search_cut_off) != std::string::npos) {
        logged = logged.substr(0, std::min(logged.find(" holders="), logged.find(" members=")));
    }
    EXPECT_NE(text.find(logged), std::string::npos) << text;
    EXPECT_EQ(text.find(no_longer_read) != std::string::npos, row.no_longer_read);
    EXPECT_EQ(occurrences(text, "stdout: x\n"), row.lines_of_x);
    // Every line is plain text, and only what had to be killed is an error.
    EXPECT_FALSE(dvk_common::find_utf8_defect(text)) << "the log is not UTF-8";
    EXPECT_EQ(text.find_first_of(std::string("\r\0", 2)), std::string::npos) << text;
    EXPECT_EQ(text.find(" ERROR ") != std::string::npos, row.stopped == stopped_killed) << text;
}

INSTANTIATE_TEST_SUITE_P(
    ServiceRole, StopCases,
    ::testing::Values(
        StopCase{"OutputClosedCommandEndsOnCtrlC",
                 "trap 'exit 0' INT; exec >/dev/null 2>&1; echo ready > READY; "
                 "while :; do sleep 0.2; done",
                 true, false, stopped_clean, 0, "cli stopped running", false},
        StopCase{"OutputClosedCommandIgnoresCtrlC",
                 "trap '' INT; exec >/dev/null 2>&1; echo ready > READY; "
                 "while :; do sleep 0.2; done",
                 true, false, stopped_killed, 1, "timeout during shutdown of child", false},
        StopCase{"OutputHeldOutsideTheProcessGroup",
                 "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & trap 'exit 0' INT; "
                 "echo ready > READY; while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, no_longer_read_by("sleep") + "\"", true},
        StopCase{"WithoutPidfdsCommandIgnoresCtrlC",
                 "trap '' INT; echo hello; echo ready > READY; exec sleep 100", false, true,
                 stopped_killed, 1,
                 "the wrapped command cannot be pinned: a kill ends its whole process group "
                 "error=\"This function is not supported on this system. (os error 120)\"",
                 false},
        // It writes more within every 100 ms, as long as it is let.
        StopCase{"EscapedWriterKeepsWriting",
                 "setsid sh -c 'echo $$ > LEFT; while :; do echo hb; sleep 0.05; done' & "
                 "trap 'exit 0' INT; echo ready > READY; while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, no_longer_read_by("sh"), true, 2},
        // The stop ends with the command, not at the next twentieth of the timeout.
        StopCase{"LongTimeoutCommandEndsOnCtrlC",
                 "trap 'exit 0' INT; echo ready > READY; while :; do sleep 0.2; done", false, false,
                 stopped_clean, 0, "received stop signal", false, 60, seconds(1)},
        // More than the pipe holds: the command waits for the readers, and
        // ends with what the pipe holds still to be read, taken by readers
        // that are slower than their linger. The proxy, ended by the Ctrl+C
        // once its command has, gives a clean end.
        StopCase{"BurstLargerThanThePipeOnCtrlCWithTheReadersHeldBack",
                 "trap 'yes x | head -n 100000; echo LAST-LINE; echo done > DONE; exit 3' INT; "
                 "echo ready > READY; while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, "stdout: LAST-LINE\n", false, burst_timeout,
                 seconds(60), 100'000, true},
        // A helper that leaves the group keeps the output open: the command's
        // end is the service's all the same, with the command's own result.
        StopCase{"EndsByItselfWhileAProcessOutsideTheGroupHoldsTheOutput",
                 "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & echo hello; "
                 "echo ready > READY; exit 3",
                 true, false, stopped_failed, 1, no_longer_read_by("sleep") + "\"", true},
        // The same on a large host: the group's end is seen and the holder
        // named whatever else the machine runs.
        StopCase{"EndsByItselfOnAHostOfManyProcesses",
                 "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & echo hello; "
                 "echo ready > READY; exit 3",
                 true, false, stopped_failed, 1, no_longer_read_by("sleep") + "\"", true, 1,
                 std::nullopt, 0, false, false, true},
        // A member ends after the main process, and no one else reaps it.
        StopCase{"EndsByItselfWithAMemberLeftToALateReaper",
                 "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & sleep 0.3 & echo hello; "
                 "echo ready > READY; exit 3",
                 true, false, stopped_failed, 1, no_longer_read_by("sleep") + "\"", true, 1,
                 std::nullopt, 0, false, false, false, false, true},
        // The stop reaches what is left of the group, which ends on Ctrl+C,
        // and the result is the command's own.
        StopCase{"StopAfterTheMainProcessEndedReachesTheRestOfTheGroup",
                 "HELPER ctrl-c-member READY & exit 3", false, false, stopped_failed, 1,
                 "stdout: member: got Ctrl+C\n", false, 5, std::nullopt, 0, false, false, false,
                 true},
        // The kernel counts an urgent byte among what the pipe holds, but no
        // read returns it.
        StopCase{"UrgentByteAfterABurstWhileAProcessOutsideTheGroupHoldsTheOutput",
                 "trap 'yes x | head -n 100000; HELPER urgent-byte; echo LAST-LINE; exit 0' INT; "
                 "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & echo ready > READY; "
                 "while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, "stdout: LAST-LINE\n", true, burst_timeout,
                 std::nullopt, 100'000},
        // A member of the group ignores Ctrl+C and closes its output 150 ms
        // after it is killed, longer than the readers linger.
        StopCase{"GroupMemberDyingSlowlyIsWaitedForAndNotBlamed",
                 "trap 'exit 0' INT; HELPER slow-exit 150 LEFT & echo ready > READY; "
                 "while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, "stdout: member: started\n", false},
        // One that is still ending when the wait for the group is over.
        StopCase{
            "GroupMemberStillDyingAfterTheWaitIsNamedAsAMember",
            // It holds on longer under a sanitizer, where the stop reaches the
            // search later; the stop does not wait for it past the group's wait.
            std::string("trap 'exit 0' INT; HELPER slow-exit ") + (sanitized ? "3000" : "1000") +
                " LEFT MEMBER & echo ready > READY; while :; do sleep 0.2; done",
            false, false, stopped_clean, 0,
            std::string(no_longer_read_by_members) + " members=\"MEMBER (" + helper_name + ")\"",
            false},
        StopCase{"HolderSearchOnABusyMachineIsCutOffAndSaysSo",
                 "setsid sh -c 'echo $$ > LEFT; exec sleep 100' & trap 'exit 0' INT; "
                 "echo ready > READY; while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0,
                 no_longer_read_by("sleep") + "\" " + search_cut_off, true, 1, std::nullopt, 0,
                 false, true},
        StopCase{"LastLineWithoutLineFeedAtTheCommandsEnd",
                 "printf 'last words'; echo ready > READY; exit 0", true, false, stopped_clean, 0,
                 "stdout: last words\n", false},
        // A line with a carriage return, a NUL and a tab, and a command line
        // with bytes that are no UTF-8 (ff fe).
        StopCase{"OutputAndCommandLineThatAreNoPlainText",
                 ": '\xff\xfe'; printf 'one\\rtwo\\0three\\tfour\\n'; trap 'exit 0' INT; "
                 "echo ready > READY; while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, "stdout: one\\rtwo\\0three\tfour\n", false},
        StopCase{"LastLineWithoutLineFeedAtAStop",
                 "trap 'printf \"last words at the stop\"; exit 0' INT; echo ready > READY; "
                 "while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, "stdout: last words at the stop\n", false},
        // Its name is the bytes ff fe, which are no UTF-8.
        StopCase{"HolderWithANameThatIsNoUtf8",
                 "d=$(dirname LEFT); ln -s \"$(command -v sleep)\" \"$d/$(printf '\\377\\376')\"; "
                 "setsid sh -c 'echo $$ > LEFT; exec \"$0\" 100' \"$d/$(printf '\\377\\376')\" & "
                 "trap 'exit 0' INT; echo ready > READY; while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0,
                 no_longer_read_by("\xEF\xBF\xBD\xEF\xBF\xBD") + "\"", true},
        StopCase{"HolderWhoseMainThreadHasEnded",
                 "HELPER thread-holder LEFT & trap 'exit 0' INT; echo ready > READY; "
                 "while :; do sleep 0.2; done",
                 false, false, stopped_clean, 0, no_longer_read_by(helper_name) + "\"", true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The peak resident size of a process, in KiB (VmHWM of /proc/<pid>/status).
std::optional<std::size_t> peak_resident_kib(platform::ProcessId pid) {
    const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoul(status.substr(at + 6));
}

// The parent of a process, from /proc/<pid>/stat.
platform::ProcessId parent_of(platform::ProcessId pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos
               ? 0
               : static_cast<platform::ProcessId>(std::stoul(stat.substr(name_end + 4)));
}

TEST_F(ServiceRole, OutputWithoutLineEndKeepsTheMemoryOfServiceAndProxyBounded) {
    if (sanitized) {
        GTEST_SKIP() << "a sanitizer's own memory is no measure of the program's";
    }
    ReadyFifo ready(dir_.path() / "ready");
    const fs::path pid_file = dir_.path() / "pid";
    // 64 MiB without a line end, then a line of its own.
    ServiceProcess service(
        dir_.path(), socket_path(), 5,
        {"sh", "-c",
         "echo $$ > " + pid_file.string() +
             "; head -c 67108864 /dev/zero | tr '\\0' x; echo; echo done; echo ready > " +
             ready.path().string() + "; exec sleep 100"});
    EXPECT_EQ(notify_.receive(), running);
    ASSERT_TRUE(ready.wait_ready());
    ASSERT_TRUE(dvk_common::testing::eventually(
        [&] { return log().find("stdout: done") != std::string::npos; }));
    const platform::ProcessId command = std::stoul(testing::read_file(pid_file));
    const platform::ProcessId proxy = parent_of(command);
    const auto service_peak = peak_resident_kib(service.pid());
    const auto proxy_peak = peak_resident_kib(proxy);
    service.signal(SIGTERM);
    EXPECT_EQ(notify_.receive(), stopping(5000));
    EXPECT_EQ(notify_.receive(), stopped_clean);
    EXPECT_EQ(service.wait(), 0u);
    ASSERT_TRUE(service_peak && proxy_peak);
    constexpr std::size_t bound_kib = std::size_t{48} * 1024;
    EXPECT_LT(*service_peak, bound_kib) << "service";
    EXPECT_LT(*proxy_peak, bound_kib) << "proxy";
    std::cout << "peak resident: service " << *service_peak << " KiB, proxy " << *proxy_peak
              << " KiB\n";
}

}  // namespace
}  // namespace dvk_service_wrapper
