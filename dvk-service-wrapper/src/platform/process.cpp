/*
 * Starts, watches, signals and reaps processes through POSIX calls, with failures handed back as
 * OsError. Ids pass a range check before they reach kill or a wait call, so that a number meant
 * for one process cannot address a group. spawn creates a child; wait_process and try_wait_process
 * reap it, which frees its id for reuse, while has_exited and peek_exit_status look without
 * reaping. The Ctrl+C functions work on process groups, with SIGINT as the event. reap_adopted
 * does nothing until the process is a subreaper, which adopt_orphans makes it.
 */
#include "dvk_service_wrapper/platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>

#include "dvk_common/try.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by unistd.h

namespace dvk_service_wrapper::platform {

namespace {

using dvk_common::Result;
using dvk_common::unexpected;

// A pid that names exactly one process: 0 and negative values would name
// process groups for kill().
Result<pid_t, OsError> single_process(ProcessId pid) {
    // Above INT_MAX the cast below would turn the value negative: 4294967295 would become -1,
    // which waitpid takes as any child.
    if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX)) {
        return unexpected(win32_error(win32::kInvalidParameter));
    }
    return static_cast<pid_t>(pid);
}

// The process group of exactly one process. Groups 0 and 1 are refused:
// kill() takes -0 for the sender's own group and -1 for every process the
// sender may signal. A group reads as 0 when its leader lies outside our PID
// namespace, and a session leader of pid 1 leads group 1, as a container's
// first process does.
Result<pid_t, OsError> process_group(ProcessId pid) {
    DVK_TRY_ASSIGN(const pid_t target, single_process(pid));
    const pid_t group = ::getpgid(target);
    if (group < 0) {
        return unexpected(last_os_error());
    }
    if (group <= 1) {
        return unexpected(win32_error(win32::kInvalidParameter));
    }
    return group;
}

// A posix_spawn value: set up by `Init` and, when that succeeded, released
// by `Destroy`.
template <class T, auto Init, auto Destroy>
class SpawnValue {
  public:
    SpawnValue() : error_(Init(&value_)) {}
    // Neither copied nor moved: two objects holding the same value would each run Destroy on it.
    SpawnValue(const SpawnValue&) = delete;
    SpawnValue& operator=(const SpawnValue&) = delete;
    SpawnValue(SpawnValue&&) = delete;
    SpawnValue& operator=(SpawnValue&&) = delete;
    ~SpawnValue() {
        if (error_ == 0) {
            Destroy(&value_);
        }
    }
    [[nodiscard]] int error() const noexcept { return error_; }
    T* get() noexcept { return &value_; }

  private:
    // Must stay declared before error_: members are initialised in this order, so Init works on an
    // already zeroed value. The other way round, the braces would wipe what Init had set up.
    T value_{};
    int error_ = 0;
};

using FileActions = SpawnValue<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                               posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnValue<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Sets up standard stream `target` of the new process; a pipe's other end
// goes to `ours`, the child's end to `theirs` (closed once it is spawned).
int add_stream(FileActions& actions, const Stdio& stdio, int target, UniqueFd& ours,
               UniqueFd& theirs) {
    // Returns 0 or an error number, as the posix_spawn functions do. Apart from the pipe, nothing
    // is opened here: the actions are only recorded and run later in the child.
    switch (stdio.kind) {
        case Stdio::Kind::Inherit:
            return 0;
        case Stdio::Kind::Null:
            return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_RDWR, 0);
        case Stdio::Kind::Fd:
            return posix_spawn_file_actions_adddup2(actions.get(), stdio.fd, target);
        case Stdio::Kind::Pipe: {
            std::array<int, 2> ends{};
            // Close-on-exec is set as the pipe is made, so a program that another thread starts at
            // this moment does not inherit an end and hold the pipe open.
            if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
                return errno;
            }
            UniqueFd read_end(ends[0]);
            UniqueFd write_end(ends[1]);
            if (target == STDIN_FILENO) {
                ours = std::move(write_end);
                theirs = std::move(read_end);
            } else {
                ours = std::move(read_end);
                theirs = std::move(write_end);
            }
            // The recorded action names the descriptor by number, so `theirs` has to stay open in
            // the caller until the spawn has happened.
            return posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), target);
        }
    }
    return EINVAL;
}

}  // namespace

// Folds both ways of ending into one number: an exit code stays as it is, and a signal other than
// the two special ones becomes 128 plus its number, so SIGTERM (15) gives 143. A command that
// exits with 143 by itself gives the same value.
ExitStatus ExitStatus::from_wait_status(int status) noexcept {
    if (WIFEXITED(status)) {
        return {static_cast<std::uint32_t>(WEXITSTATUS(status))};
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGINT) {
            return {win32::kStatusControlCExit};
        }
        // terminate_process sends this signal, but a SIGKILL from elsewhere reads the same.
        if (signal == SIGKILL) {
            return {win32::kWaitTimeout};
        }
        return {static_cast<std::uint32_t>(128 + signal)};
    }
    return {static_cast<std::uint32_t>(status)};
}

// Keeps the 32 bits and reads them as signed: 4294967295 gives -1.
std::int32_t ExitStatus::signed_code() const noexcept {
    return static_cast<std::int32_t>(code);
}

std::string to_string(const ExitStatus& status) {
    return "exit code: " + std::to_string(status.code);
}

std::string to_debug_string(const ExitStatus& status) {
    return "ExitStatus(" + std::to_string(status.code) + ")";
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    return out << to_string(status);
}

// Starts the program and hands back its pid and our ends of the requested pipes. The steps report
// an error number as their result, hence errno_error and not last_os_error. The child stays ours
// to reap with one of the wait functions.
Result<SpawnedProcess, OsError> spawn(const SpawnOptions& options) {
    FileActions actions;
    SpawnAttributes attributes;
    if (actions.error() != 0) {
        return unexpected(errno_error(actions.error()));
    }
    if (attributes.error() != 0) {
        return unexpected(errno_error(attributes.error()));
    }
    SpawnedProcess spawned;
    // Held until this function returns, then closed. If we kept the write end of the child's
    // stdout, our read end would never see the end of the output.
    std::array<UniqueFd, 3> child_ends;
    // The index is the descriptor number in the child, so this array and `ours` must both keep the
    // order stdin, stdout, stderr.
    const std::array<const Stdio*, 3> streams{&options.stdin_stream, &options.stdout_stream,
                                              &options.stderr_stream};
    std::array<UniqueFd*, 3> ours{&spawned.stdin_pipe, &spawned.stdout_pipe, &spawned.stderr_pipe};
    for (int target = 0; target < 3; ++target) {
        const auto index = static_cast<std::size_t>(target);
        if (const int error = add_stream(actions, *streams.at(index), target, *ours.at(index),
                                         child_ends.at(index));
            error != 0) {
            return unexpected(errno_error(error));
        }
    }
    // Whatever a library of ours opened without close-on-exec stays ours.
    if (const int error = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); error != 0) {
        return unexpected(errno_error(error));
    }

    // We ignore SIGPIPE and the service blocks the signals it waits for; the
    // new program starts with the system's defaults.
    sigset_t defaults;
    // exec resets caught signals by itself but keeps ignored ones ignored and the mask as it was,
    // so both are set explicitly.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 asks for a new group named after the child: child 500 leads group 500. A Ctrl+C
        // sent to that group then does not reach us.
        posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setsigmask(attributes.get(), &no_mask);
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char*> argv;
    // Two more than the arguments: the program name in front and the null pointer that ends the
    // list. The entries point into `options`, whose strings must not change before the spawn.
    argv.reserve(options.args.size() + 2);
    argv.push_back(
        const_cast<char*>(options.program.c_str()));  // NOLINT(*-const-cast): POSIX's type
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));  // NOLINT(*-const-cast): POSIX's type
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // A program name without a slash is looked up in PATH, and the child gets our whole
    // environment.
    if (const int error = posix_spawnp(&pid, options.program.c_str(), actions.get(),
                                       attributes.get(), argv.data(), environ);
        error != 0) {
        return unexpected(errno_error(error));
    }
    spawned.pid = static_cast<ProcessId>(pid);
    return spawned;
}

// Blocks until the child ends and reaps it. Afterwards the id may name another process, so it must
// not be signalled or waited for again.
Result<ExitStatus, OsError> wait_process(ProcessId pid) {
    auto target = single_process(pid);
    if (!target) {
        return unexpected(target.error());
    }
    int status = 0;
    while (::waitpid(*target, &status, 0) < 0) {
        if (errno != EINTR) {
            return unexpected(last_os_error());
        }
    }
    return ExitStatus::from_wait_status(status);
}

// Like wait_process but without blocking: an empty optional means the child still runs, and a
// status means it has now been reaped.
Result<std::optional<ExitStatus>, OsError> try_wait_process(ProcessId pid) {
    auto target = single_process(pid);
    if (!target) {
        return unexpected(target.error());
    }
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(*target, &status, WNOHANG)) < 0) {
        if (errno != EINTR) {
            return unexpected(last_os_error());
        }
    }
    if (reaped == 0) {
        return std::optional<ExitStatus>();
    }
    return std::optional<ExitStatus>(ExitStatus::from_wait_status(status));
}

namespace {

// waitid's look at the child `target` without reaping it, into `info`
// (si_pid 0 while it runs): 0, or the error number.
int peek_child(pid_t target, siginfo_t& info) {
    // WNOWAIT leaves an ended child as a zombie, so its id stays reserved and a later wait still
    // gets the status. Callers pass a zeroed `info`.
    while (::waitid(P_PID, static_cast<id_t>(target), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

// A pid that is not our child, or is one no longer, gives ECHILD and counts as exited, even if
// such a process runs. Ask only about children.
Result<bool, OsError> has_exited(ProcessId pid) {
    DVK_TRY_ASSIGN(const pid_t target, single_process(pid));
    siginfo_t info{};
    if (const int error = peek_child(target, info); error != 0) {
        if (error == ECHILD) {
            return true;
        }
        return unexpected(errno_error(error));
    }
    return info.si_pid != 0;
}

// Unlike has_exited, this passes ECHILD on as an error, since a reaped child has no status left to
// report.
Result<std::optional<ExitStatus>, OsError> peek_exit_status(ProcessId pid) {
    DVK_TRY_ASSIGN(const pid_t target, single_process(pid));
    siginfo_t info{};
    if (const int error = peek_child(target, info); error != 0) {
        return unexpected(errno_error(error));
    }
    if (info.si_pid == 0) {
        return std::optional<ExitStatus>();
    }
    // The status as waitpid gives it.
    const int status =
        info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status);
    // An exit with 3 was packed as 768 (3 times 256) and an end by signal 15 as 15, so peeking and
    // reaping share one mapping.
    return std::optional<ExitStatus>(ExitStatus::from_wait_status(status));
}

Result<std::filesystem::path, OsError> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return unexpected(errno_error(error.value()));
    }
    return path;
}

// Kills this one process, not its group, and does not wait: the caller still has to reap it if it
// is a child.
Result<void, OsError> terminate_process(ProcessId pid) {
    auto target = single_process(pid);
    if (!target) {
        return unexpected(target.error());
    }
    if (::kill(*target, SIGKILL) != 0) {
        return unexpected(last_os_error());
    }
    return {};
}

// Attaches nothing: it checks that `pid` is in the caller's own process group and fails otherwise.
Result<void, OsError> attach_console(ProcessId pid) {
    DVK_TRY_ASSIGN(const pid_t group, process_group(pid));
    if (group != ::getpgrp()) {
        return unexpected(win32_error(win32::kInvalidParameter));
    }
    return {};
}

// Signals the whole group `pid` belongs to, the caller included if it is a member. For a process
// 512 in group 500 this is kill(-500, SIGINT).
Result<void, OsError> generate_ctrl_c(ProcessId pid) {
    DVK_TRY_ASSIGN(const pid_t group, process_group(pid));
    if (::kill(-group, SIGINT) != 0) {
        return unexpected(last_os_error());
    }
    return {};
}

// Moves the caller into its parent's process group, so that signals to the group it leaves no
// longer reach it. The system refuses this for a session leader or when the parent's group is in
// another session.
Result<void, OsError> free_console() {
    const pid_t parent_group = ::getpgid(::getppid());
    if (parent_group < 0) {
        return unexpected(last_os_error());
    }
    if (::setpgid(0, parent_group) != 0) {
        return unexpected(last_os_error());
    }
    return {};
}

// Makes orphaned descendants become children of this process. They then stay zombies until it
// reaps them, which is the work of reap_adopted.
Result<void, OsError> adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return unexpected(last_os_error());
    }
    return {};
}

// Reaps the ended children in `group`, or in any group when it is 0, without blocking. Except for
// `keep`, it takes direct children too, so a child whose status someone still needs must be the
// one named by `keep`.
void reap_adopted(ProcessId group, ProcessId keep) noexcept {
    int adopting = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &adopting) != 0 || adopting == 0 ||
        group > static_cast<ProcessId>(INT_MAX)) {
        return;
    }
    const idtype_t among = group == 0 ? P_ALL : P_PGID;
    for (;;) {
        // Looks first and reaps by id second: a wait that reaped at once could take `keep` and
        // lose its status.
        siginfo_t ended{};
        if (::waitid(among, static_cast<id_t>(group), &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // An id of 0 means children are left but none has ended. At `keep` the loop has to stop,
        // because it remains waitable and the next look could report it again without end.
        if (ended.si_pid == 0 || static_cast<ProcessId>(ended.si_pid) == keep) {
            return;
        }
        siginfo_t reaped{};
        if (::waitid(P_PID, static_cast<id_t>(ended.si_pid), &reaped, WEXITED | WNOHANG) != 0 &&
            errno != EINTR) {
            return;
        }
    }
}

namespace {
sigset_t interrupt_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

// While blocked, a SIGINT for this thread stays pending instead of taking effect, and pending()
// can see it. The mask belongs to the thread, so create and destroy the hold on the same one.
CtrlCHold::CtrlCHold() noexcept {
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A SIGINT held back until now takes effect here. The signal is unblocked outright, not put back
// to its earlier state, so an inner hold would end an outer one on the same thread.
CtrlCHold::~CtrlCHold() {
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Counts a SIGINT sent to the thread as well as one sent to the process, and leaves it pending.
bool CtrlCHold::pending() const noexcept {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, SIGINT) == 1;
}

// With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of ending the
// process.
void ignore_sigpipe() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace dvk_service_wrapper::platform
