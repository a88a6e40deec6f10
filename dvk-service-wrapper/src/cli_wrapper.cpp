#include "dvk_service_wrapper/cli_wrapper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <thread>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_service_wrapper/line_reader.hpp"
#include "dvk_service_wrapper/platform/proc.hpp"
#include "dvk_service_wrapper/signal_proxy.hpp"
#include "dvk_service_wrapper/text.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {
namespace {

using dvk_common::Carried;
using dvk_common::CauseRule;

constexpr dvk_common::ErrorRows<CliWrapperError::Kind> cli_wrapper_error_rows({
    {"NoCommand", "No command provided", CauseRule::None},
    {"ChildCommunication", "Child communication error: {}", CauseRule::Carried},
    {"JoinFailed", "Join on stdout/stderr failed", CauseRule::None},
    {"SendFailed", "Sending a message to the signal proxy failed", CauseRule::None},
    {"WinApi", "WinApi call failed: {}", CauseRule::Carried},
    {"Grandchild", "Grandchild failed: {}", CauseRule::None},
});

using dvk_common::Result;
using dvk_common::unexpected;
using dvk_tracing::Level;
using dvk_tracing::SpanGuard;
using platform::ProcessId;
using platform::UniqueFd;

constexpr std::size_t proxy_read_buffer = 8192;

// The system's error fills the display text's place and is the cause.
Carried carried_os_error(platform::OsError error) {
    Carried carried = dvk_common::carried_error(std::move(error));
    carried.texts.push_back(carried.inner.text());
    return carried;
}

// Logs an operation's error in its span and hands it on.
template <class T>
Result<T, CliWrapperError> logged(Result<T, CliWrapperError> result) {
    if (!result) {
        DVK_ERROR(cli_wrapper_target, "", {"error", result.error()});
    }
    return result;
}

// The pidfd calls; Debian's C library has no wrappers for them yet.
int open_pidfd(ProcessId pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}
int signal_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void log_command_gone(ProcessId pid) {
    DVK_DEBUG(cli_wrapper_target, "wrapped command already gone", {"pid", pid});
}

// Writes all of `bytes`: 0, or the error number of the write that failed.
int write_message(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// The time left until `deadline` in whole milliseconds, for poll; rounded
// up, so that a wait never ends before its deadline.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// Between two looks at whether the proxy, whose output has ended, has exited.
constexpr auto exit_poll = std::chrono::milliseconds(1);
// Between two looks at the output readers while what is left of the
// command's group is waited for.
constexpr auto reader_look = std::chrono::milliseconds(20);

std::string debug_reader(const std::optional<PipeReaderHandle>& handle) {
    return dvk_common::DebugStruct("JoinHandle")
        .field("finished", dvk_common::debug_bool(!handle || handle->is_finished()))
        .finish();
}

}  // namespace

CliWrapperError::CliWrapperError(Kind kind, Carried carried)
    : ErrorBase(cli_wrapper_error_rows[kind], std::move(carried)), kind_(kind) {}

CliWrapperError CliWrapperError::no_command() {
    return {Kind::NoCommand, {}};
}

CliWrapperError CliWrapperError::child_communication(platform::OsError error) {
    return {Kind::ChildCommunication, carried_os_error(std::move(error))};
}

CliWrapperError CliWrapperError::join_failed() {
    return {Kind::JoinFailed, {}};
}

CliWrapperError CliWrapperError::send_failed() {
    return {Kind::SendFailed, {}};
}

CliWrapperError CliWrapperError::win_api(platform::OsError error) {
    return {Kind::WinApi, carried_os_error(std::move(error))};
}

CliWrapperError CliWrapperError::grandchild(std::string text) {
    return {Kind::Grandchild, dvk_common::carried_text(std::move(text))};
}

std::string to_debug_string(const ProxyOutput& output) {
    return dvk_common::DebugStruct("Output")
        .field("status", to_debug_string(output.status))
        .field("stdout", dvk_common::debug_quoted(to_utf8_lossy(output.stdout_bytes)))
        .field("stderr", dvk_common::debug_quoted(to_utf8_lossy(output.stderr_bytes)))
        .finish();
}

Result<ProcessId, CliWrapperError> parse_child_pid_line(std::string_view line, ProcessId pid_max) {
    if (!line.starts_with(kChildPidPrefix)) {
        return unexpected(
            CliWrapperError::grandchild(std::string(kChildPidPrefix) + " prefix not available"));
    }
    const std::string_view rest = trim_white_space(line.substr(kChildPidPrefix.size()));
    // The number as an unsigned decimal, a leading '+' allowed.
    std::string_view digits = rest;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    ProcessId pid = 0;
    const char* reason = nullptr;
    if (rest.empty()) {
        reason = "cannot parse integer from empty string";
    } else {
        const auto [end, failed] =
            std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        const bool all_digits = !digits.empty() && end == digits.data() + digits.size() &&
                                digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (!all_digits) {
            reason = "invalid digit found in string";
        } else if (failed == std::errc::result_out_of_range) {
            reason = "number too large to fit in target type";
        } else if (pid == 0 || pid > pid_max) {
            reason = "process id out of range";
        }
    }
    if (reason != nullptr) {
        return unexpected(
            CliWrapperError::grandchild(std::string(reason) + " - " + std::string(rest)));
    }
    return pid;
}

ProcessId system_pid_max() {
    // The kernel's limit when the file cannot be read (it never exceeds 2^22).
    constexpr ProcessId most = 4'194'304;
    std::ifstream file("/proc/sys/kernel/pid_max");
    ProcessId value = 0;
    if (file >> value && value > 0) {
        return value;
    }
    return most;
}

std::string command_debug_text(std::string_view program, const std::vector<std::string>& args) {
    // Backslashes are doubled first, so that the log text's \n and \r tell
    // line ends from the words' own backslashes.
    const auto quoted = [](std::string_view word) {
        std::string escaped;
        for (const char c : word) {
            if (c == '\\' || c == '"') {
                escaped += '\\';
            }
            escaped += c;
        }
        return '"' + to_log_text(escaped) + '"';
    };
    std::string text = quoted(program);
    for (const auto& arg : args) {
        text += ' ';
        text += quoted(arg);
    }
    return text;
}

CliWrapper::CliWrapper(platform::Platform& platform, std::string pipe_id,
                       std::chrono::milliseconds stop_timeout)
    : platform_(&platform), pipe_id_(std::move(pipe_id)), stop_timeout_(stop_timeout) {}

CliWrapper::CliWrapper(CliWrapper&& other) noexcept
    : platform_(other.platform_),
      pipe_id_(std::move(other.pipe_id_)),
      stop_timeout_(other.stop_timeout_),
      child_(std::move(other.child_)),
      grandchild_pid_(other.grandchild_pid_),
      stdout_handle_(std::move(other.stdout_handle_)),
      stderr_handle_(std::move(other.stderr_handle_)),
      grandchild_pidfd_(std::move(other.grandchild_pidfd_)),
      grandchild_gone_(other.grandchild_gone_),
      proxy_end_due_(other.proxy_end_due_),
      released_(std::exchange(other.released_, true)) {}

CliWrapper::~CliWrapper() {
    release();
}

Result<CliWrapper, CliWrapperError> CliWrapper::run(
    platform::Platform& platform, const std::vector<std::string>& cli_app,
    const std::optional<std::filesystem::path>& proxy_log_dir,
    std::chrono::milliseconds stop_timeout) {
    const SpanGuard span(Level::Debug, cli_wrapper_target, "run");
    auto started = [&]() -> Result<CliWrapper, CliWrapperError> {
        if (cli_app.empty()) {
            return unexpected(CliWrapperError::no_command());
        }
        CliWrapper wrapper(platform, std::to_string(::getpid()), stop_timeout);
        DVK_DEBUG(cli_wrapper_target, "prepare signal-proxy");
        auto program = platform.current_executable();
        if (!program) {
            return unexpected(CliWrapperError::child_communication(std::move(program).error()));
        }
        platform::SpawnOptions options;
        options.program = program->string();
        if (proxy_log_dir) {
            options.args.insert(options.args.end(), {"--log-dir", proxy_log_dir->string()});
        }
        options.args.insert(options.args.end(), {"proxy", "--pipe-id", wrapper.pipe_id_});
        options.args.insert(options.args.end(), cli_app.begin(), cli_app.end());
        options.stdin_stream = platform::Stdio::pipe();
        options.stdout_stream = platform::Stdio::pipe();
        options.stderr_stream = platform::Stdio::pipe();
        // Our own process group is not the command's console: the proxy's
        // Ctrl+C must not reach the service.
        options.new_process_group = true;

        DVK_DEBUG(cli_wrapper_target, "create named pipe");
        for (const auto stream : {PipeStream::Stdout, PipeStream::Stderr}) {
            auto reader = create_named_pipe_reader(platform, stream, wrapper.pipe_id_);
            if (!reader) {
                return unexpected(CliWrapperError::child_communication(std::move(reader).error()));
            }
            (stream == PipeStream::Stdout ? wrapper.stdout_handle_ : wrapper.stderr_handle_) =
                std::move(*reader);
        }
        DVK_INFO(cli_wrapper_target,
                 "spawn proxy with: " + command_debug_text(options.program, options.args));
        auto proxy = platform.spawn(options);
        if (!proxy) {
            return unexpected(CliWrapperError::child_communication(std::move(proxy).error()));
        }
        wrapper.child_.pid = proxy->pid;
        wrapper.child_.stdin_pipe = std::move(proxy->stdin_pipe);
        wrapper.child_.stdout_pipe = std::move(proxy->stdout_pipe);
        wrapper.child_.stderr_pipe = std::move(proxy->stderr_pipe);
        auto pid = wrapper.read_grandchild_pid();
        if (!pid) {
            return unexpected(std::move(pid).error());
        }
        wrapper.grandchild_pid_ = *pid;
        wrapper.pin_grandchild();
        DVK_INFO(cli_wrapper_target, "wrapped cli is ready");
        return wrapper;
    }();
    if (started) {
        DVK_DEBUG(cli_wrapper_target, "", {"return", to_debug_string(*started)});
    } else {
        DVK_ERROR(cli_wrapper_target, "", {"error", started.error()});
    }
    return started;
}

Result<ProcessId, CliWrapperError> CliWrapper::read_grandchild_pid() {
    const SpanGuard span(Level::Debug, cli_wrapper_target, "read_grandchild_pid");
    auto pid = [&]() -> Result<ProcessId, CliWrapperError> {
        if (!child_.stdout_pipe) {
            return unexpected(CliWrapperError::grandchild("could not take stdout"));
        }
        std::string line;
        std::array<char, proxy_read_buffer> buffer{};
        while (true) {
            const ssize_t got = ::read(child_.stdout_pipe.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // A read error ends the line like the end of input.
            if (got <= 0) {
                break;
            }
            line.append(buffer.data(), static_cast<std::size_t>(got));
            if (const auto lf = line.find('\n'); lf != std::string::npos) {
                child_.stdout_bytes = line.substr(lf + 1);
                line.resize(lf + 1);
                break;
            }
            // No process id line is that long: what came is the line.
            if (line.size() > kMaxLineLength) {
                break;
            }
        }
        DVK_INFO(cli_wrapper_target, "child wrote: " + to_log_text(trim_white_space(line)));
        return parse_child_pid_line(line, system_pid_max());
    }();
    if (pid) {
        DVK_DEBUG(cli_wrapper_target, "", {"return", *pid});
    } else {
        DVK_ERROR(cli_wrapper_target, "", {"error", pid.error()});
    }
    return pid;
}

void CliWrapper::pin_grandchild() {
    UniqueFd pidfd(open_pidfd(grandchild_pid_));
    if (!pidfd) {
        const int error = errno;
        if (error == ESRCH) {
            // The command has already ended: nothing is left to signal.
            grandchild_gone_ = true;
            log_command_gone(grandchild_pid_);
            return;
        }
        // No pidfds here, as on an older kernel or under a filter that
        // refuses the call: the command's process group still reaches it.
        DVK_WARN(cli_wrapper_target,
                 "the wrapped command cannot be pinned: a kill ends its whole process group",
                 {"error", platform::errno_error(error)});
        return;
    }
    // The process behind the pidfd is the proxy's child only if its parent is
    // the proxy; the pid may have been reused by then. The parent is read from
    // /proc, which names the pinned process only while it still runs: hence
    // the check of the pidfd after the read.
    const auto stat = platform::read_process(grandchild_pid_);
    if (!stat || stat->parent != child_.pid || signal_pidfd(pidfd.get(), 0) != 0) {
        grandchild_gone_ = true;
        log_command_gone(grandchild_pid_);
        return;
    }
    grandchild_pidfd_ = std::move(pidfd);
}

bool CliWrapper::is_running() const {
    const SpanGuard span(Level::Trace, cli_wrapper_target, "is_running");
    // The orphans we adopted are reaped at each look as they end, those
    // outside the command's group among them, which no other look reaps.
    platform::reap_adopted(0, kept_child());
    const bool running = readers_reading() && !group_ended();
    DVK_TRACE(cli_wrapper_target, "", {"return", running});
    return running;
}

bool CliWrapper::readers_reading() const {
    const auto finished = [](const std::optional<PipeReaderHandle>& handle) {
        return !handle || handle->is_finished();
    };
    return !finished(stdout_handle_) || !finished(stderr_handle_);
}

bool CliWrapper::group_ended() const {
    // The proxy leads the group: while it runs, so does the group. As it
    // ends, it leaves the group, which its command's processes may outlive;
    // unreaped, its id still names the group, and no other process gets it.
    if (child_.pid == 0 || child_.reaped) {
        return true;
    }
    const auto exited = platform_->has_exited(child_.pid);
    if (!exited || !*exited) {
        return false;
    }
    // One that ended in the group, killed, counts among its members for
    // good: the group is taken as ended, and what is left of it is killed.
    if (::getpgid(static_cast<pid_t>(child_.pid)) == static_cast<pid_t>(child_.pid)) {
        return true;
    }
    return !group_has_members();
}

bool CliWrapper::group_has_members() const {
    platform::reap_adopted(child_.pid, kept_child());
    return platform::group_has_members(child_.pid);
}

platform::ProcessId CliWrapper::kept_child() const {
    return child_.reaped ? 0 : child_.pid;
}

Result<void, CliWrapperError> CliWrapper::send_stop_signal() {
    const SpanGuard span(Level::Debug, cli_wrapper_target, "send_stop_signal");
    stop_sent_ = true;
    if (const auto ended = platform_->has_exited(child_.pid); ended && *ended) {
        DVK_DEBUG(cli_wrapper_target, "the proxy has ended: no stop line");
        return {};
    }
    return send(kStopMessage);
}

Result<void, CliWrapperError> CliWrapper::send(std::string_view message) {
    const SpanGuard span(Level::Debug, cli_wrapper_target, "send", {{"msg", message}});
    if (!child_.stdin_pipe) {
        return logged<void>(unexpected(CliWrapperError::send_failed()));
    }
    std::string line(message);
    line += '\n';
    const int error = write_message(child_.stdin_pipe.get(), line);
    // No reader is left: the proxy has ended meanwhile, and with it the
    // command, whose group gets the Ctrl+C once the proxy's end is seen.
    if (error == EPIPE && stop_sent_) {
        DVK_DEBUG(cli_wrapper_target, "the proxy has ended: no stop line");
        return {};
    }
    if (error != 0) {
        return logged<void>(
            unexpected(CliWrapperError::child_communication(platform::errno_error(error))));
    }
    return {};
}

void CliWrapper::interrupt_rest_of_group() {
    if (!stop_sent_ || std::exchange(rest_interrupted_, true) || child_.pid == 0 || child_.reaped) {
        return;
    }
    // A Ctrl+C that reached the group while the proxy was in it ended the
    // proxy as well: the rest had it too.
    const auto status = platform_->peek_exit_status(child_.pid);
    if (!status || !*status ||
        **status == platform::ExitStatus{platform::win32::kStatusControlCExit} ||
        !group_has_members()) {
        return;
    }
    DVK_DEBUG(cli_wrapper_target, "Ctrl+C to the rest of the command's process group");
    // By the group's id, which the unreaped proxy keeps: the proxy itself
    // is in another group by now, which its own id no longer names.
    ::killpg(static_cast<pid_t>(child_.pid), SIGINT);
}

bool CliWrapper::command_ended() const {
    // Ended before it was pinned, or its id names another process by now.
    if (grandchild_gone_ || child_.pid == 0 || child_.reaped) {
        return true;
    }
    if (grandchild_pidfd_) {
        // Readable once the process has ended, as a zombie already.
        pollfd ended{grandchild_pidfd_.get(), POLLIN, 0};
        return ::poll(&ended, 1, 0) == 1;
    }
    // The proxy's child that is no zombie is the command, still running: the
    // proxy does not reap it while it runs, so its id names nothing else.
    const auto stat = platform::read_process(grandchild_pid_);
    return !stat || stat->parent != child_.pid || stat->state == 'Z';
}

Result<KillOutcome, CliWrapperError> CliWrapper::kill() {
    const SpanGuard span(Level::Debug, cli_wrapper_target, "kill");
    DVK_DEBUG(cli_wrapper_target,
              "trying to terminate grandchild " + std::to_string(grandchild_pid_));
    // A command that has ended by itself keeps its own result; its proxy
    // reports it a moment later.
    const auto ended = [this] {
        proxy_end_due_ = std::chrono::steady_clock::now() + kProxyEndGrace;
        log_command_gone(grandchild_pid_);
        return KillOutcome::AlreadyEnded;
    };
    if (command_ended()) {
        return ended();
    }
    if (grandchild_pidfd_ && signal_pidfd(grandchild_pidfd_.get(), SIGKILL) != 0) {
        if (errno == ESRCH) {
            return ended();
        }
        grandchild_pidfd_.reset();
    }
    // Without a pidfd for the command alone, its process group reaches it,
    // and the proxy with it: the group's id is the proxy's, which stays ours
    // until the proxy is reaped.
    if (!grandchild_pidfd_ && ::killpg(static_cast<pid_t>(child_.pid), SIGKILL) != 0) {
        return unexpected(CliWrapperError::win_api(platform::last_os_error()));
    }
    proxy_end_due_ = std::chrono::steady_clock::now() + kProxyEndGrace;
    DVK_DEBUG(cli_wrapper_target, "terminated grandchild");
    return KillOutcome::Killed;
}

Result<bool, CliWrapperError> CliWrapper::wait_for_end(
    std::chrono::steady_clock::time_point deadline) {
    auto ended = await_proxy_end(deadline);
    if (!ended) {
        return unexpected(CliWrapperError::child_communication(std::move(ended).error()));
    }
    if (!*ended) {
        return false;
    }
    interrupt_rest_of_group();
    // The group's members end by themselves, or close the output, which
    // ends the command's running as well: both are looked at in turn.
    while (readers_reading() && !group_ended()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        [[maybe_unused]] const bool gone = platform::wait_for_group_end(
            child_.pid, kept_child(), std::min(deadline, now + reader_look));
    }
    return true;
}

Result<bool, platform::OsError> CliWrapper::await_proxy_end(
    std::chrono::steady_clock::time_point deadline) {
    std::array<char, proxy_read_buffer> buffer{};
    const std::array<std::pair<UniqueFd*, std::string*>, 2> streams{
        {{&child_.stdout_pipe, &child_.stdout_bytes}, {&child_.stderr_pipe, &child_.stderr_bytes}}};
    while (child_.stdout_pipe || child_.stderr_pipe) {
        std::array<pollfd, 2> watched{};
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const UniqueFd& fd = *streams.at(i).first;
            watched.at(i) = {fd.valid() ? fd.get() : -1, POLLIN, 0};
        }
        const int ready = ::poll(watched.data(), watched.size(), milliseconds_until(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(platform::last_os_error());
        }
        if (ready == 0) {
            return false;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (watched.at(i).fd < 0 || watched.at(i).revents == 0) {
                continue;
            }
            const ssize_t got = ::read(watched.at(i).fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return unexpected(platform::last_os_error());
            }
            if (got == 0) {
                streams.at(i).first->reset();
                continue;
            }
            // Only the proxy writes there, and little: what a bound would
            // drop is no loss.
            std::string& kept = *streams.at(i).second;
            kept.append(buffer.data(),
                        std::min(static_cast<std::size_t>(got),
                                 kMaxLineLength - std::min(kept.size(), kMaxLineLength)));
        }
    }
    // Its output ends as it exits: the exit follows at once, also when the
    // deadline has just passed. Its end is not taken for late before then.
    const auto exit_due = std::max(deadline, std::chrono::steady_clock::now() + kProxyEndGrace);
    for (;;) {
        auto exited = platform_->has_exited(child_.pid);
        if (!exited) {
            return unexpected(std::move(exited).error());
        }
        if (*exited) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= exit_due) {
            return false;
        }
        std::this_thread::sleep_for(exit_poll);
    }
}

void CliWrapper::kill_process_group() noexcept {
    if (child_.pid == 0 || child_.reaped) {
        return;
    }
    ::killpg(static_cast<pid_t>(child_.pid), SIGKILL);
    // A proxy that was killed in the group would count among its members:
    // reaped, it no longer does, and nothing is sent to the group after this.
    // Its members end a moment later, some only after they have given back
    // much memory: until then they may hold the output, and are no writers
    // left outside the group.
    reap_proxy();
    if (!platform::wait_for_group_end(child_.pid, kept_child(),
                                      std::chrono::steady_clock::now() + kGroupEndWait)) {
        DVK_DEBUG(cli_wrapper_target, "the command's process group has not ended in time");
    }
}

void CliWrapper::reap_proxy() noexcept {
    if (child_.pid != 0 && !child_.reaped) {
        child_.status = platform_->wait_process(child_.pid);
        child_.reaped = true;
        // What we adopted and has ended no longer waits behind it.
        platform::reap_adopted(0, 0);
    }
}

Result<void, CliWrapperError> CliWrapper::end_readers() {
    std::vector<PipeReaderHandle*> readers;
    for (auto* handle : {&stdout_handle_, &stderr_handle_}) {
        if (*handle) {
            readers.push_back(&**handle);
        }
    }
    // Both end at once, so that their last reads overlap.
    const std::optional<ProcessId> group =
        child_.pid != 0 ? std::optional<ProcessId>(child_.pid) : std::nullopt;
    end_pipe_readers(readers, group);
    Result<void, CliWrapperError> result;
    for (auto* handle : {&stdout_handle_, &stderr_handle_}) {
        if (!*handle) {
            continue;
        }
        // One that did not end is left to end by itself.
        if (!(*handle)->is_finished()) {
            handle->reset();
            continue;
        }
        auto joined = (*handle)->join();
        handle->reset();
        if (!result) {
            continue;
        }
        if (!joined) {
            result = unexpected(CliWrapperError::join_failed());
        } else if (!*joined) {
            result = unexpected(CliWrapperError::child_communication(std::move(*joined).error()));
        }
    }
    return result;
}

Result<std::optional<ProxyOutput>, CliWrapperError> CliWrapper::wait_with_output(
    std::chrono::steady_clock::time_point deadline) {
    const SpanGuard span(Level::Debug, cli_wrapper_target, "wait_with_output");
    auto output = [&]() -> Result<std::optional<ProxyOutput>, CliWrapperError> {
        // Its stop request, sent first: the proxy turns it into Ctrl+C only
        // for a command that it has not reaped, so a command that ended by
        // itself keeps its exit code.
        child_.stdin_pipe.reset();
        auto ended = await_proxy_end(deadline);
        if (!ended) {
            return unexpected(CliWrapperError::child_communication(std::move(ended).error()));
        }
        if (!*ended) {
            return std::optional<ProxyOutput>();
        }
        // Nothing the command left behind in its group keeps its output
        // open, and what others hold open is not waited for beyond the
        // readers' linger.
        kill_process_group();
        if (auto readers = end_readers(); !readers) {
            return unexpected(std::move(readers).error());
        }
        reap_proxy();
        if (!*child_.status) {
            return unexpected(
                CliWrapperError::child_communication(std::move(*child_.status).error()));
        }
        return ProxyOutput{**child_.status, std::move(child_.stdout_bytes),
                           std::move(child_.stderr_bytes)};
    }();
    if (!output) {
        DVK_ERROR(cli_wrapper_target, "", {"error", output.error()});
    } else if (*output) {
        released_ = true;
        DVK_DEBUG(cli_wrapper_target, "", {"return", to_debug_string(**output)});
    } else {
        DVK_DEBUG(cli_wrapper_target, "the proxy still runs at the deadline");
    }
    return output;
}

void CliWrapper::release() noexcept {
    if (std::exchange(released_, true)) {
        return;
    }
    // The closed input is the proxy's stop request.
    child_.stdin_pipe.reset();
    if (child_.pid != 0 && !child_.reaped) {
        // The proxy ends once its command has, given the stop time; once the
        // command was killed or found ended, a moment later. It is left
        // unreaped, so that its process group id stays ours while what is
        // left of the group is killed: the command that did not stop in
        // time, or processes it left holding its output.
        const auto until =
            proxy_end_due_.value_or(std::chrono::steady_clock::now() + stop_timeout_);
        // One that has not ended by then ends with what is left of the group,
        // also one that has left the group already.
        if (const auto ended = await_proxy_end(until); !ended || !*ended) {
            ::kill(static_cast<pid_t>(child_.pid), SIGKILL);
        }
        kill_process_group();
    }
    child_.stdout_pipe.reset();
    child_.stderr_pipe.reset();
    // A reader still waiting for its client gets none, and one whose output
    // processes outside the group hold open is not waited for.
    [[maybe_unused]] auto readers = end_readers();
    reap_proxy();
}

std::string to_debug_string(const CliWrapper& wrapper) {
    const std::string child =
        dvk_common::DebugStruct("Child")
            .field("pid", std::to_string(wrapper.child_.pid))
            .field("stdin", dvk_common::debug_bool(wrapper.child_.stdin_pipe.valid()))
            .field("stdout", dvk_common::debug_bool(wrapper.child_.stdout_pipe.valid()))
            .field("stderr", dvk_common::debug_bool(wrapper.child_.stderr_pipe.valid()))
            .finish();
    return dvk_common::DebugStruct("CliWrapper")
        .field("child", child)
        .field("grandchild_pid", std::to_string(wrapper.grandchild_pid_))
        .field("stdout_handle", debug_reader(wrapper.stdout_handle_))
        .field("stderr_handle", debug_reader(wrapper.stderr_handle_))
        .finish();
}

}  // namespace dvk_service_wrapper
