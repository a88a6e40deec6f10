// The proxy role of the built program, run as a process of its own with
// test pipe servers for the command's output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "dvk_service_wrapper/line_reader.hpp"
#include "dvk_service_wrapper/named_pipe.hpp"
#include "dvk_service_wrapper/platform/process.hpp"
#include "dvk_service_wrapper/testing/support.hpp"
#include "dvk_tracing/capture.hpp"

namespace dvk_service_wrapper {
namespace {

using platform::ExitStatus;
using platform::system_platform;
using testing::read_to_end;

// The path comes from a macro that the build has to define.
constexpr const char* kProgram = DVK_SERVICE_WRAPPER_EXE;

// A run of the program in a process group of its own, so that its Ctrl+C
// reaches it and its command but not the test.
class WrapperProcess {
  public:
    explicit WrapperProcess(const std::vector<std::string>& args) {
        platform::SpawnOptions options;
        options.program = kProgram;
        options.args = args;
        options.stdin_stream = platform::Stdio::pipe();
        options.stdout_stream = platform::Stdio::pipe();
        options.stderr_stream = platform::Stdio::pipe();
        options.new_process_group = true;
        auto spawned = platform::spawn(options);
        EXPECT_TRUE(spawned) << to_string(spawned.error());
        if (spawned) {
            process_ = std::move(*spawned);
        }
        // Made after a failed spawn too, so first_line() and wait() can use the reader without
        // asking whether there is one.
        stdout_lines_.emplace(fd_read(process_.stdout_pipe.get()));
    }
    // The destructor kills and reaps the child, so one object alone may stand for it.
    WrapperProcess(const WrapperProcess&) = delete;
    WrapperProcess& operator=(const WrapperProcess&) = delete;
    WrapperProcess(WrapperProcess&&) = delete;
    WrapperProcess& operator=(WrapperProcess&&) = delete;
    ~WrapperProcess() {
        // A set status means that wait() has reaped the child and its pid may belong to another
        // process by now. Pid 0 means that nothing was spawned; negated it is still 0, and kill()
        // would then hit the test's own group.
        if (!status_ && process_.pid != 0) {
            // A failed test must not leave the command running.
            ::kill(-static_cast<pid_t>(process_.pid), SIGKILL);
            (void)platform::wait_process(process_.pid);
        }
    }

    // The assertion leaves just this helper when it fails; the calling test goes on.
    void send(std::string_view text) { ASSERT_TRUE(testing::write_all(input(), text)); }
    void close_input() { process_.stdin_pipe.reset(); }
    [[nodiscard]] int input() const { return process_.stdin_pipe.get(); }

    // The first line of the program's standard output.
    std::string first_line() {
        std::string line;
        (void)stdout_lines_->read_line(line);
        // The text keeps its line end, which callers compare as well.
        return line;
    }

    struct Ended {
        ExitStatus status;
        std::string rest_of_stdout;
        std::string stderr_text;
    };
    // Reads standard output to its end, then standard error, and reaps last, since a program
    // blocked on a full pipe would never exit. It leaves the input open, so a program that waits
    // for a stop request must have been given one before this call.
    Ended wait() {
        Ended ended;
        std::string rest;
        // A read error counts as the end of the input, so the loop cannot spin on a broken
        // descriptor.
        while (stdout_lines_->read_line(rest).value_or(LineReader::End::EndOfInput) ==
               LineReader::End::Lf) {
        }
        ended.rest_of_stdout = rest;
        ended.stderr_text = read_to_end(process_.stderr_pipe.get());
        auto status = platform::wait_process(process_.pid);
        EXPECT_TRUE(status);
        // Set even when the wait failed, which keeps the destructor from signalling the pid
        // afterwards.
        status_ = status.value_or(ExitStatus{999});
        ended.status = *status_;
        return ended;
    }

  private:
    platform::SpawnedProcess process_;
    std::optional<LineReader> stdout_lines_;
    std::optional<ExitStatus> status_;
};

// Test pipe servers of one pipe id: the service side's readers.
class ProxyProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pipes have to exist before the program starts: it connects to them and does not
        // create them, and without them it ends with an error.
        for (const PipeStream stream : {PipeStream::Stdout, PipeStream::Stderr}) {
            auto reader = create_named_pipe_reader(system_platform(), stream, pipe_id_);
            ASSERT_TRUE(reader) << to_string(reader.error());
            readers_.push_back(std::move(*reader));
        }
    }

    std::vector<std::string> proxy_args(const std::string& script) {
        // Everything from "sh" on is the command. Options of the program itself, such as the log
        // folder, go in front of "proxy", which is why some tests build their list around this
        // one.
        return {"proxy", "--pipe-id", pipe_id_, "sh", "-c", script};
    }

    bool wait_for(const std::string& message) {
        // Messages carry the stream's name, as in "stdout: ready", the form that lines_of() takes
        // apart.
        return capture_->wait_for_message(message).has_value();
    }

    // The lines logged for a stream, in order.
    std::vector<std::string> lines_of(std::string_view stream) {
        std::vector<std::string> lines;
        const std::string prefix = std::string(stream) + ": ";
        for (const auto& event : capture_->events()) {
            // The target keeps out other events that happen to start alike. From "stderr: to
            // stderr" the prefix of 8 characters is cut, which leaves "to stderr".
            if (event.target == kNamedPipeTarget && event.message.starts_with(prefix)) {
                lines.push_back(event.message.substr(prefix.size()));
            }
        }
        return lines;
    }

    // Call it after the program has ended and before comparing complete lists of lines: a reader
    // may still be logging when the process is already gone. Two results are checked, that of the
    // join and, inside it, that of the reader.
    void join_readers() {
        for (auto& reader : readers_) {
            auto joined = reader.join();
            ASSERT_TRUE(joined.has_value());
            EXPECT_TRUE(joined->has_value());
        }
    }

    // Declared first, so it is there before the readers are made and is destroyed after them.
    testing::PipeFolder folder_;
    dvk_tracing::ScopedCapture capture_;
    // The test's own pid keeps test processes that run at the same time from using each other's
    // pipes.
    std::string pipe_id_ = std::to_string(::getpid());
    std::vector<PipeReaderHandle> readers_;
};

// Interrupted, the command tells so and ends with 7.
constexpr const char* kInterruptible =
    "trap 'echo got-int; exit 7' INT; echo \"pid $$\"; printf 'crlf line\\r\\n';"
    "echo 'to stderr' >&2; printf 'bad \\377 bytes\\n'; echo after-bad; echo ready;"
    "while :; do sleep 1; done";

TEST_F(ProxyProcess, ReportsThePidAndStopsTheCommandWithCtrlCOnTheStopLine) {
    testing::TempDir logs;
    std::vector<std::string> args{"--log-dir", logs.path().string()};
    for (auto& arg : proxy_args(kInterruptible)) {
        args.push_back(arg);
    }
    WrapperProcess proxy(args);
    const std::string first = proxy.first_line();
    // The script prints "ready" last, with its trap set and its other standard output written, so
    // a Ctrl+C from here on finds the handler in place.
    ASSERT_TRUE(wait_for("stdout: ready"));
    // The shell logs "pid 1234"; without its first 4 characters that is "1234", so the program
    // must have printed "child_pid 1234". The shell is the command itself, so its $$ is the pid
    // that spawning returned.
    EXPECT_EQ(first, "child_pid " + lines_of("stdout").front().substr(4) + "\n");

    // The stop word counts in the middle of a line too, with other text around it and a CRLF after
    // it.
    proxy.send("x stop_child y\r\n");
    const auto ended = proxy.wait();
    join_readers();
    // The Ctrl+C reaches the whole console, the proxy too.
    EXPECT_EQ(ended.status, ExitStatus{platform::win32::kStatusControlCExit});
    EXPECT_EQ(ended.rest_of_stdout, "");
    // The pid line is taken from the log because its number is not known beforehand. The CR is
    // gone from the second entry, and the byte 0xFF, octal 377, which is not valid UTF-8, has
    // become the replacement character EF BF BD. "got-int" shows that the trap ran to its end.
    const std::vector<std::string> expected{lines_of("stdout").front(),
                                            "crlf line",
                                            "bad \xEF\xBF\xBD bytes",
                                            "after-bad",
                                            "ready",
                                            "got-int"};
    EXPECT_EQ(lines_of("stdout"), expected);
    EXPECT_EQ(lines_of("stderr"), std::vector<std::string>{"to stderr"});

    // The proxy ended with its command, after its log was written.
    const std::string log = testing::read_file(logs.path() / "dvk-service-wrapper_rCURRENT.log");
    // The received CR and LF appear escaped in the log, followed by the log's own line end. The
    // last text holds the command's 7, which the proxy's own exit status does not show, as the
    // Ctrl+C ended the proxy too.
    for (const char* text :
         {"dvk_service_wrapper::signal_proxy: stdin: x stop_child y\\r\\n\n",
          "dvk_service_wrapper::signal_proxy: received end message",
          "received result with output from child result=\"Ok(ExitStatus(7))\""}) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

TEST_F(ProxyProcess, TheEndOfItsInputStopsTheCommandToo) {
    WrapperProcess proxy(proxy_args(kInterruptible));
    ASSERT_TRUE(wait_for("stdout: ready"));
    proxy.close_input();
    const auto ended = proxy.wait();
    join_readers();
    EXPECT_EQ(ended.status, ExitStatus{platform::win32::kStatusControlCExit});
    // As the last line it proves that the command was interrupted and could still write before its
    // pipe closed.
    EXPECT_EQ(lines_of("stdout").back(), "got-int");
}

TEST_F(ProxyProcess, APartOfTheStopWordLeavesTheCommandRunning) {
    testing::TempDir scratch;
    const auto fifo = scratch.path() / "go";
    // Opening a FIFO blocks until the other side opens it too, so the command stays at its read
    // until the test writes, and the test's open waits until the command has got there.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WrapperProcess proxy(proxy_args("trap 'echo got-int; exit 7' INT; echo ready; read line < " +
                                    fifo.string() + "; echo \"done $line\"; exit 3"));
    ASSERT_TRUE(wait_for("stdout: ready"));
    // One letter short of the stop word, and sent before the command is released: had it counted,
    // the trap would have added "got-int" and the status would differ.
    proxy.send("stop_chil\n");
    // The command ends by itself when the test lets it.
    ASSERT_TRUE(
        testing::write_all(platform::UniqueFd(::open(fifo.c_str(), O_WRONLY)).get(), "go\n"));
    const auto ended = proxy.wait();
    join_readers();
    // The command's 3 is not passed on: the proxy ends with 1 and names the 3 on standard error.
    EXPECT_EQ(ended.status, ExitStatus{1});
    EXPECT_EQ(lines_of("stdout"), (std::vector<std::string>{"ready", "done go"}));
    EXPECT_EQ(ended.stderr_text,
              "signal proxy ended with error Received ExitCode: Some(3)\n"
              "Error: Received ExitCode: Some(3)\n");
}

TEST_F(ProxyProcess, AFinalLineWithoutLineEndIsLoggedAtTheStreamsEnd) {
    // One line for each kind of ending: CRLF, a bare LF after leading blanks, and no line end at
    // all. The blanks and the CR are stripped, and "three" is logged once the stream closes.
    WrapperProcess proxy(proxy_args("printf 'one\\r\\n  two\\nthree'"));
    const auto ended = proxy.wait();
    join_readers();
    EXPECT_EQ(ended.status, ExitStatus{0});
    EXPECT_EQ(ended.stderr_text, "");
    EXPECT_EQ(lines_of("stdout"), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ProxyProcess, ACommandStatusOtherThanZeroEndsTheProxyWith1AndItsLogShowsIt) {
    testing::TempDir logs;
    const auto log_dir = logs.path() / "proxy-logs";  // created by the program
    std::vector<std::string> args{"--log-dir", log_dir.string()};
    for (auto& arg : proxy_args("echo working; exit 5")) {
        args.push_back(arg);
    }
    WrapperProcess proxy(args);
    // Takes the pid line off the output first; its number changes with each run, so just the start
    // is compared.
    EXPECT_TRUE(proxy.first_line().starts_with("child_pid "));
    const auto ended = proxy.wait();
    join_readers();
    EXPECT_EQ(ended.status, ExitStatus{1});
    EXPECT_EQ(ended.stderr_text,
              "signal proxy ended with error Received ExitCode: Some(5)\n"
              "Error: Received ExitCode: Some(5)\n");
    EXPECT_EQ(lines_of("stdout"), std::vector<std::string>{"working"});

    const std::string log = testing::read_file(log_dir / "dvk-service-wrapper_rCURRENT.log");
    // Two of the texts include the level, so the log must show the start as INFO and the failed
    // end as ERROR.
    for (const char* text :
         {" INFO dvk_service_wrapper: Signal Proxy is starting",
          "dvk_service_wrapper::signal_proxy: spawning child process",
          "dvk_service_wrapper::signal_proxy: child_pid=",
          "received result with output from child result=\"Ok(ExitStatus(5))\"",
          "ERROR dvk_service_wrapper: signal proxy ended with error Received ExitCode: Some(5)"}) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    // Info is the file's level.
    EXPECT_EQ(log.find("DEBUG"), std::string::npos);
}

TEST_F(ProxyProcess, TheCommandInheritsOnlyItsStandardStreams) {
    // With a log file open in the proxy as well as its pipes.
    testing::TempDir logs;
    std::vector<std::string> args{"--log-dir", logs.path().string()};
    // The shell puts its own pid in place of $$, so the listing is of the command's descriptors,
    // one to a line as ls writes to a pipe.
    for (auto& arg : proxy_args("ls /proc/$$/fd")) {
        args.push_back(arg);
    }
    WrapperProcess proxy(args);
    const auto ended = proxy.wait();
    join_readers();
    EXPECT_EQ(ended.status, ExitStatus{0});
    // An inherited log file or pipe end would show up here as a further number.
    EXPECT_EQ(lines_of("stdout"), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ProxyProcess, AServiceThatStoppedReadingDoesNotEndTheProxy) {
    // Spawned directly, because WrapperProcess keeps the read end of standard output open, and
    // here it has to be closed.
    platform::SpawnOptions options;
    options.program = kProgram;
    options.args = proxy_args("echo done");
    options.stdin_stream = platform::Stdio::pipe();  // held open: no stop request
    options.stdout_stream = platform::Stdio::pipe();
    options.new_process_group = true;
    auto proxy = platform::spawn(options);
    ASSERT_TRUE(proxy);
    // The "child_pid" line then goes into a pipe without reader.
    proxy->stdout_pipe.reset();
    // A proxy killed by SIGPIPE at that write would be reported as 128 + 13 = 141, and one that
    // took the failed write for an error would not end with 0.
    EXPECT_EQ(platform::wait_process(proxy->pid).value(), ExitStatus{0});
    join_readers();
    EXPECT_EQ(lines_of("stdout"), std::vector<std::string>{"done"});
}

TEST_F(ProxyProcess, WithoutThePipesNothingIsStarted) {
    // The digit in front makes another valid id, 4321 becoming 14321, for which no reader was
    // created.
    WrapperProcess proxy({"proxy", "--pipe-id", "1" + pipe_id_, "sh", "-c", "echo never"});
    const auto ended = proxy.wait();
    EXPECT_EQ(ended.status, ExitStatus{1});
    // No "child_pid" line, so the command was not started before the pipes were found missing.
    EXPECT_EQ(ended.rest_of_stdout, "");
    EXPECT_EQ(ended.stderr_text,
              "signal proxy ended with error The system cannot find the file specified. (os "
              "error 2)\nError: The system cannot find the file specified. (os error 2)\n");
}

// Needs no pipe servers, as these runs end before a pipe is opened.
TEST(WrapperProgram, EndsWithItsDocumentedCodes) {
    testing::TempDir scratch;
    const auto file = scratch.path() / "a-file";
    { std::ofstream(file) << "x"; }
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::uint32_t code;
        std::string stderr_start;
    };
    // A wrong command line gives 2, a log folder that cannot be created 101, and the other
    // failures 1. The last two rows name no command either, yet report the log, so the log is set
    // up before the command is looked at.
    const Row rows[] = {
        {"no arguments", {}, 2, "Service Wrapper takes"},
        {"log dir without subcommand", {"-l", scratch.path().string()}, 2, "error: "},
        {"empty command",
         {"proxy", "--pipe-id", "3"},
         1,
         "signal proxy ended with error No command provided\nError: No command provided\n"},
        {"pipe id that is no number",
         {"proxy", "--pipe-id", "../3", "true"},
         1,
         "signal proxy ended with error The filename, directory name, or volume label syntax is "
         "incorrect. (os error 123)\n"},
        {"log dir whose parent is missing",
         {"-l", (scratch.path() / "missing" / "logs").string(), "proxy", "--pipe-id", "3"},
         101,
         "creating log dir failed"},
        {"log dir that is a file",
         {"-l", file.string(), "proxy", "--pipe-id", "3"},
         1,
         "Failed to create log files: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WrapperProcess process(row.args);
        const auto ended = process.wait();
        EXPECT_EQ(ended.status, ExitStatus{row.code});
        // Just the start is compared, as what follows may be usage text or a system message.
        EXPECT_TRUE(ended.stderr_text.starts_with(row.stderr_start)) << ended.stderr_text;
    }
    // Only the last part of the path may be created; a missing parent stays missing.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "missing"));
    WrapperProcess version({"-V"});
    // The version is spelled out here, so it has to change together with the program's.
    EXPECT_EQ(version.first_line(), "dvk-service-wrapper 0.2.4\n");
    EXPECT_EQ(version.wait().status, ExitStatus{0});
}

}  // namespace
}  // namespace dvk_service_wrapper
