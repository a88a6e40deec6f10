/*
 * Runs the wrapper in its service role, from the choice of a controller to the final result.
 * run_service_role gives the dispatcher a callback that ends in run_cli, which starts the command
 * and supervises it. The exit code the service reported then comes back through the dispatcher,
 * and anything but success becomes an error.
 */
#include "dvk_service_wrapper/service_role.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dvk_service_wrapper/cli_wrapper.hpp"
#include "dvk_service_wrapper/platform/process.hpp"
#include "dvk_service_wrapper/systemd.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {

using dvk_common::unexpected;

// Runs inside service_main, after the service has been reported as running. Its result is not an
// exit code for the system yet: map_exit_code makes it one.
RunCliResult run_cli(platform::Platform& platform, ServiceController& controller,
                     StopReceiver& stop, const WrapperArgs& args) {
    DVK_DEBUG(service_wrapper_target, "args: " + to_debug_string(args));
    const auto* service = std::get_if<ServiceArgs>(&args.subcommand);
    if (service == nullptr) {
        return unexpected(ServiceWrapperError::invalid_subcommand());
    }
    std::optional<std::filesystem::path> proxy_log_dir;
    // With a log directory of /var/log/app the proxy gets /var/log/app/proxy; without one it gets
    // no directory.
    if (args.log_dir) {
        proxy_log_dir = *args.log_dir / "proxy";
    }
    // Limited once here, so that the wrapper and supervise work with the same timeout.
    const std::chrono::seconds shutdown_timeout = shutdown_duration(service->shutdown_timeout);
    auto wrapper = CliWrapper::run(platform, service->cli_app, proxy_log_dir, shutdown_timeout);
    if (!wrapper) {
        return unexpected(ServiceWrapperError::wrapped_command(std::move(wrapper).error()));
    }
    return supervise(*wrapper, controller, stop, shutdown_timeout);
}

// Gives null for a command line that does not parse or names another subcommand. Neither is
// reported here; run_service_role turns a null controller into an error.
std::unique_ptr<ServiceController> prepare_service_controller(int argc, const char* const* argv) {
    // The program name is skipped without running past the end: argc 3 gives words 1 and 2, argc 0
    // an empty list.
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    const ParseOutcome parsed = parse_command_line(words);
    if (!parsed.args || !std::holds_alternative<ServiceArgs>(parsed.args->subcommand)) {
        return nullptr;
    }
    return service_controller_from_environment();
}

dvk_common::Result<void, dvk_common::Cause> run_service_role(const WrapperArgs& args,
                                                             ServiceController* controller) {
    const auto* service = std::get_if<ServiceArgs>(&args.subcommand);
    if (service == nullptr) {
        return unexpected(dvk_common::Cause(ServiceWrapperError::invalid_subcommand()));
    }
    if (controller == nullptr) {
        return unexpected(dvk_common::Cause(ServiceControlError::winapi(
            platform::win32_error(platform::win32::kFailedServiceControllerConnect))));
    }
    // What the command leaves behind is ours to reap: its group's end is
    // then seen as its last member ends, however late the system's first
    // process reaps.
    if (auto adopting = platform::adopt_orphans(); !adopting) {
        // Not fatal: reap_adopted then returns at once, and orphans are left for another process
        // to reap.
        DVK_DEBUG(service_wrapper_target, "orphans are not adopted", {"error", adopting.error()});
    }
    platform::Platform& platform = platform::system_platform();
    auto stopped =
        start_service_dispatcher(*controller, service->service_name,
                                 [&platform, &args](ServiceController& inner, StopReceiver& stop) {
                                     return run_cli(platform, inner, stop, args);
                                 });
    if (!stopped) {
        return unexpected(dvk_common::Cause(std::move(stopped).error()));
    }
    // Empty when service_main gave up because registering the handler or reporting a status
    // failed, or when the dispatcher never called it.
    if (!*stopped) {
        return unexpected(
            dvk_common::Cause(MainError{"The service ended without reporting its exit code", {}}));
    }
    if (!(*stopped)->is_success()) {
        return unexpected(dvk_common::Cause(
            MainError{"The service stopped with exit code " + to_debug_string(**stopped), {}}));
    }
    return {};
}

}  // namespace dvk_service_wrapper
