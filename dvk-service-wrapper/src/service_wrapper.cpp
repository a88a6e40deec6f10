/*
 * Takes a service through its life: register a control handler, report running, run the command,
 * report stopped. A stop request travels from the controller through service_control_handler into
 * a channel, whose receiving end is handed to the running command's supervision. The outcome is
 * mapped to an exit code, which start_service_dispatcher passes back to its caller. A failed call
 * to the controller is logged and leaves that exit code empty.
 */
#include "dvk_service_wrapper/service_wrapper.hpp"

#include <memory>
#include <utility>

namespace dvk_service_wrapper {
namespace {

using dvk_common::Carried;
using dvk_common::CauseRule;

// Looked up by kind in the constructor. Rows with braces need a carried text, which
// carried_with_text supplies.
constexpr dvk_common::ErrorRows<ServiceWrapperError::Kind> service_wrapper_error_rows({
    {"WrappedCommand", "Error in wrapped command: {}", CauseRule::Carried},
    {"ServiceHandling", "Service handling error: {}", CauseRule::Carried},
    {"Timeout", "The requested operation did not finish in time", CauseRule::None},
    {"InvalidSubcommand", "Invalid subcommand for service wrapper", CauseRule::None},
});

// The carried error's text fills the display text's place, and the error is
// the cause.
template <class E>
Carried carried_with_text(E error) {
    Carried carried = dvk_common::carried_error(std::move(error));
    // The text is read from the carried error, since `error` itself has been moved from by now.
    carried.texts.push_back(carried.inner.text());
    return carried;
}

// Reports a failed service-control call the way the host logs it.
void log_service_handling(ServiceControlError error) {
    DVK_ERROR(service_wrapper_target, "",
              {"err", ServiceWrapperError::service_handling(std::move(error))});
}

}  // namespace

ServiceWrapperError::ServiceWrapperError(Kind kind, Carried carried)
    : ErrorBase(service_wrapper_error_rows[kind], std::move(carried)), kind_(kind) {}

ServiceWrapperError ServiceWrapperError::wrapped_command(CliWrapperError error) {
    return {Kind::WrappedCommand, carried_with_text(std::move(error))};
}

ServiceWrapperError ServiceWrapperError::service_handling(ServiceControlError error) {
    return {Kind::ServiceHandling, carried_with_text(std::move(error))};
}

ServiceWrapperError ServiceWrapperError::timeout() {
    return {Kind::Timeout, {}};
}

ServiceWrapperError ServiceWrapperError::invalid_subcommand() {
    return {Kind::InvalidSubcommand, {}};
}

// Turns the outcome into what the service reports: 0 and the Ctrl+C status count as success, since
// a requested stop ends a command that way, and 3 becomes the service-specific code 3. A timeout
// has a system code of its own. Any other error becomes service-specific 1, which looks the same
// as a command that exited with 1.
ServiceExitCode map_exit_code(const RunCliResult& result) {
    if (result) {
        if (*result == 0 || *result == status_control_c_exit) {
            return ServiceExitCode::win32(no_error);
        }
        return ServiceExitCode::service_specific(*result);
    }
    if (result.error().kind() == ServiceWrapperError::Kind::Timeout) {
        return ServiceExitCode::win32(error_service_request_timeout);
    }
    DVK_ERROR(service_wrapper_target, "run_cli exited with error", {"err", result.error()});
    return ServiceExitCode::service_specific(1);
}

// Only passes the request on and returns, without waiting for the command to stop. The returned
// number tells the controller whether the control is known.
std::uint32_t service_control_handler(std::uint32_t control, StopSender& stop) {
    switch (control) {
        case control_stop:
        case control_shutdown:
            DVK_DEBUG(service_wrapper_target, "Sending stop message.");
            // A failed send still answers no_error: the receiver is gone because service_main is
            // over, so there is nothing left to stop.
            if (!stop.send()) {
                DVK_INFO(service_wrapper_target,
                         "Sending stop message failed, receiver already gone.");
            }
            return no_error;
        case control_interrogate:
            return no_error;
        default:
            return error_call_not_implemented;
    }
}

// Returns the exit code only if it was also reported as stopped; an empty result means a
// controller call failed.
std::optional<ServiceExitCode> service_main(ServiceController& controller,
                                            const std::vector<std::string>& arguments,
                                            const RunCli& run_cli) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, service_wrapper_target,
                                      "service_main");
    auto channel = make_stop_channel();
    // Refers into `channel`, so the receiving end lives until this function returns. The handler
    // may be called after that, and its send then fails.
    StopReceiver& receiver = channel.second;
    // The handler is copied into the controller; the one sending end stays
    // shared by all copies for as long as the controller keeps the handler.
    auto shared_sender = std::make_shared<StopSender>(std::move(channel.first));
    const std::string name = arguments.empty() ? std::string() : arguments.front();
    // Registered before running is reported, because that status announces that stop and shutdown
    // are accepted. A stop that comes before run_cli starts already has the channel to go to.
    if (auto registered = controller.register_control_handler(
            name,
            [shared_sender](std::uint32_t control) {
                return service_control_handler(control, *shared_sender);
            });
        !registered) {
        log_service_handling(std::move(registered).error());
        return std::nullopt;
    }
    {
        const dvk_tracing::SpanGuard running(dvk_tracing::Level::Debug, service_wrapper_target,
                                             "running");
        // If this fails, the command is not started at all.
        if (auto reported = controller.set_service_status(running_status()); !reported) {
            log_service_handling(std::move(reported).error());
            return std::nullopt;
        }
    }
    // Wrapped in a lambda so that the span covers the run and the logging of its outcome, and
    // closes before the exit code is mapped.
    const RunCliResult result = [&] {
        const dvk_tracing::SpanGuard run(dvk_tracing::Level::Info, service_wrapper_target,
                                         "run_cli");
        RunCliResult outcome = run_cli(controller, receiver);
        if (outcome) {
            DVK_INFO(service_wrapper_target, "", {"return", *outcome});
        } else {
            DVK_ERROR(service_wrapper_target, "", {"error", outcome.error()});
        }
        return outcome;
    }();
    const ServiceExitCode exit_code = map_exit_code(result);
    {
        const std::string exit_code_text = to_debug_string(exit_code);
        const dvk_tracing::SpanGuard stopped(dvk_tracing::Level::Debug, service_wrapper_target,
                                             "stopped", {{"exit_code", exit_code_text}});
        // The command has ended by now, but if this report fails its exit code is dropped and the
        // caller sees an empty result.
        if (auto reported = controller.set_service_status(stopped_status(exit_code)); !reported) {
            log_service_handling(std::move(reported).error());
            return std::nullopt;
        }
    }
    return exit_code;
}

dvk_common::Result<std::optional<ServiceExitCode>, ServiceControlError> start_service_dispatcher(
    ServiceController& controller, std::string_view service_name, const RunCli& run_cli) {
    // Refused before the controller is involved: a C string would end at the nul byte and name a
    // different service.
    if (service_name.find('\0') != std::string_view::npos) {
        return dvk_common::unexpected(ServiceControlError::nul_byte("service name"));
    }
    // Written by the callback below through a reference, so run_dispatcher must not return while
    // the callback can still run. It stays empty if the callback is never called.
    std::optional<ServiceExitCode> exit_code;
    const std::string name(service_name);
    auto dispatched = controller.run_dispatcher(
        service_name,
        [&controller, &run_cli, &exit_code, name](std::vector<std::string> arguments) {
            // The service manager passes the service's name first; without
            // any argument the name given to the dispatcher stands in.
            if (arguments.empty()) {
                arguments.push_back(name);
            }
            exit_code = service_main(controller, arguments, run_cli);
        });
    if (!dispatched) {
        return dvk_common::unexpected(std::move(dispatched).error());
    }
    return exit_code;
}

std::chrono::seconds shutdown_duration(std::uint64_t shutdown_timeout_seconds) {
    // A hundred years: longer than any service runs, small enough for
    // nanosecond arithmetic on the steady clock.
    constexpr std::uint64_t most = 100ULL * 365 * 24 * 3600;
    // The limit is applied before the cast, so a huge value cannot turn negative: 30 stays 30, and
    // the largest 64-bit number becomes 3153600000. In nanoseconds that is about 3.2e18, below the
    // signed 64-bit limit of about 9.2e18.
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min(shutdown_timeout_seconds, most)));
}

}  // namespace dvk_service_wrapper
