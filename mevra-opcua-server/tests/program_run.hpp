#pragma once

// The built program as a child process of a test: its standard output and
// standard error read line by line on threads of their own, so that a test
// can wait for a line (an event, not a sleep), send it signals and collect
// its exit code. When the test fails while the program ran (on its exit
// status, on a line that never came), the end of both outputs is printed, so
// that the failure says why.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mevra_opcua_server::testing {

class ProgramRun {
  public:
    // Starts the program with `arguments` and the test's environment plus
    // `environment`, and no descriptors but the standard three; throws when
    // it cannot be started. With `stdout_fd` its
    // standard output goes to that descriptor of the test's (a pipe whose
    // reader the test closes, /dev/full) and the run reads none of it.
    ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {},
               std::optional<int> stdout_fd = std::nullopt);
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ProgramRun(ProgramRun&&) = delete;
    ProgramRun& operator=(ProgramRun&&) = delete;
    // Kills a program still running; prints the end of its outputs when the
    // test has failed since the start.
    ~ProgramRun();

    // The deadlines are generous: a start on a loaded machine makes a new
    // server key and waits for the blocking pool.
    // The first line of standard output (or error) holding `part` that came
    // after line number `from`; its number, or nothing after `timeout`, when
    // the program has ended without one.
    std::optional<std::size_t> wait_for_stdout(
        std::string_view part, std::size_t from = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(150));
    std::optional<std::size_t> wait_for_stderr(
        std::string_view part, std::size_t from = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(150));

    [[nodiscard]] std::vector<std::string> stdout_lines() const;
    [[nodiscard]] std::vector<std::string> stderr_lines() const;

    // The last `count` lines of standard output and of standard error, and
    // how the program ended, as a text for a failure message.
    [[nodiscard]] std::string output_tail(std::size_t count = 200) const;

    void signal(int number) const;
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The exit code, or -1 for a program ended by a signal; nothing when it
    // still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(150));

  private:
    struct Stream {
        std::vector<std::string> lines;
        bool closed = false;
    };
    void read_lines(int fd, Stream& stream);
    std::optional<std::size_t> wait_for(Stream& stream, std::string_view part, std::size_t from,
                                        std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::optional<int> exit_signal_;
    // The number of results the running test had at the start, to tell its
    // failures during this run from earlier ones.
    int results_at_start_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

}  // namespace mevra_opcua_server::testing
