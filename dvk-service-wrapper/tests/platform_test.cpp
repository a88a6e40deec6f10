/*
 * Checks the platform layer against real processes: statuses, error codes, descriptors, signals,
 * groups and thread names. Most cases spawn small standard commands through run(), which reads the
 * output to its end and then reaps, or through start_cat(), whose child stays blocked until the
 * test closes its input or signals it, and which the test must then reap itself. Statuses are
 * compared as the Win32-style codes the layer reports. The process group case forks a tree of its
 * own and sends its result back as exit code bits, since a failed expectation in a forked child
 * would not reach the test runner.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "dvk_service_wrapper/platform/os_error.hpp"
#include "dvk_service_wrapper/platform/proc.hpp"
#include "dvk_service_wrapper/platform/process.hpp"
#include "dvk_service_wrapper/testing/support.hpp"

namespace dvk_service_wrapper::platform {
namespace {

// Runs `program` with `args`, its output on a pipe; the output and status.
struct Ran {
    std::string output;
    ExitStatus status;
};

Ran run(const std::string& program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_stream = Stdio::pipe();
    auto spawned = spawn(options);
    // The macro evaluates the streamed message on failure alone, so error() is not called on a
    // successful spawn.
    EXPECT_TRUE(spawned) << to_string(spawned.error());
    if (!spawned) {
        return {};
    }
    // Read to the end before waiting: a child with more output than the pipe holds would block on
    // its write and never exit.
    std::string output = testing::read_to_end(spawned->stdout_pipe.get());
    auto status = wait_process(spawned->pid);
    EXPECT_TRUE(status);
    // 999 marks a failed wait. It lies outside the exit codes 0 to 255, so it cannot pass for one.
    return {output, status.value_or(ExitStatus{999})};
}

// A child that blocks on its input until we close it.
SpawnedProcess start_cat(bool new_group) {
    SpawnOptions options;
    options.program = "cat";
    options.stdin_stream = Stdio::pipe();
    options.stdout_stream = Stdio::null();
    // In a group of its own the child's pid is also the group id, so a Ctrl+C for that group does
    // not reach the test runner.
    options.new_process_group = new_group;
    auto spawned = spawn(options);
    EXPECT_TRUE(spawned);
    return std::move(spawned).value();
}

TEST(ExitStatus, MapsHowAProcessEndedToTheReportedCode) {
    struct Row {
        const char* name;
        int wait_status;
        std::uint32_t code;
    };
    // A wait status holds the exit code in bits 8 to 15 and a fatal signal in the low bits: 5 << 8
    // is exit 5, a bare 15 is death by SIGTERM, reported as 128 + 15 = 143. SIGINT and SIGKILL
    // have codes of their own instead of 130 and 137.
    const Row rows[] = {
        {"exit 0", 0 << 8, 0},
        {"exit 5", 5 << 8, 5},
        {"exit 255", 255 << 8, 255},
        {"SIGINT", SIGINT, win32::kStatusControlCExit},
        {"SIGKILL", SIGKILL, 258},
        {"SIGTERM", SIGTERM, 128 + SIGTERM},
        {"SIGSEGV", SIGSEGV, 128 + SIGSEGV},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ExitStatus::from_wait_status(row.wait_status).code, row.code);
    }
    // The same 32 bits read as two's complement: 3221225786 - 4294967296 = -1073741510.
    EXPECT_EQ(ExitStatus{win32::kStatusControlCExit}.signed_code(), -1073741510);
}

TEST(ExitStatus, OfRealProcesses) {
    EXPECT_EQ(run("sh", {"-c", "exit 5"}).status, ExitStatus{5});
    // The shell signals itself, so the wait reports a death by signal and not an exit code.
    EXPECT_EQ(run("sh", {"-c", "kill -INT $$"}).status, ExitStatus{win32::kStatusControlCExit});
    EXPECT_EQ(run("sh", {"-c", "kill -TERM $$"}).status, ExitStatus{128 + SIGTERM});
}

TEST(OsError, MapsErrorNumbersToWin32CodesWithTheirTexts) {
    struct Row {
        int number;
        OsError error;
    };
    // Two error numbers may share one code, as ENOENT and ECONNREFUSED do. EAGAIN keeps its own
    // number and the system's text.
    const Row rows[] = {
        {ENOENT, {2, "The system cannot find the file specified."}},
        {ECONNREFUSED, {2, "The system cannot find the file specified."}},
        {EACCES, {5, "Access is denied."}},
        {ESRCH, {87, "The parameter is incorrect."}},
        {EAGAIN, {static_cast<std::uint32_t>(EAGAIN), "Resource temporarily unavailable"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(errno_error(row.number), row.error);
    }
    EXPECT_EQ(to_string(win32_error(win32::kFailedServiceControllerConnect)),
              "The service process could not connect to the service controller. (os error 1063)");
    EXPECT_EQ(to_debug_string(win32_error(2)),
              R"(Os { code: 2, message: "The system cannot find the file specified." })");
}

TEST(Spawn, PassesEachArgumentUnchangedWithoutAShell) {
    const std::vector<std::string> args{"two words", R"("double" and 'single')", "$HOME;*", "",
                                        "--flag"};
    // printf repeats its format for each further argument, so the bar shows where each one ends;
    // the empty argument comes out as a lone bar.
    std::vector<std::string> printf_args{"%s|\n"};
    printf_args.insert(printf_args.end(), args.begin(), args.end());
    const Ran ran = run("printf", printf_args);
    EXPECT_EQ(ran.output, "two words|\n\"double\" and 'single'|\n$HOME;*|\n|\n--flag|\n");
    EXPECT_EQ(ran.status, ExitStatus{0});
}

TEST(Spawn, AMissingProgramIsFileNotFound) {
    SpawnOptions options;
    options.program = "/nonexistent/program";
    auto spawned = spawn(options);
    // The failure has to come back from spawn() itself, not as a child that starts and then exits
    // with some code.
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().code, win32::kFileNotFound);
}

TEST(Spawn, TheChildInheritsOnlyItsStandardStreams) {
    // A descriptor of ours without close-on-exec, as a careless library leaves one.
    const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
    ASSERT_GE(leaked, 50);
    // The second check is the control: it shows that /proc can be read, so a missing "leaked"
    // means that the descriptor is really closed in the child.
    const Ran ran = run("sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(leaked) +
                                         " ] && echo leaked; "
                                         "[ -e /proc/self/fd/1 ] && echo stdout"});
    ::close(leaked);
    EXPECT_EQ(ran.output, "stdout\n");
}

TEST(Spawn, TheChildStartsWithDefaultSignalsThoughWeIgnoreSigpipe) {
    ignore_sigpipe();
    // Blocked and ignored signals both survive exec, so without a reset in spawn() the child would
    // start with SIGTERM blocked and SIGPIPE ignored.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    const Ran ran = run("sed", {"-n", "s/^Sig\\(Blk\\|Ign\\):\\t//p", "/proc/self/status"});
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    // Two masks in hexadecimal, bit n - 1 for signal n.
    std::istringstream masks(ran.output);
    std::uint64_t signal_blocked = 0;
    std::uint64_t signal_ignored = 0;
    masks >> std::hex >> signal_blocked >> signal_ignored;
    ASSERT_FALSE(masks.fail()) << ran.output;
    // With SIGPIPE 13, SIGINT 2 and SIGTERM 15 this is 0x1000 + 0x2 + 0x4000 = 0x5002. Other
    // signals may be ignored already by whoever started the test, so just these are checked.
    const std::uint64_t ours = (1U << (SIGPIPE - 1)) | (1U << (SIGINT - 1)) | (1U << (SIGTERM - 1));
    EXPECT_EQ(signal_blocked, 0U);
    EXPECT_EQ(signal_ignored & ours, 0U);
}

TEST(Spawn, ANewProcessGroupIsLedByTheChild) {
    for (const bool new_group : {false, true}) {
        SCOPED_TRACE(new_group);
        SpawnedProcess child = start_cat(new_group);
        const pid_t pid = static_cast<pid_t>(child.pid);
        EXPECT_EQ(::getpgid(pid), new_group ? pid : ::getpgrp());
        // attach_console succeeds only for a child of our own group.
        EXPECT_EQ(attach_console(child.pid).has_value(), !new_group);
        child.stdin_pipe.reset();
        EXPECT_EQ(wait_process(child.pid).value(), ExitStatus{0});
    }
}

TEST(Process, GenerateCtrlCInterruptsTheProcessGroupOfThePid) {
    SpawnedProcess child = start_cat(true);
    ASSERT_TRUE(generate_ctrl_c(child.pid));
    EXPECT_EQ(wait_process(child.pid).value(), ExitStatus{win32::kStatusControlCExit});
}

TEST(Process, TerminateEndsTheProcessWithCode258) {
    SpawnedProcess child = start_cat(true);
    ASSERT_TRUE(terminate_process(child.pid));
    // Waiting also reaps the child; until then its zombie keeps the pid and a signal to it would
    // still succeed.
    EXPECT_EQ(wait_process(child.pid).value(), ExitStatus{258});
    // The pid is gone now.
    auto again = terminate_process(child.pid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), win32_error(win32::kInvalidParameter));
}

TEST(Process, PidsThatNameGroupsAreRefused) {
    // As a signed pid these are 0, -2147483648 and -1. kill() reads 0 as the caller's group and -1
    // as every process it may signal.
    for (const ProcessId pid : {ProcessId{0}, ProcessId{0x80000000U}, ProcessId{0xFFFFFFFFU}}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(terminate_process(pid).error().code, win32::kInvalidParameter);
        EXPECT_EQ(generate_ctrl_c(pid).error().code, win32::kInvalidParameter);
        EXPECT_EQ(attach_console(pid).error().code, win32::kInvalidParameter);
    }
}

// A process that holds Ctrl+C back and tells, when asked on `ask`, on
// `answer` whether one has come ('1') or not ('0'). Forked: it only makes
// system calls.
pid_t start_ctrl_c_witness(int ask, int answer) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        while (::read(ask, &byte, 1) < 0 && errno == EINTR) {
        }
        // SIGINT is blocked by the caller before the fork, and a forked child starts with nothing
        // pending, so a pending one was sent to this witness.
        sigset_t pending;
        sigemptyset(&pending);
        const char seen =
            sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1 ? '1' : '0';
        (void)!::write(answer, &seen, 1);
        ::_exit(0);
    }
    return pid;
}

// Sends Ctrl+C for `pid`, which a witness in the same process group plays,
// and tells whether the call was refused and the witness got nothing.
bool ctrl_c_is_refused(ProcessId pid, int ask, int answer) {
    // The call comes before the question, so a signal it sent is already pending when the witness
    // looks.
    const auto sent = generate_ctrl_c(pid);
    const char go = 'x';
    char seen = '?';
    (void)!::write(ask, &go, 1);
    while (::read(answer, &seen, 1) < 0 && errno == EINTR) {
    }
    return !sent && sent.error().code == win32::kInvalidParameter && seen == '0';
}

// kill() takes the group 0 for the sender's own group and -1 for every
// process it may signal: a process whose group reads as 0 or 1 must never
// get a Ctrl+C. Both are made in a PID namespace of the test's own, where
// the group of a leader outside reads as 0 and a session leader of pid 1
// leads group 1, so that even a faulty call reaches only the test's
// processes. Ctrl+C is held back there and looked for as pending.
TEST(Process, CtrlCIsNeverSentToTheProcessGroupsZeroAndOne) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a PID namespace of its own";
    }
    // Kept apart from the result bits 1 and 2 and from 100, which stands for a first process that
    // did not exit normally.
    constexpr int kNoNamespace = 77;
    std::array<int, 2> ask{};
    std::array<int, 2> answer{};
    ASSERT_EQ(::pipe(ask.data()), 0);
    ASSERT_EQ(::pipe(answer.data()), 0);
    // unshare() changes where the caller's later children are born, so a throwaway process calls
    // it and the other tests' children stay outside.
    const pid_t sandbox = ::fork();
    if (sandbox == 0) {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
        ::setpgid(0, 0);
        if (::unshare(CLONE_NEWPID) != 0) {
            ::_exit(kNoNamespace);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            // Pid 1 of the namespace, in the sandbox's group, which lies outside.
            int failed = 0;
            // The witness inherits the sandbox's group, whose leader has no pid in this namespace,
            // hence the 0.
            const pid_t outside_group = start_ctrl_c_witness(ask[0], answer[1]);
            if (::getpgid(outside_group) != 0 ||
                !ctrl_c_is_refused(static_cast<ProcessId>(outside_group), ask[1], answer[0])) {
                failed |= 1;
            }
            ::setsid();
            // setsid() has made pid 1 the leader of group 1, which this second witness inherits.
            const pid_t group_one = start_ctrl_c_witness(ask[0], answer[1]);
            if (::getpgid(group_one) != 1 ||
                !ctrl_c_is_refused(static_cast<ProcessId>(group_one), ask[1], answer[0])) {
                failed |= 2;
            }
            while (::wait(nullptr) > 0 || errno == EINTR) {
            }
            ::_exit(failed);
        }
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
    }
    for (const int fd : {ask[0], ask[1], answer[0], answer[1]}) {
        ::close(fd);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sandbox, &status, 0), sandbox);
    ASSERT_TRUE(WIFEXITED(status));
    // Tested before the bits, because 77 has bit 1 set and would look like a failure.
    if (WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "no PID namespace to be had here";
    }
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a Ctrl+C went to the group that reads as 0";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a Ctrl+C went to group 1, that is to every process";
    // Catches other endings: 100 has neither bit 1 nor bit 2 set and would pass the two checks
    // above.
    EXPECT_EQ(WEXITSTATUS(status) & ~3, 0);
}

TEST(Process, TryWaitSeesTheEnd) {
    SpawnedProcess child = start_cat(true);
    // An empty optional means still running, which cat must be while its input is open.
    EXPECT_EQ(try_wait_process(child.pid).value(), std::nullopt);
    child.stdin_pipe.reset();
    EXPECT_EQ(wait_process(child.pid).value(), ExitStatus{0});
}

TEST(Process, AThreadIsFoundByItsNameUntilItHasEnded) {
    // One promise delays the lookup until the name is set, the other keeps the thread alive during
    // it.
    std::promise<void> named;
    std::promise<void> end;
    std::thread thread([&named, ended = end.get_future()] {
        name_this_thread("named thread");
        named.set_value();
        ended.wait();
    });
    named.get_future().wait();
    EXPECT_TRUE(runs_thread_named("named thread"));
    // The whole name has to match, not a prefix.
    EXPECT_FALSE(runs_thread_named("named"));
    end.set_value();
    thread.join();
    EXPECT_FALSE(runs_thread_named("named thread"));
}

TEST(Process, CurrentExecutableIsThisProgram) {
    auto path = current_executable();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "dvk_service_wrapper_tests");
}

}  // namespace
}  // namespace dvk_service_wrapper::platform
