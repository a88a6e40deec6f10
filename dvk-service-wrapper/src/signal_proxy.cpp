#include "dvk_service_wrapper/signal_proxy.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_service_wrapper/line_reader.hpp"
#include "dvk_service_wrapper/named_pipe.hpp"
#include "dvk_service_wrapper/text.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {

namespace {

using dvk_common::CauseRule;
using dvk_common::Result;
using dvk_common::unexpected;
using dvk_tracing::Level;
using platform::ExitStatus;
using platform::OsError;

constexpr dvk_common::ErrorRows<SignalProxyError::Kind> kSignalProxyErrorRows({
    {"NoCommand", "No command provided", CauseRule::None},
    {"Os", "{}", CauseRule::AsInner},
});

// Writes all of `text`; a reader that has gone away is no reason to stop.
void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string debug_outcome(const Result<ExitStatus, OsError>& outcome) {
    return dvk_common::debug_result(
        outcome, [](const ExitStatus& status) { return to_debug_string(status); },
        [](const OsError& error) { return to_debug_string(error); });
}

}  // namespace

SignalProxyError::SignalProxyError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(kSignalProxyErrorRows[kind], std::move(carried)), kind_(kind) {}

SignalProxyError SignalProxyError::no_command() {
    return {Kind::NoCommand, {}};
}

SignalProxyError SignalProxyError::os(OsError error) {
    return {Kind::Os, dvk_common::carried_error(std::move(error))};
}

Result<ExitStatus, SignalProxyError> start(platform::Platform& platform, const ProxyArgs& args,
                                           ProxyStreams streams) {
    const std::string printed = to_debug_string(args);
    dvk_tracing::SpanGuard span(Level::Debug, kSignalProxyTarget, "start",
                                {{"proxy_args", printed}});
    if (args.cli_app.empty()) {
        return unexpected(SignalProxyError::no_command());
    }
    platform::SpawnOptions options;
    options.program = args.cli_app.front();
    options.args.assign(args.cli_app.begin() + 1, args.cli_app.end());

    auto stdout_pipe = connect_named_pipe(platform, PipeStream::Stdout, args.pipe_id);
    if (!stdout_pipe) {
        return unexpected(SignalProxyError::os(std::move(stdout_pipe).error()));
    }
    auto stderr_pipe = connect_named_pipe(platform, PipeStream::Stderr, args.pipe_id);
    if (!stderr_pipe) {
        return unexpected(SignalProxyError::os(std::move(stderr_pipe).error()));
    }
    options.stdin_stream = streams.input == STDIN_FILENO ? platform::Stdio::inherit()
                                                         : platform::Stdio::from_fd(streams.input);
    options.stdout_stream = platform::Stdio::from_fd(stdout_pipe->get());
    options.stderr_stream = platform::Stdio::from_fd(stderr_pipe->get());

    DVK_INFO(kSignalProxyTarget, "spawning child process");
    auto child = platform.spawn(options);
    // The pipes are the command's now: the readers see their end when the
    // command's copies close, not ours.
    stdout_pipe->reset();
    stderr_pipe->reset();
    if (!child) {
        return unexpected(SignalProxyError::os(std::move(child).error()));
    }
    const platform::ProcessId pid = child->pid;
    DVK_INFO(kSignalProxyTarget, "", {"child_pid", pid});
    write_all(streams.output, std::string(kChildPidPrefix) + " " + std::to_string(pid) + "\n");

    {
        dvk_tracing::SpanGuard listener_span(Level::Debug, kSignalProxyTarget, "ctrl+c listener");
        dvk_tracing::TaskContext context{dvk_tracing::current_task_context().spans};
        // Not joined: the proxy ends with its command, whether or not a stop
        // line came.
        try {
            std::thread([&platform, pid, input = streams.input,
                         context = std::move(context)]() mutable {
                dvk_tracing::ScopedTaskContext scoped(&context);
                wait_for_stdin_end(input);
                // A command that has ended by itself, reaped or not, gets no
                // Ctrl+C: it would reach this proxy too, whose end would then
                // report the Ctrl+C instead of the command's own exit code,
                // and once the command is reaped its id may name another
                // process. A failed look cannot tell: the stop goes out.
                if (auto ended = platform.has_exited(pid); ended && *ended) {
                    DVK_DEBUG(kSignalProxyTarget, "no Ctrl+C: the command has ended already");
                } else {
                    send_ctrl_c(platform, pid);
                }
            }).detach();
        } catch (const std::system_error& error) {
            // The command runs already: it is waited for all the same, and
            // the service ends it hard when it does not stop.
            DVK_ERROR(kSignalProxyTarget,
                      "the ctrl+c listener could not be started: " + std::string(error.what()));
        }
    }

    auto outcome = platform.wait_process(pid);
    // Processes the command started may outlive it in its process group,
    // this proxy's. Out of it, the proxy no longer counts among them: the
    // service tells their end from the group alone, while it keeps this
    // proxy's id, which is the group's, from being given to another process
    // by not reaping it. A Ctrl+C that came before still ends the proxy.
    if (auto freed = platform.free_console(); !freed) {
        DVK_DEBUG(kSignalProxyTarget, "the command's process group is not left",
                  {"error", freed.error()});
    }
    DVK_INFO(kSignalProxyTarget, "received result with output from child",
             {"result", debug_outcome(outcome)});
    if (!outcome) {
        return unexpected(SignalProxyError::os(std::move(outcome).error()));
    }
    return *outcome;
}

void wait_for_stdin_end(int fd) {
    dvk_tracing::SpanGuard span(Level::Debug, kSignalProxyTarget, "wait_for_stdin_end");
    LineReader reader(fd_read(fd));
    std::string line;
    for (;;) {
        line.clear();
        auto end = reader.read_line(line);
        // A failed read, a line that is not UTF-8 and the end of the input
        // all end the wait, unlogged.
        if (!end || line.empty() || dvk_common::find_utf8_defect(line)) {
            return;
        }
        // Its line end written out: one line of the log.
        DVK_INFO(kSignalProxyTarget, "stdin: " + to_log_text(line));
        if (line.find(kStopMessage) != std::string::npos) {
            DVK_INFO(kSignalProxyTarget, "received end message");
            return;
        }
        if (*end == LineReader::End::EndOfInput) {
            return;
        }
    }
}

void send_ctrl_c(platform::Platform& platform, platform::ProcessId id) {
    dvk_tracing::SpanGuard span(Level::Debug, kSignalProxyTarget, "send_ctrl_c", {{"id", id}});
    if (auto attached = platform.attach_console(id); attached) {
        DVK_DEBUG(kSignalProxyTarget, "AttachConsole worked");
    } else {
        DVK_ERROR(kSignalProxyTarget, "AttachConsole failed with " + attached.error().message);
    }
    if (auto sent = platform.generate_ctrl_c(id); sent) {
        DVK_DEBUG(kSignalProxyTarget, "GenerateConsoleCtrlEvent worked");
    } else {
        DVK_ERROR(kSignalProxyTarget,
                  "GenerateConsoleCtrlEvent failed with " + sent.error().message);
    }
}

}  // namespace dvk_service_wrapper
