#pragma once

// Processes: start one from an argument vector (never through a shell), wait
// for it, end it hard, and the Linux form of a console's Ctrl+C.
//
// A console is a process group here: a process "attaches" to the console of
// a process in its own group, and Ctrl+C is SIGINT to the whole group, the
// sender included, as Windows sends it to every process of the console.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"

namespace dvk_service_wrapper::platform {

using ProcessId = std::uint32_t;

// How a process ended, as the Win32 exit code the wrapper reports: exit n is
// n, death by SIGINT is STATUS_CONTROL_C_EXIT, by SIGKILL (what
// `terminate_process` sends) 258, by another signal s 128 + s.
struct ExitStatus {
    std::uint32_t code = 0;

    [[nodiscard]] static ExitStatus from_wait_status(int status) noexcept;
    [[nodiscard]] bool success() const noexcept { return code == 0; }
    // The code as the signed 32-bit value: STATUS_CONTROL_C_EXIT is negative.
    [[nodiscard]] std::int32_t signed_code() const noexcept;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 5"
[[nodiscard]] std::string to_string(const ExitStatus& status);
// "ExitStatus(5)"
[[nodiscard]] std::string to_debug_string(const ExitStatus& status);
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// Where a standard stream of a new process goes.
struct Stdio {
    enum class Kind : std::uint8_t {
        Inherit,  // the parent's stream of the same number
        Pipe,     // a new pipe; the parent's end comes back in SpawnedProcess
        Null,     // /dev/null
        Fd,       // the descriptor `fd`, which stays the caller's
    };
    Kind kind = Kind::Inherit;
    int fd = -1;

    [[nodiscard]] static Stdio inherit() noexcept { return {}; }
    [[nodiscard]] static Stdio pipe() noexcept { return {Kind::Pipe, -1}; }
    [[nodiscard]] static Stdio null() noexcept { return {Kind::Null, -1}; }
    [[nodiscard]] static Stdio from_fd(int fd) noexcept { return {Kind::Fd, fd}; }
};

struct SpawnOptions {
    // Searched in PATH when it holds no '/'.
    std::string program;
    // The arguments after the program, each one argument as it is.
    std::vector<std::string> args;
    Stdio stdin_stream;
    Stdio stdout_stream;
    Stdio stderr_stream;
    // The new process leads a process group of its own (its own "console").
    bool new_process_group = false;
};

// A started process. The process itself is not owned: wait for it with
// `wait_process`.
struct SpawnedProcess {
    ProcessId pid = 0;
    UniqueFd stdin_pipe;   // our end, for Stdio::pipe()
    UniqueFd stdout_pipe;  // our end, for Stdio::pipe()
    UniqueFd stderr_pipe;  // our end, for Stdio::pipe()
};

// Starts `options.program` with posix_spawn. The new process gets our
// environment, working directory and default signal dispositions (we ignore
// SIGPIPE, it must not) and no descriptor of ours but its three standard
// streams.
[[nodiscard]] dvk_common::Result<SpawnedProcess, OsError> spawn(const SpawnOptions& options);

// Waits until the child `pid` has ended and reaps it.
[[nodiscard]] dvk_common::Result<ExitStatus, OsError> wait_process(ProcessId pid);

// The status of the child `pid` when it has ended (and reaps it), else none.
[[nodiscard]] dvk_common::Result<std::optional<ExitStatus>, OsError> try_wait_process(
    ProcessId pid);

// Whether the child `pid` has ended, without reaping it, so that its id
// still names it (and its process group) afterwards. A child that was reaped
// already, no child of ours any more, has ended too.
[[nodiscard]] dvk_common::Result<bool, OsError> has_exited(ProcessId pid);

// How the child `pid` ended, without reaping it; none while it runs.
[[nodiscard]] dvk_common::Result<std::optional<ExitStatus>, OsError> peek_exit_status(
    ProcessId pid);

// The path of the running program (/proc/self/exe).
[[nodiscard]] dvk_common::Result<std::filesystem::path, OsError> current_executable();

// Ends `pid` at once (SIGKILL; its status is then 258).
[[nodiscard]] dvk_common::Result<void, OsError> terminate_process(ProcessId pid);

// Succeeds when `pid` is in our process group, whose Ctrl+C reaches it.
[[nodiscard]] dvk_common::Result<void, OsError> attach_console(ProcessId pid);

// SIGINT to the process group of `pid`. A group of 0 or 1, which kill()
// would take for our own group or for every process, is refused
// (ERROR_INVALID_PARAMETER), as for attach_console.
[[nodiscard]] dvk_common::Result<void, OsError> generate_ctrl_c(ProcessId pid);

// Leaves our console for our parent's: this process joins its parent's
// process group, so that a Ctrl+C of the one it leaves no longer reaches it
// and that group's end no longer waits for ours. Fails where the parent's
// group lies in another session, as when the parent has ended.
[[nodiscard]] dvk_common::Result<void, OsError> free_console();

// Makes the orphans among this process's descendants its children
// (PR_SET_CHILD_SUBREAPER): what a command leaves behind is then ours to
// reap, and its end ours to see at once, not when the system's first
// process gets round to it. Its children must then be reaped as they end
// (reap_adopted).
[[nodiscard]] dvk_common::Result<void, OsError> adopt_orphans();

// Reaps the ended children of this process in `group` (in any group with
// 0) up to `keep`, whose end is another wait's: the system gives a
// process's ended children in the order they became its children, and
// those after an ended `keep` wait until it is reaped. Only in a process
// that adopts orphans; elsewhere a child may be another part's to wait for.
void reap_adopted(ProcessId group, ProcessId keep) noexcept;

// Holds Ctrl+C (SIGINT) back while it lives. Made before the process starts
// any thread, it holds the signal back in every thread; its end lets a
// held-back Ctrl+C take the system's default effect, which ends the process.
// So a process that sends Ctrl+C to its own console finishes its work (its
// log written) first and still ends as one interrupted.
class CtrlCHold {
  public:
    CtrlCHold() noexcept;
    CtrlCHold(const CtrlCHold&) = delete;
    CtrlCHold& operator=(const CtrlCHold&) = delete;
    CtrlCHold(CtrlCHold&&) = delete;
    CtrlCHold& operator=(CtrlCHold&&) = delete;
    ~CtrlCHold();

    // Whether a Ctrl+C has come meanwhile.
    [[nodiscard]] bool pending() const noexcept;
};

// Ignores SIGPIPE for the process, so that a write to a closed pipe fails
// with an error instead of ending us.
void ignore_sigpipe() noexcept;

}  // namespace dvk_service_wrapper::platform
