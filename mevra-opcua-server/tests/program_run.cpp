/*
 * Runs a program as a child process and makes its output searchable while it runs. The constructor
 * spawns it with its outputs on pipes, and one thread per pipe cuts the bytes into lines, stores
 * them under the mutex and wakes the waiters. Waiting for a line searches the stored lines;
 * waiting for the exit waits until both outputs have closed and then collects the status. The
 * destructor kills a program that still runs, joins the threads and prints the end of the output
 * if the test has failed meanwhile.
 */
#include "program_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn needs it

namespace mevra_opcua_server::testing {
namespace {

// Null when no test is running; the callers then skip the bookkeeping of failures.
const ::testing::TestResult* current_result() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test != nullptr ? test->result() : nullptr;
}

// Takes the half-open range from first to end; end must not exceed the number of lines.
void append_lines(std::string& text, const std::vector<std::string>& lines, std::size_t first,
                  std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
        text += lines[i];
        text += '\n';
    }
}

// The first line of a sanitizer's report or of a terminate message: what went
// wrong, which the tail of a long report no longer holds.
std::optional<std::size_t> report_start(const std::vector<std::string>& lines) {
    constexpr std::array<std::string_view, 4> starts = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "terminate called"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::any_of(starts.begin(), starts.end(), [&](std::string_view start) {
                return lines[i].find(start) != std::string::npos;
            })) {
            return i;
        }
    }
    return std::nullopt;
}

void append_tail(std::string& text, std::string_view name, const std::vector<std::string>& lines,
                 std::size_t count) {
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    if (const auto start = report_start(lines); start && *start < first) {
        text += "--- " + std::string(name) + " from line " + std::to_string(*start + 1) +
                ", where a report starts ---\n";
        append_lines(text, lines, *start, std::min(*start + count / 4, first));
    }
    text += "--- ";
    text += name;
    text += " (last " + std::to_string(lines.size() - first) + " of " +
            std::to_string(lines.size()) + " lines) ---\n";
    append_lines(text, lines, first, lines.size());
}

}  // namespace

// With stdout_fd the program writes its standard output there, and that descriptor stays the
// caller's to close. The program must be given as a path, since posix_spawn does not search PATH.
ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       std::optional<int> stdout_fd) {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if ((!stdout_fd && ::pipe2(out.data(), O_CLOEXEC) != 0) ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of words, which must not change or go away before the
    // spawn. The same holds for envp and variables.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    // An inherited variable is left out if the caller sets one of the same name, so the program
    // does not get two entries: with A=1 inherited and A set to 2, only A=2 is passed.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!environment.contains(std::string(name))) {
            variables.emplace_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        std::string variable = name;
        variable += '=';
        variable += value;
        variables.push_back(std::move(variable));
    }
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added. The copies to 1 and 2 must come before the
    // closing of everything from 3 up, which also closes the pipe ends they are made from. A copy
    // made by dup2 does not inherit close-on-exec, so it survives the start of the program.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd.value_or(out[1]), 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Only the three standard descriptors, none that the test's own runner
    // left open without close-on-exec: the program starts as from a shell,
    // and a test of a descriptor limit knows what is free.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must be closed here, or the readers would never see the end of the output
    // after the program has ended.
    if (!stdout_fd) {
        ::close(out[1]);
    }
    ::close(err[1]);
    if (spawned != 0) {
        if (!stdout_fd) {
            ::close(out[0]);
        }
        ::close(err[0]);
        // posix_spawn returns the error number instead of setting errno. The destructor does not
        // run for an object whose constructor throws, which is why the read ends are closed just
        // above.
        throw std::runtime_error("cannot start " + program + ": " +
                                 std::generic_category().message(spawned));
    }
    if (const auto* result = current_result()) {
        // Failures recorded before the program started are not counted as its own when the
        // destructor decides whether to print.
        results_at_start_ = result->total_part_count();
    }
    if (stdout_fd) {
        // There is nothing to read, so waits for a standard output line return at once and the
        // exit depends on standard error alone. No lock is needed, as no reader thread exists yet.
        out_.closed = true;
    } else {
        // The thread takes over the descriptor and closes it at the end. It also uses this object,
        // so it has to be joined before the object goes away.
        out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, out_); });
    }
    err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, err_); });
}

ProgramRun::~ProgramRun() {
    if (!wait_for_exit(std::chrono::milliseconds(0))) {
        signal(SIGKILL);
        (void)wait_for_exit(std::chrono::seconds(30));
    }
    // Not joinable when the caller supplied the standard output, because that reader was never
    // started.
    if (out_reader_.joinable()) {
        out_reader_.join();
    }
    err_reader_.join();
    const auto* result = current_result();
    if (result == nullptr) {
        return;
    }
    bool failed = false;
    for (int i = results_at_start_; i < result->total_part_count(); ++i) {
        failed = failed || result->GetTestPartResult(i).failed();
    }
    if (failed) {
        std::cerr << output_tail() << std::flush;
    }
}

std::string ProgramRun::output_tail(std::size_t count) const {
    std::string text = "=== the program ";
    // The signal is asked for first, because a program ended by a signal also has an exit code
    // here, -1.
    if (exit_signal_) {
        const char* name = ::sigabbrev_np(*exit_signal_);
        text += "ended by signal " + std::to_string(*exit_signal_) + " (SIG" +
                (name != nullptr ? name : "?") + ")";
    } else if (exit_code_) {
        text += "exited with " + std::to_string(*exit_code_);
    } else {
        text += "was still running";
    }
    text += " ===\n";
    append_tail(text, "standard output", stdout_lines(), count);
    append_tail(text, "standard error", stderr_lines(), count);
    return text;
}

void ProgramRun::read_lines(int fd, Stream& stream) {
    std::string pending;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t end = 0;
        std::vector<std::string> complete;
        // Only complete lines are handed over: from "ab\ncd" the line "ab" is stored and "cd"
        // waits for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            complete.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (!complete.empty()) {
            const std::lock_guard lock(mutex_);
            stream.lines.insert(stream.lines.end(), complete.begin(), complete.end());
            changed_.notify_all();
        }
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    // A last line without a newline still counts. It is added under the same lock that sets
    // closed, so a waiter that sees the stream closed also sees all its lines.
    if (!pending.empty()) {
        stream.lines.push_back(pending);
    }
    stream.closed = true;
    changed_.notify_all();
}

// Returns the index of the first line at or after from that contains part, so a caller can pass
// that index plus one to find the next match. Lines that are already there are found without
// waiting. The result is empty on timeout, or as soon as the stream closes without a match.
std::optional<std::size_t> ProgramRun::wait_for(Stream& stream, std::string_view part,
                                                std::size_t from,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < stream.lines.size(); ++i) {
            if (stream.lines[i].find(part) != std::string::npos) {
                found = i;
                return true;
            }
        }
        return stream.closed;
    });
    return found;
}

std::optional<std::size_t> ProgramRun::wait_for_stdout(std::string_view part, std::size_t from,
                                                       std::chrono::milliseconds timeout) {
    return wait_for(out_, part, from, timeout);
}

std::optional<std::size_t> ProgramRun::wait_for_stderr(std::string_view part, std::size_t from,
                                                       std::chrono::milliseconds timeout) {
    return wait_for(err_, part, from, timeout);
}

// Returns a copy made under the lock, since the reader may add lines at the same time.
std::vector<std::string> ProgramRun::stdout_lines() const {
    const std::lock_guard lock(mutex_);
    return out_.lines;
}

std::vector<std::string> ProgramRun::stderr_lines() const {
    const std::lock_guard lock(mutex_);
    return err_.lines;
}

void ProgramRun::signal(int number) const {
    // Once the status is collected, the system may give the process id to another process, so
    // nothing is sent any more.
    if (!exit_code_) {
        ::kill(pid_, number);
    }
}

std::optional<int> ProgramRun::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) {
        return exit_code_;
    }
    // The end of both outputs is the event to wait for; once they have
    // ended the program has, and its status is collected.
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        ended = changed_.wait_for(lock, timeout, [&] { return out_.closed && err_.closed; });
    }
    int status = 0;
    // Blocks only if both outputs have ended. Otherwise it just looks, which also finds a program
    // that has exited while another process still holds a pipe open.
    const pid_t done = ::waitpid(pid_, &status, ended ? 0 : WNOHANG);
    if (done != pid_) {
        return std::nullopt;
    }
    // Kept because a status can be collected only once; later calls return this value. -1 stands
    // for an end by signal, whose number is stored separately.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) {
        exit_signal_ = WTERMSIG(status);
    }
    return exit_code_;
}

}  // namespace mevra_opcua_server::testing
