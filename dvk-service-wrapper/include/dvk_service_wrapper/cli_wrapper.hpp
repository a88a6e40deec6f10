#pragma once

// The service role's handle on the wrapped command line: starts the signal
// proxy (this program in its proxy role), which starts the command; logs the
// command's output from the two named pipes; asks the proxy to stop the
// command, kills the command hard, and collects the proxy's result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/named_pipe.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"
#include "dvk_service_wrapper/platform/platform.hpp"
#include "dvk_service_wrapper/platform/process.hpp"

namespace dvk_service_wrapper {

inline constexpr std::string_view cli_wrapper_target = "dvk_service_wrapper::cli_wrapper";

class CliWrapperError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        NoCommand,
        ChildCommunication,
        JoinFailed,
        SendFailed,
        WinApi,
        Grandchild,
        kind_count
    };

    [[nodiscard]] static CliWrapperError no_command();
    [[nodiscard]] static CliWrapperError child_communication(platform::OsError error);
    [[nodiscard]] static CliWrapperError join_failed();
    [[nodiscard]] static CliWrapperError send_failed();
    [[nodiscard]] static CliWrapperError win_api(platform::OsError error);
    [[nodiscard]] static CliWrapperError grandchild(std::string text);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    CliWrapperError(Kind kind, dvk_common::Carried carried);
    Kind kind_;
};

// How long the proxy takes to end once its command has: to reap it, log its
// result and exit.
inline constexpr std::chrono::milliseconds kProxyEndGrace{500};
// How long the members of the command's process group have to end once they
// are killed: a process that gives back gigabytes takes a tenth of a second.
// The output pipes are read once they have ended, or after this.
inline constexpr std::chrono::milliseconds kGroupEndWait{300};

// What a kill found.
enum class KillOutcome : std::uint8_t {
    Killed,
    // The command had ended by itself: nothing was killed, and the command's
    // own result stands.
    AlreadyEnded,
};

// What the proxy left when it ended: its exit status and what it wrote to its
// standard output and error that had not been read before.
struct ProxyOutput {
    platform::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};
// Output { status: ExitStatus(0), stdout: "", stderr: "" }
std::string to_debug_string(const ProxyOutput& output);

// The wrapped command's process id from the proxy's first line, as read (line
// end included). The id must lie in 1..`pid_max`, so that no line can make a
// signal reach a whole process group (0) or every process (-1).
dvk_common::Result<platform::ProcessId, CliWrapperError> parse_child_pid_line(
    std::string_view line, platform::ProcessId pid_max);

// The largest process id of the system (/proc/sys/kernel/pid_max).
platform::ProcessId system_pid_max();

// "program" "arg" ...: each word quoted, backslashes and quotes escaped.
std::string command_debug_text(std::string_view program, const std::vector<std::string>& args);

class CliWrapper {
  public:
    // Starts the proxy (this program, `platform.current_executable()`) for
    // `cli_app`, with its log directory `proxy_log_dir` when there is one,
    // once the readers of both output pipes are waiting for it.
    // `stop_timeout` is how long a release waits for the proxy to stop its
    // command before the command's process group is killed.
    [[nodiscard]] static dvk_common::Result<CliWrapper, CliWrapperError> run(
        platform::Platform& platform, const std::vector<std::string>& cli_app,
        const std::optional<std::filesystem::path>& proxy_log_dir,
        std::chrono::milliseconds stop_timeout);

    CliWrapper(const CliWrapper&) = delete;
    CliWrapper& operator=(const CliWrapper&) = delete;
    CliWrapper(CliWrapper&& other) noexcept;
    CliWrapper& operator=(CliWrapper&& other) = delete;
    // Unless `wait_with_output` has given the proxy's result: closes the
    // proxy's standard input (its stop request), waits up to the stop timeout
    // for the proxy to end (a moment only after `kill`), kills what is left
    // of the command's process group and waits for it to end, ends the
    // readers, so that no process outside the group that holds the output
    // keeps them, and reaps the proxy.
    ~CliWrapper();

    // Whether at least one of the output readers is still reading, and the
    // proxy or a process of the command's group is left: processes outside
    // the group that hold the output keep no command running. The group's
    // end is asked of the system for the group alone, once the proxy has
    // left it as it ends; a proxy that ended in it (killed) ends the group.
    [[nodiscard]] bool is_running() const;
    // Asks the proxy to stop the command with Ctrl+C ("stop_child"). A proxy
    // that has ended, whose command has, takes no line: what is left of the
    // command's group gets the Ctrl+C from `wait_for_end`.
    [[nodiscard]] dvk_common::Result<void, CliWrapperError> send_stop_signal();
    // Ends the wrapped command at once (its status is then 258), through its
    // pidfd; where there are no pidfds, with the whole process group, the
    // proxy included. A command that has ended already, reaped by the proxy
    // or not, is left as it is: its proxy ends with its own result.
    [[nodiscard]] dvk_common::Result<KillOutcome, CliWrapperError> kill();
    // Waits until `deadline` for the command to end, without asking it to
    // stop and without reaping the proxy: for the proxy, and then for what is
    // left of the command's process group while the output is read. After a
    // stop signal, the rest of the group gets one Ctrl+C, unless one reached
    // it with the proxy (which then ended by it). Whether it has ended. An
    // ending proxy whose output has closed is waited for up to kProxyEndGrace
    // past `deadline`.
    [[nodiscard]] dvk_common::Result<bool, CliWrapperError> wait_for_end(
        std::chrono::steady_clock::time_point deadline);
    // Closes the proxy's standard input (its stop request; a proxy whose
    // command has ended sends no Ctrl+C) and waits until `deadline` for the
    // proxy to end. Once it has, what is left of the command's process group
    // is killed and waited for, the readers take what the pipes still hold
    // and end (end_pipe_readers), also when processes outside the group hold
    // the output open, and the result is the proxy's. None when the proxy
    // still runs at the deadline (see `wait_for_end`).
    [[nodiscard]] dvk_common::Result<std::optional<ProxyOutput>, CliWrapperError> wait_with_output(
        std::chrono::steady_clock::time_point deadline);

    [[nodiscard]] platform::ProcessId grandchild_pid() const noexcept { return grandchild_pid_; }
    [[nodiscard]] platform::ProcessId proxy_pid() const noexcept { return child_.pid; }

    friend std::string to_debug_string(const CliWrapper& wrapper);

  private:
    // The proxy process and the service's ends of its standard streams.
    struct Child {
        platform::ProcessId pid = 0;
        bool reaped = false;
        // Once reaped.
        std::optional<dvk_common::Result<platform::ExitStatus, platform::OsError>> status;
        platform::UniqueFd stdin_pipe;
        platform::UniqueFd stdout_pipe;
        platform::UniqueFd stderr_pipe;
        // What the proxy wrote, after the process id line.
        std::string stdout_bytes;
        std::string stderr_bytes;
    };

    CliWrapper(platform::Platform& platform, std::string pipe_id,
               std::chrono::milliseconds stop_timeout);

    dvk_common::Result<void, CliWrapperError> send(std::string_view message);
    dvk_common::Result<platform::ProcessId, CliWrapperError> read_grandchild_pid();
    // Pins the wrapped command, so that a later signal reaches it or nothing.
    void pin_grandchild();
    // Reads the proxy's standard output and error to their end, which comes
    // as it exits, and waits for its exit; false when `deadline` comes first
    // (past it, the exit that follows the output's end is waited for up to
    // kProxyEndGrace). The proxy is not reaped.
    dvk_common::Result<bool, platform::OsError> await_proxy_end(
        std::chrono::steady_clock::time_point deadline);
    // Whether the command has ended, reaped by the proxy or not.
    [[nodiscard]] bool command_ended() const;
    // Whether one of the output readers is still reading.
    [[nodiscard]] bool readers_reading() const;
    // Whether the proxy has ended and no process of its group is left.
    [[nodiscard]] bool group_ended() const;
    // Whether a process of the command's group is left, once those of its
    // ended members that we adopted are reaped.
    [[nodiscard]] bool group_has_members() const;
    // The child whose end is not for reap_adopted to take: the proxy, until
    // it is reaped.
    [[nodiscard]] platform::ProcessId kept_child() const;
    // Ctrl+C to what is left of the command's group, once after a stop
    // signal, when the proxy has ended without one.
    void interrupt_rest_of_group();
    // SIGKILL to the command's process group while the proxy that leads it
    // is not reaped, so that its id still names that group; then the proxy
    // is reaped, and its members are waited for up to kGroupEndWait.
    void kill_process_group() noexcept;
    // Waits for the proxy's exit and keeps its status.
    void reap_proxy() noexcept;
    // Ends both readers (end_pipe_readers) and joins those that have ended.
    dvk_common::Result<void, CliWrapperError> end_readers();
    void release() noexcept;

    platform::Platform* platform_;
    std::string pipe_id_;
    std::chrono::milliseconds stop_timeout_;
    Child child_;
    platform::ProcessId grandchild_pid_ = 0;
    std::optional<PipeReaderHandle> stdout_handle_;
    std::optional<PipeReaderHandle> stderr_handle_;
    platform::UniqueFd grandchild_pidfd_;
    // The process id no longer names the command (it had ended when it was
    // pinned, or the process is not the proxy's child).
    bool grandchild_gone_ = false;
    // Once the command was killed or found ended: by when its proxy ends.
    std::optional<std::chrono::steady_clock::time_point> proxy_end_due_;
    bool stop_sent_ = false;
    bool rest_interrupted_ = false;
    bool released_ = false;
};

}  // namespace dvk_service_wrapper
