#pragma once

// The service role: connects to the service manager, reports the service's
// state, runs the wrapped command line through the CLI wrapper, turns a stop
// request into a graceful stop with a deadline and a hard kill past it, and
// maps the outcome to the exit code the service reports when it stops.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/cli_wrapper.hpp"
#include "dvk_service_wrapper/service_control.hpp"
#include "dvk_service_wrapper/stop_channel.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {

class ServiceWrapperError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        WrappedCommand,
        ServiceHandling,
        Timeout,
        InvalidSubcommand,
        kind_count
    };

    [[nodiscard]] static ServiceWrapperError wrapped_command(CliWrapperError error);
    [[nodiscard]] static ServiceWrapperError service_handling(ServiceControlError error);
    [[nodiscard]] static ServiceWrapperError timeout();
    [[nodiscard]] static ServiceWrapperError invalid_subcommand();
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    ServiceWrapperError(Kind kind, dvk_common::Carried carried);
    Kind kind_;
};

using RunCliResult = dvk_common::Result<std::uint32_t, ServiceWrapperError>;

// The body of the service: runs the wrapped command until it ends or a stop
// request arrives on the channel, and gives the proxy's exit code.
using RunCli = std::function<RunCliResult(ServiceController& controller, StopReceiver& stop)>;

// The exit code the service reports for the outcome of its body: 0 and the
// Ctrl+C status are a clean end, another code is the service's own, a time-out
// is 1053 and every other failure the service's own 1 (logged here).
ServiceExitCode map_exit_code(const RunCliResult& result);

// Answers one control request: stop and shutdown queue a stop request.
std::uint32_t service_control_handler(std::uint32_t control, StopSender& stop);

// Registers the control handler, reports running, runs `run_cli` and reports
// stopped with the mapped exit code. Gives that exit code, or nothing when a
// report failed (then no stopped report follows).
std::optional<ServiceExitCode> service_main(ServiceController& controller,
                                            const std::vector<std::string>& arguments,
                                            const RunCli& run_cli);

// Runs the service `service_name` through the controller until it has stopped.
// Gives the exit code the service reported, nothing when it ended without a
// stopped report, or the error of the connection to the service manager.
dvk_common::Result<std::optional<ServiceExitCode>, ServiceControlError> start_service_dispatcher(
    ServiceController& controller, std::string_view service_name, const RunCli& run_cli);

// The CLI wrapper's operations the stop sequence uses; a fake stands in for
// it in tests.
template <class C>
concept SupervisedCommand = requires(C& command, std::chrono::steady_clock::time_point deadline) {
    { command.is_running() } -> std::same_as<bool>;
    { command.send_stop_signal() } -> std::same_as<dvk_common::Result<void, CliWrapperError>>;
    { command.kill() } -> std::same_as<dvk_common::Result<KillOutcome, CliWrapperError>>;
    { command.wait_for_end(deadline) } -> std::same_as<dvk_common::Result<bool, CliWrapperError>>;
    {
        command.wait_with_output(deadline)
        } -> std::same_as<dvk_common::Result<std::optional<ProxyOutput>, CliWrapperError>>;
};

// The shutdown timeout as a duration; values beyond any useful wait are capped
// so that no later arithmetic overflows.
std::chrono::seconds shutdown_duration(std::uint64_t shutdown_timeout_seconds);

// The wait of a started command: until it ends or a stop request arrives
// (checked every second), then the stop-pending report, the stop signal, and
// waits of at most `shutdown_timeout` / 20 each for the command's end, until
// the command's output or the command has ended or the timeout has passed.
// The proxy's result is waited for until then; a proxy that still runs at the
// timeout has its command killed, unless the command has ended by itself:
// then its proxy's result is the command's own. Output that processes
// outside the command hold open is not waited for beyond a moment.
template <SupervisedCommand C>
RunCliResult supervise(C& command, ServiceController& controller, StopReceiver& stop,
                       std::chrono::seconds shutdown_timeout) {
    using dvk_common::unexpected;
    using Clock = std::chrono::steady_clock;
    constexpr auto& target = service_wrapper_target;
    DVK_INFO(target, "cli wrapper running");
    while (true) {
        if (stop.receive_for(std::chrono::seconds(1))) {
            DVK_INFO(target, "received stop signal");
            break;
        }
        if (!command.is_running()) {
            DVK_INFO(target, "cli stopped running");
            break;
        }
    }
    {
        const std::string wait_hint = std::to_string(shutdown_timeout.count()) + "s";
        const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, target, "stop_pending",
                                          {{"wait_hint", wait_hint}});
        if (auto reported = controller.set_service_status(stop_pending_status(shutdown_timeout));
            !reported) {
            return unexpected(ServiceWrapperError::service_handling(std::move(reported).error()));
        }
    }
    if (command.is_running()) {
        DVK_DEBUG(target, "sending stop signal");
        // A stop signal that does not reach the proxy leaves the command
        // running: it is then killed once the timeout has passed, instead of
        // being left behind without a service.
        if (auto sent = command.send_stop_signal(); !sent) {
            DVK_ERROR(target, "stop signal not delivered, waiting for the timeout",
                      {"error", sent.error()});
        }
    }
    // The command has the shutdown timeout to end, counted from here; the
    // timeout is capped (shutdown_duration), so no sum here overflows.
    const auto deadline = Clock::now() + shutdown_timeout;
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_timeout) / 20;
    while (command.is_running()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        DVK_DEBUG(target, "wait for child to exit");
        auto ended = command.wait_for_end(std::min<Clock::time_point>(now + step, deadline));
        if (!ended) {
            return unexpected(ServiceWrapperError::wrapped_command(std::move(ended).error()));
        }
        // Output that processes outside the command hold open is no reason
        // to wait on: the end of the proxy and of the command's group is the
        // command's.
        if (*ended) {
            break;
        }
    }
    const auto log_timeout = [] { DVK_ERROR(target, "timeout during shutdown of child"); };
    // Its output or its proxy has ended, or the time is up: the proxy has
    // until the deadline to end, the command's stop with it.
    auto output = command.wait_with_output(deadline);
    if (output && !*output) {
        auto killed = command.kill();
        if (!killed) {
            log_timeout();
            return unexpected(ServiceWrapperError::wrapped_command(std::move(killed).error()));
        }
        // A command that ended by itself as its time ran out has not timed
        // out: its proxy gives its result a moment later.
        if (*killed == KillOutcome::AlreadyEnded) {
            output = command.wait_with_output(Clock::now() + kProxyEndGrace);
        }
    }
    if (!output) {
        return unexpected(ServiceWrapperError::wrapped_command(std::move(output).error()));
    }
    if (!*output) {
        log_timeout();
        return unexpected(ServiceWrapperError::timeout());
    }
    DVK_DEBUG(target, "received exit code from child process", {"out", to_debug_string(**output)});
    return (*output)->status.code;
}

}  // namespace dvk_service_wrapper
