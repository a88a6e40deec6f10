#include "dvk_service_wrapper/cli_wrapper.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "dvk_common/testing/eventually.hpp"
#include "dvk_service_wrapper/testing/fake_platform.hpp"
#include "dvk_service_wrapper/testing/support.hpp"
#include "dvk_tracing/capture.hpp"

namespace dvk_service_wrapper {
namespace {

namespace fs = std::filesystem;
using platform::Platform;

// How long a release in these tests waits for the proxy to stop its command.
constexpr auto stop_timeout = std::chrono::milliseconds(200);

// The real system, except that the proxy it starts is a script of the test:
// it reports a process id as the test asks and records what it is sent,
// without connecting the output pipes.
class ScriptedProxyPlatform final : public Platform {
  public:
    explicit ScriptedProxyPlatform(fs::path script) : script_(std::move(script)) {}

    dvk_common::Result<platform::SpawnedProcess, platform::OsError> spawn(
        const platform::SpawnOptions& options) override {
        return real().spawn(options);
    }
    dvk_common::Result<platform::ExitStatus, platform::OsError> wait_process(
        platform::ProcessId pid) override {
        return real().wait_process(pid);
    }
    dvk_common::Result<std::optional<platform::ExitStatus>, platform::OsError> try_wait_process(
        platform::ProcessId pid) override {
        return real().try_wait_process(pid);
    }
    dvk_common::Result<bool, platform::OsError> has_exited(platform::ProcessId pid) override {
        return real().has_exited(pid);
    }
    dvk_common::Result<std::optional<platform::ExitStatus>, platform::OsError> peek_exit_status(
        platform::ProcessId pid) override {
        return real().peek_exit_status(pid);
    }
    dvk_common::Result<fs::path, platform::OsError> current_executable() override {
        return script_;
    }
    dvk_common::Result<void, platform::OsError> terminate_process(
        platform::ProcessId pid) override {
        return real().terminate_process(pid);
    }
    dvk_common::Result<void, platform::OsError> attach_console(platform::ProcessId pid) override {
        return real().attach_console(pid);
    }
    dvk_common::Result<void, platform::OsError> generate_ctrl_c(platform::ProcessId pid) override {
        return real().generate_ctrl_c(pid);
    }
    dvk_common::Result<void, platform::OsError> free_console() override {
        return real().free_console();
    }
    dvk_common::Result<platform::PipeServer, platform::OsError> create_pipe_server(
        std::string_view name) override {
        return real().create_pipe_server(name);
    }
    dvk_common::Result<platform::UniqueFd, platform::OsError> connect_pipe_client(
        std::string_view name, std::chrono::milliseconds busy_wait) override {
        return real().connect_pipe_client(name, busy_wait);
    }

  private:
    static Platform& real() { return platform::system_platform(); }
    fs::path script_;
};

// The scripted proxy gets "proxy --pipe-id N MODE": MODE picks what it does.
// Its files go into its own folder.
constexpr const char* proxy_script = R"(#!/bin/sh
dir=$(dirname "$0")
case "$4" in
  silent) exit 0 ;;
  line) printf '%s\n' "$5"; exit 0 ;;
  record-stdin)
    sleep 100 & child=$!
    echo "child_pid $child"
    head -c 100 > "$dir/stdin"
    kill $child ;;
  wait-child)
    # The shell's job report goes to standard error, which the service may
    # have closed by then.
    exec 2>/dev/null
    sleep 100 & child=$!
    echo "child_pid $child"
    wait $child; echo $? > "$dir/status" ;;
  gone-child)
    true & child=$!
    wait $child
    echo "child_pid $child"
    cat > /dev/null ;;
  zombie-child)
    # The child ends once this shell has become a program that never reaps
    # it: it stays a zombie.
    shell=$$
    (while read -r name < /proc/$shell/comm && [ "$name" != sleep ]; do sleep 0.01; done) &
    child=$!
    echo "child_pid $child"
    exec sleep 100 ;;
esac
)";

class CliWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script_ = dir_.path() / "proxy.sh";
        std::ofstream(script_) << proxy_script;
        fs::permissions(script_, fs::perms::owner_all);
        platform_ = std::make_unique<ScriptedProxyPlatform>(script_);
    }

    std::string file(const std::string& name) const {
        std::ifstream in(dir_.path() / name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    const testing::TempDir dir_;
    fs::path script_;
    std::unique_ptr<ScriptedProxyPlatform> platform_;
};

TEST(ChildPidLine, TakesTheIdFromTheProxysFirstLine) {
    const struct {
        std::string line;
        std::optional<platform::ProcessId> pid;
        std::string error;
    } rows[] = {
        {"child_pid 4242\n", 4242, ""},
        {"child_pid 4242\r\n", 4242, ""},
        {"child_pid\t+17 \n", 17, ""},
        {" child_pid 4242\n", {}, "Grandchild failed: child_pid prefix not available"},
        {"", {}, "Grandchild failed: child_pid prefix not available"},
        {"child_pid", {}, "Grandchild failed: cannot parse integer from empty string - "},
        {"child_pid x1\n", {}, "Grandchild failed: invalid digit found in string - x1"},
        {"child_pid -1\n", {}, "Grandchild failed: invalid digit found in string - -1"},
        {"child_pid 42 43\n", {}, "Grandchild failed: invalid digit found in string - 42 43"},
        {"child_pid 4294967296\n",
         {},
         "Grandchild failed: number too large to fit in target type - 4294967296"},
        // A signal to 0 would reach our whole process group, to -1 every
        // process we may signal: neither is a process id.
        {"child_pid 0\n", {}, "Grandchild failed: process id out of range - 0"},
        {"child_pid 4294967295\n", {}, "Grandchild failed: process id out of range - 4294967295"},
        {"child_pid 32769\n", {}, "Grandchild failed: process id out of range - 32769"},
        {"child_pid 32768\n", 32768, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const auto pid = parse_child_pid_line(row.line, 32768);
        if (row.pid) {
            ASSERT_TRUE(pid) << to_string(pid.error());
            EXPECT_EQ(*pid, *row.pid);
        } else {
            ASSERT_FALSE(pid);
            EXPECT_EQ(to_string(pid.error()), row.error);
            EXPECT_EQ(pid.error().kind(), CliWrapperError::Kind::Grandchild);
        }
    }
    EXPECT_GE(system_pid_max(), 32768u);
}

TEST(CliWrapperCommand, DebugTextQuotesEveryWord) {
    EXPECT_EQ(command_debug_text("/bin/w", {"proxy", "a b", R"(q"x)", R"(back\slash)"}),
              R"("/bin/w" "proxy" "a b" "q\"x" "back\\slash")");
    // One line of UTF-8 whatever the words hold; a tab stays as it is.
    EXPECT_EQ(command_debug_text("/bin/\xFFw", {"two\nlines", "cr\rtab\t"}),
              "\"/bin/\xEF\xBF\xBDw\" \"two\\nlines\" \"cr\\rtab\t\"");
}

TEST(CliWrapperStart, EmptyCommandFailsBeforeAnythingIsCreated) {
    const dvk_tracing::ScopedCapture capture;
    testing::FakePlatform fake;
    const auto wrapper = CliWrapper::run(fake, {}, std::nullopt, stop_timeout);
    ASSERT_FALSE(wrapper);
    EXPECT_EQ(wrapper.error().kind(), CliWrapperError::Kind::NoCommand);
    EXPECT_TRUE(fake.calls().empty());
    const auto failed = capture->wait_for([](const dvk_tracing::CapturedEvent& event) {
        return event.level == dvk_tracing::Level::Error && event.fields.contains("error");
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fields.at("error"), "No command provided");
}

TEST(CliWrapperOverTheFake, AProxyThatEndsAsTheZeroDeadlineIsCheckedGivesItsResult) {
    testing::FakePlatform fake;
    // Ids that no process has (pids stay below pid_max): what the wrapper
    // signals itself, the command and the proxy's group, finds nothing.
    const platform::ProcessId proxy = system_pid_max() + 1;
    const platform::ProcessId command = system_pid_max();
    fake.set_next_pid(proxy);
    auto started = std::async(std::launch::async, [&fake] {
        return CliWrapper::run(fake, {"app"}, std::nullopt, stop_timeout);
    });
    ASSERT_TRUE(fake.wait_for_call("spawn /fake/dvk-service-wrapper"));
    // The test plays the proxy: its process id line, then the end of its
    // output and of the command's, as the proxy exits.
    platform::UniqueFd proxy_out = fake.take_child_stream(proxy, 1);
    ASSERT_TRUE(testing::write_all(proxy_out.get(), "child_pid " + std::to_string(command) + "\n"));
    auto wrapper = started.get();
    ASSERT_TRUE(wrapper) << to_string(wrapper.error());
    proxy_out.reset();
    fake.take_child_stream(proxy, 2).reset();
    for (const auto stream : {PipeStream::Stdout, PipeStream::Stderr}) {
        fake.take_server_peer(pipe_name(stream, std::to_string(::getpid()))).reset();
    }
    // The deadline has passed as the wrapper looks; the exit comes just
    // after its first look.
    auto output = std::async(std::launch::async, [&wrapper] {
        return wrapper->wait_with_output(std::chrono::steady_clock::now());
    });
    const bool looked = fake.wait_for_call("has_exited " + std::to_string(proxy));
    fake.finish(proxy, platform::ExitStatus{platform::win32::kStatusControlCExit});
    EXPECT_TRUE(looked);
    const auto result = output.get();
    ASSERT_TRUE(result) << to_string(result.error());
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->status, platform::ExitStatus{platform::win32::kStatusControlCExit});
}

TEST_F(CliWrapperTest, ProxyCommandLineCarriesTheLogDirectoryFirst) {
    const struct {
        std::optional<fs::path> log_dir;
        std::vector<std::string> args_head;
    } rows[] = {
        {std::nullopt, {"proxy", "--pipe-id"}},
        {fs::path("/var/log/w/proxy"), {"--log-dir", "/var/log/w/proxy", "proxy", "--pipe-id"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args_head.front());
        const dvk_tracing::ScopedCapture capture;
        // The script ends without a line: the start fails after the spawn.
        const auto wrapper =
            CliWrapper::run(*platform_, {"silent", "--flag"}, row.log_dir, stop_timeout);
        ASSERT_FALSE(wrapper);
        const auto spawned =
            capture->find("spawn proxy with: " + command_debug_text(script_.string(), [&] {
                              auto args = row.args_head;
                              args.push_back(std::to_string(::getpid()));
                              args.insert(args.end(), {"silent", "--flag"});
                              return args;
                          }()));
        EXPECT_EQ(spawned.size(), 1u);
    }
}

TEST_F(CliWrapperTest, FailedStartsEndWithBothReadersJoined) {
    const struct {
        std::vector<std::string> cli_app;
        bool missing_program;
        std::string error;
    } rows[] = {
        {{"silent"}, false, "Grandchild failed: child_pid prefix not available"},
        {{"line", " child_pid 12"}, false, "Grandchild failed: child_pid prefix not available"},
        {{"line", "child_pid 0"}, false, "Grandchild failed: process id out of range - 0"},
        {{"line", "child_pid -1"}, false, "Grandchild failed: invalid digit found in string - -1"},
        {{"silent"}, true, "Child communication error: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        const dvk_tracing::ScopedCapture capture;
        ScriptedProxyPlatform platform(row.missing_program ? dir_.path() / "missing" : script_);
        const auto wrapper = CliWrapper::run(platform, row.cli_app, std::nullopt, stop_timeout);
        ASSERT_FALSE(wrapper);
        EXPECT_TRUE(to_string(wrapper.error()).starts_with(row.error))
            << to_string(wrapper.error());
        // The readers waited for a client that never came; they were let go
        // and joined before the start returned.
        EXPECT_EQ(capture->count("stop reading stdout"), 1u);
        EXPECT_EQ(capture->count("stop reading stderr"), 1u);
    }
}

TEST_F(CliWrapperTest, StopSignalIsOneLineOfElevenBytes) {
    {
        auto wrapper = CliWrapper::run(*platform_, {"record-stdin"}, std::nullopt, stop_timeout);
        ASSERT_TRUE(wrapper) << to_string(wrapper.error());
        EXPECT_TRUE(wrapper->is_running());
        ASSERT_TRUE(wrapper->send_stop_signal());
    }
    // Releasing the wrapper closed the proxy's input and waited for it.
    EXPECT_EQ(file("stdin"), "stop_child\n");
}

TEST_F(CliWrapperTest, KillEndsThePinnedCommand) {
    {
        auto wrapper = CliWrapper::run(*platform_, {"wait-child"}, std::nullopt, stop_timeout);
        ASSERT_TRUE(wrapper) << to_string(wrapper.error());
        EXPECT_NE(wrapper->grandchild_pid(), 0u);
        EXPECT_EQ(wrapper->kill().value(), KillOutcome::Killed);
    }
    // The shell's status of a child killed by SIGKILL.
    EXPECT_EQ(file("status"), "137\n");
}

// The state letter of a process (/proc/<pid>/stat); none when it is gone.
std::optional<char> process_state(platform::ProcessId pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) {
        return std::nullopt;
    }
    return stat[name_end + 2];
}

TEST_F(CliWrapperTest, KillOfAnEndedCommandFindsItEnded) {
    const struct {
        const char* mode;
        // The command has exited, and the proxy has not reaped it.
        bool zombie;
    } rows[] = {{"gone-child", false}, {"zombie-child", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        auto wrapper = CliWrapper::run(*platform_, {row.mode}, std::nullopt, stop_timeout);
        ASSERT_TRUE(wrapper) << to_string(wrapper.error());
        if (row.zombie) {
            ASSERT_TRUE(dvk_common::testing::eventually(
                [&] { return process_state(wrapper->grandchild_pid()) == 'Z'; }));
        }
        EXPECT_EQ(wrapper->kill().value(), KillOutcome::AlreadyEnded);
    }
}

TEST_F(CliWrapperTest, AProcessThatIsNotTheProxysChildIsNeverKilled) {
    // A process of the test's own, which a bad or stale line might name.
    platform::SpawnOptions options;
    options.program = "sleep";
    options.args = {"100"};
    auto other = platform::spawn(options);
    ASSERT_TRUE(other);
    {
        auto wrapper =
            CliWrapper::run(*platform_, {"line", "child_pid " + std::to_string(other->pid)},
                            std::nullopt, stop_timeout);
        ASSERT_TRUE(wrapper) << to_string(wrapper.error());
        // The proxy's child ended before it was pinned: the id names
        // another process now.
        EXPECT_EQ(wrapper->kill().value(), KillOutcome::AlreadyEnded);
    }
    const auto still_running = platform::try_wait_process(other->pid);
    ASSERT_TRUE(still_running);
    EXPECT_FALSE(*still_running);
    ASSERT_TRUE(platform::terminate_process(other->pid));
    EXPECT_TRUE(platform::wait_process(other->pid));
}

TEST_F(CliWrapperTest, ASecondPipeThatCannotBeCreatedReleasesTheFirstReader) {
    const dvk_tracing::ScopedCapture capture;
    // Another server holds the standard-error pipe's name.
    auto taken =
        platform::create_pipe_server(pipe_name(PipeStream::Stderr, std::to_string(::getpid())));
    ASSERT_TRUE(taken);
    const auto wrapper = CliWrapper::run(*platform_, {"silent"}, std::nullopt, stop_timeout);
    ASSERT_FALSE(wrapper);
    EXPECT_EQ(wrapper.error().kind(), CliWrapperError::Kind::ChildCommunication);
    EXPECT_EQ(capture->count("stop reading stdout"), 1u);
    EXPECT_TRUE(capture->find("spawn proxy with: ").empty());
}

TEST(CliWrapperWithProxy, RunsWhileAProcessOfTheCommandHoldsItsOutput) {
    const testing::PipeFolder pipes;
    ScriptedProxyPlatform real_proxy(DVK_SERVICE_WRAPPER_EXE);
    auto wrapper = CliWrapper::run(real_proxy, {"sh", "-c", "sleep 100 & echo started"},
                                   std::nullopt, stop_timeout);
    ASSERT_TRUE(wrapper) << to_string(wrapper.error());
    // The shell has ended, and with it the proxy; the proxy is left unreaped.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, wrapper->proxy_pid(), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(wrapper->is_running());
    // The left-over sleep is in the proxy's process group.
    ASSERT_EQ(::killpg(static_cast<pid_t>(wrapper->proxy_pid()), SIGKILL), 0);
    auto output =
        wrapper->wait_with_output(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(output) << to_string(output.error());
    ASSERT_TRUE(*output);
    EXPECT_EQ((*output)->status, platform::ExitStatus{0});
}

TEST(CliWrapperWithProxy, ReleaseKillsWhatTheCommandLeftBehind) {
    const testing::PipeFolder pipes;
    const testing::TempDir dir;
    const fs::path left_pid = dir.path() / "left";
    ScriptedProxyPlatform real_proxy(DVK_SERVICE_WRAPPER_EXE);
    {
        auto wrapper =
            CliWrapper::run(real_proxy, {"sh", "-c", "sleep 1000 & echo $! > " + left_pid.string()},
                            std::nullopt, stop_timeout);
        ASSERT_TRUE(wrapper) << to_string(wrapper.error());
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, wrapper->proxy_pid(), &info, WEXITED | WNOWAIT), 0);
        EXPECT_TRUE(wrapper->is_running());
    }
    // The left-over sleep held the output pipes; the release killed it and
    // joined the readers. A killed process can still be on its way out, so
    // the test waits for its end (its pidfd turns readable; it may stay a
    // zombie of whoever adopted it); a sleep left alive never ends in time.
    const std::string pid = testing::read_file(left_pid);
    ASSERT_FALSE(pid.empty());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
    if (pidfd >= 0) {
        pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
        EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the left-over sleep " << pid << " still runs";
        ::close(pidfd);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
}

// Whether the process `pid` ends within `limit`; it may stay a zombie of
// whoever adopted it, so its pidfd is watched.
bool ends_within(int pid, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return errno == ESRCH;
    }
    pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
    const bool done = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
    ::close(pidfd);
    return done;
}

TEST(CliWrapperWithProxy, ReleaseIsBoundedWhateverTheCommandDoes) {
    const struct {
        const char* name;
        // LEFT: the file that the process which could hold the release up
        // writes its pid into once it is set up (out of the command's group,
        // for one).
        std::string script;
        bool left_process_ends;
    } rows[] = {
        {"output held open outside the process group",
         "setsid sh -c 'echo $$ > LEFT; exec sleep 100' &", false},
        {"command ignoring the stop", "trap '' INT; echo $$ > LEFT; exec sleep 100", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const testing::PipeFolder pipes;
        const testing::TempDir dir;
        const fs::path left = dir.path() / "left";
        std::string script = row.script;
        script.replace(script.find("LEFT"), 4, left.string());
        ScriptedProxyPlatform real_proxy(DVK_SERVICE_WRAPPER_EXE);
        auto wrapper =
            CliWrapper::run(real_proxy, {"sh", "-c", script}, std::nullopt, stop_timeout);
        ASSERT_TRUE(wrapper) << to_string(wrapper.error());
        ASSERT_TRUE(dvk_common::testing::eventually(
            [&] { return testing::read_file(left).ends_with("\n"); }));
        const int pid = std::stoi(testing::read_file(left));
        std::optional<CliWrapper> held(std::move(*wrapper));
        auto released = std::async(std::launch::async, [&held] { held.reset(); });
        const bool bounded =
            released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(bounded) << "the release waits for " << pid;
        EXPECT_EQ(ends_within(pid, std::chrono::seconds(row.left_process_ends ? 10 : 0)),
                  row.left_process_ends);
        // A process the release leaves, or one that held it up, ends here.
        ::kill(pid, SIGKILL);
        released.wait();
    }
}

}  // namespace
}  // namespace dvk_service_wrapper
