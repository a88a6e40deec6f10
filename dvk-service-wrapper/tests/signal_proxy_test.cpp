/*
 * Tests a proxy that starts a command with its output on two named pipes, writes the command's pid
 * to its own output and turns a stop line, or the end of its input, into a Ctrl+C. A fake platform
 * records the system calls as text, and captured log events show what the proxy decided. In the
 * fixture, start blocks on a second thread while a listener thread of the proxy reads the input.
 * Tests there wait for a recorded call or message, end the command with finish and take the
 * future's result.
 */
#include "dvk_service_wrapper/signal_proxy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "dvk_service_wrapper/named_pipe.hpp"
#include "dvk_service_wrapper/testing/fake_platform.hpp"
#include "dvk_service_wrapper/testing/support.hpp"
#include "dvk_tracing/capture.hpp"

namespace dvk_service_wrapper {
namespace {

using dvk_tracing::Level;
using platform::ExitStatus;
using platform::UniqueFd;
using testing::FakePlatform;

using testing::make_pipe;
using testing::Pipe;
using testing::read_to_end;

// Filters by target as well as level, so that events of other modules cannot disturb an exact
// comparison; the order of logging is kept.
std::vector<std::string> messages_at(const dvk_tracing::CaptureSubscriber& capture, Level level) {
    std::vector<std::string> messages;
    for (const auto& event : capture.events()) {
        if (event.level == level && event.target == kSignalProxyTarget) {
            messages.push_back(event.message);
        }
    }
    return messages;
}

std::vector<std::string> stdin_lines(const dvk_tracing::CaptureSubscriber& capture) {
    std::vector<std::string> lines;
    for (const auto& message : messages_at(capture, Level::Info)) {
        if (message.starts_with("stdin: ") || message == "received end message") {
            lines.push_back(message);
        }
    }
    return lines;
}

std::string stdout_pipe() {
    return pipe_name(PipeStream::Stdout, "17");
}

std::string stderr_pipe() {
    return pipe_name(PipeStream::Stderr, "17");
}

TEST(SignalProxy, AnEmptyCommandFailsBeforeAnyPipeIsOpened) {
    FakePlatform fake;
    auto result = start(fake, ProxyArgs{"17", {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SignalProxyError::Kind::NoCommand);
    EXPECT_EQ(to_string(result.error()), "No command provided");
    // No recorded call at all: the check for a command comes before the first connect.
    EXPECT_TRUE(fake.calls().empty());
}

TEST(SignalProxy, AMissingStderrPipeReleasesTheStdoutPipeAndStartsNothing) {
    FakePlatform fake;
    // Keyed by pipe name, so the stdout connect made first still succeeds and start holds one open
    // pipe when the second fails.
    fake.fail({.connect_pipe_client = {{stderr_pipe(), platform::win32_error(2)}}});
    auto result = start(fake, ProxyArgs{"17", {"app"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SignalProxyError::Kind::Os);
    EXPECT_EQ(to_string(result.error()), "The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"connect_pipe_client " + stdout_pipe(),
                                                      "connect_pipe_client " + stderr_pipe()}));
    // The server's end sees the client gone.
    UniqueFd server_end = fake.take_client_peer(stdout_pipe());
    ASSERT_TRUE(server_end);
    // Reading reaches its end only if start has closed its client end on the error path; the empty
    // text also shows that nothing was written to it.
    EXPECT_EQ(read_to_end(server_end.get()), "");
}

TEST(SignalProxy, AFailedStartEndsBeforeTheChildPidLine) {
    FakePlatform fake;
    fake.fail({.spawn = platform::win32_error(2)});
    Pipe output = make_pipe();
    auto result = start(fake, ProxyArgs{"17", {"missing-program"}}, {0, output.write.get()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SignalProxyError::Kind::Os);
    // The proxy was lent the bare descriptor, so the test still owns the write end and must close
    // it: a pipe reports its end once no writer is left.
    output.write.reset();
    EXPECT_EQ(read_to_end(output.read.get()), "");
}

constexpr const char* kNoCtrlC = "no Ctrl+C: the command has ended already";

// A proxy run over the fake, its stop line and output pipes held by the test.
class ProxyRun : public ::testing::Test {
  protected:
    // Runs start on its own thread, as it returns only after the command has ended. Once the fake
    // has recorded the wait for pid 4242, the command is spawned and the test may inspect, stop or
    // finish it.
    void start_proxy(std::vector<std::string> cli_app) {
        running_ = std::async(std::launch::async, [this, cli_app = std::move(cli_app)] {
            return start(fake_, ProxyArgs{"17", cli_app}, {input_.read.get(), output_.write.get()});
        });
        ASSERT_TRUE(fake_.wait_for_call("wait_process 4242"));
    }

    // The listener thread is not joined: it must be done with the fake
    // before the fake goes.
    void TearDown() override {
        input_.write.reset();
        EXPECT_TRUE(capture_->wait_for([](const dvk_tracing::CapturedEvent& event) {
            return event.message == "GenerateConsoleCtrlEvent worked" || event.message == kNoCtrlC;
        }));
    }

    // Waits for the Ctrl+C, so that the listener thread is done with the fake.
    void expect_one_ctrl_c() {
        ASSERT_TRUE(capture_->wait_for_message("GenerateConsoleCtrlEvent worked"));
        const auto calls = fake_.calls();
        const auto ctrl_c = std::count(calls.begin(), calls.end(), "generate_ctrl_c 4242");
        const auto attach = std::find(calls.begin(), calls.end(), "attach_console 4242");
        EXPECT_EQ(ctrl_c, 1);
        // A missing attach fails here too: find then gives the end, which is not less than the
        // position of the Ctrl+C.
        EXPECT_LT(attach, std::find(calls.begin(), calls.end(), "generate_ctrl_c 4242"));
    }

    dvk_tracing::ScopedCapture capture_;
    FakePlatform fake_;
    Pipe input_ = make_pipe();
    Pipe output_ = make_pipe();
    // Declared last and so destroyed first: the future of std::async waits in its destructor until
    // start has returned, while the fake, the pipes and the capture that start uses still exist.
    std::future<dvk_common::Result<ExitStatus, SignalProxyError>> running_;
};

TEST_F(ProxyRun, StartsTheCommandOnThePipesAndReportsItsPidOnly) {
    start_proxy({"app", "--flag", "two words"});
    const auto spawned = fake_.spawned();
    ASSERT_EQ(spawned.size(), 1U);
    EXPECT_EQ(spawned[0].program, "app");
    EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"--flag", "two words"}));
    EXPECT_EQ(spawned[0].stdout_stream.kind, platform::Stdio::Kind::Fd);
    EXPECT_EQ(spawned[0].stderr_stream.kind, platform::Stdio::Kind::Fd);
    // On Windows a new process group starts with Ctrl+C disabled, so the command has to stay in
    // the proxy's group for a stop to reach it.
    EXPECT_FALSE(spawned[0].new_process_group);

    fake_.finish(4242, ExitStatus{5});
    auto result = running_.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, ExitStatus{5});
    output_.write.reset();
    EXPECT_EQ(read_to_end(output_.read.get()), "child_pid 4242\n");

    const auto pid_events = capture_->find("");
    ASSERT_EQ(pid_events.size(), 1U);
    EXPECT_EQ(pid_events[0].fields, (std::map<std::string, std::string>{{"child_pid", "4242"}}));
    const auto results = capture_->find("received result with output from child");
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].fields.at("result"), "Ok(ExitStatus(5))");
    // A command that ends by itself gets no Ctrl+C, also when the stop
    // request comes after its end: its process id may name another process.
    input_.write.reset();
    // The wait comes before the counts: a Ctrl+C that is absent proves something only after the
    // listener has decided.
    ASSERT_TRUE(capture_->wait_for_message(kNoCtrlC));
    const auto calls = fake_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "generate_ctrl_c 4242"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "attach_console 4242"), 0);
}

TEST_F(ProxyRun, TheStopLineSendsCtrlCOnceAndAPartOfItDoesNot) {
    start_proxy({"app"});
    ASSERT_TRUE(testing::write_all(input_.write.get(), "stop_chil\n"));
    ASSERT_TRUE(testing::write_all(input_.write.get(), "x stop_child y\r\n"));
    expect_one_ctrl_c();
    EXPECT_EQ(stdin_lines(*capture_),
              (std::vector<std::string>{"stdin: stop_chil\\n", "stdin: x stop_child y\\r\\n",
                                        "received end message"}));
    fake_.finish(4242, ExitStatus{platform::win32::kStatusControlCExit});
    EXPECT_EQ(running_.get().value(), ExitStatus{platform::win32::kStatusControlCExit});
}

TEST_F(ProxyRun, AStopAfterTheCommandHasExitedSendsNoCtrlCAndReportsThatEnd) {
    start_proxy({"app"});
    // The command has exited by itself; the proxy has not reaped it yet when
    // the stop line comes.
    fake_.exit_unreaped(4242);
    ASSERT_TRUE(testing::write_all(input_.write.get(), "stop_child\n"));
    const auto decided = capture_->wait_for([](const dvk_tracing::CapturedEvent& event) {
        return event.message == "GenerateConsoleCtrlEvent worked" || event.message == kNoCtrlC;
    });
    // Has to come before the assertion: a test that returned early with the command still running
    // would wait for good in the future's destructor.
    fake_.finish(4242, ExitStatus{3});
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->message, kNoCtrlC);
    EXPECT_EQ(running_.get().value(), ExitStatus{3});
    const auto calls = fake_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "generate_ctrl_c 4242"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "attach_console 4242"), 0);
}

TEST_F(ProxyRun, TheEndOfTheInputSendsCtrlCOnce) {
    start_proxy({"app"});
    input_.write.reset();
    expect_one_ctrl_c();
    EXPECT_TRUE(stdin_lines(*capture_).empty());
    fake_.finish(4242, ExitStatus{0});
    EXPECT_TRUE(running_.get());
}

TEST(SendCtrlC, AFailedAttachIsLoggedAndTheCtrlCStillSent) {
    dvk_tracing::ScopedCapture capture;
    // Attach fails in both rounds. With generate_fails false, one error and one "worked" message
    // are logged; with true, two errors and no "worked".
    for (const bool generate_fails : {false, true}) {
        SCOPED_TRACE(generate_fails);
        capture->clear();
        FakePlatform fake;
        FakePlatform::Failures failures{.attach_console = platform::win32_error(87)};
        if (generate_fails) {
            failures.generate_ctrl_c = platform::win32_error(5);
        }
        fake.fail(failures);
        send_ctrl_c(fake, 31);
        EXPECT_EQ(fake.calls(),
                  (std::vector<std::string>{"attach_console 31", "generate_ctrl_c 31"}));
        std::vector<std::string> errors{"AttachConsole failed with The parameter is incorrect."};
        if (generate_fails) {
            errors.emplace_back("GenerateConsoleCtrlEvent failed with Access is denied.");
        }
        EXPECT_EQ(messages_at(*capture, Level::Error), errors);
        EXPECT_EQ(capture->count("GenerateConsoleCtrlEvent worked"), generate_fails ? 0U : 1U);
    }
}

TEST(WaitForStdinEnd, EndsOnTheStopLineTheInputsEndOrBadInput) {
    struct Row {
        const char* name;
        std::string input;
        std::vector<std::string> logged;
    };
    // Each row gives the bytes sent and the lines expected. Reading stops at the first match, so
    // "not read" is not logged; bytes that are not UTF-8 end it before the stop line behind them.
    // In the last row the first 65536 bytes form one piece without a line end, and the match is
    // found in the next.
    const Row rows[] = {
        // Each line is logged as one line, its line end written out.
        {"stop line", "stop_child\n", {"stdin: stop_child\\n", "received end message"}},
        {"inside a line with CR LF",
         "hello\nx stop_child y\r\nnot read\n",
         {"stdin: hello\\n", "stdin: x stop_child y\\r\\n", "received end message"}},
        {"parts of the word", "stop_chil\nstop_\n", {"stdin: stop_chil\\n", "stdin: stop_\\n"}},
        {"last line without LF",
         "tail stop_child",
         {"stdin: tail stop_child", "received end message"}},
        {"not UTF-8", "\xFF\nstop_child\n", {}},
        {"empty input", "", {}},
        // The bound of a line is 64 KiB; a longer line comes in pieces.
        {"line longer than the bound",
         std::string(65536, 'x') + "-stop_child\n",
         {"stdin: " + std::string(65536, 'x'), "stdin: -stop_child\\n", "received end message"}},
    };
    dvk_tracing::ScopedCapture capture;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture->clear();
        Pipe input = make_pipe();
        // Room for the whole input before it is read.
        ASSERT_GE(::fcntl(input.write.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
        ASSERT_TRUE(testing::write_all(input.write.get(), row.input));
        // Without this the rows that hold no stop line would keep the reader waiting for more
        // input.
        input.write.reset();
        wait_for_stdin_end(input.read.get());
        EXPECT_EQ(stdin_lines(*capture), row.logged);
    }
}

}  // namespace
}  // namespace dvk_service_wrapper
