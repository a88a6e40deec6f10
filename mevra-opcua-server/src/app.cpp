#include "mevra_opcua_server/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_logger/start_up.hpp"
#include "dvk_tracing.hpp"
#include "mevra_opcua_server/logging_start.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "mevra_opcua_server/settings/sources.hpp"
#include "mevra_opcua_server/shutdown_signal.hpp"
#include "mevra_opcua_server/startup_steps.hpp"

namespace mevra_opcua_server {
namespace {

// A failure of the run as a whole, with what caused it.
struct RunFailure {
    std::string text;
    dvk_common::Cause inner;
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return inner; }
};
std::string to_string(const RunFailure& failure) {
    return failure.text;
}

dvk_common::Result<void, dvk_common::Cause> run_failure(std::string text,
                                                        dvk_common::Cause cause = {}) {
    return dvk_common::unexpected(dvk_common::Cause(RunFailure{std::move(text), std::move(cause)}));
}

// What async_main does after a failed step: the ERROR event, then error mode.
dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> fail_into_error_mode(
    std::string text, std::optional<dvk_logger::LoggerGuard>& logging,
    dvk_runtime::Executor executor) {
    DVK_ERROR(kStartupTarget, "", {"error", text});
    co_return co_await run_error_mode(std::move(text), logging, std::move(executor));
}

// A failure that the log cannot show, as no logger exists: the text on
// standard error as well, error mode, and then the run ends as `failure`, so
// that the exit code tells it too.
dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> fail_loudly_into_error_mode(
    std::string failure, dvk_common::Cause cause, dvk_runtime::Executor executor) {
    std::cerr << "error: " << cause.text() << std::endl;
    std::optional<dvk_logger::LoggerGuard> no_logging;
    DVK_CO_TRY(co_await fail_into_error_mode(cause.text(), no_logging, std::move(executor)));
    co_return run_failure(std::move(failure), std::move(cause));
}

dvk_common::Result<Settings, SettingsError> load_settings_of(const ClArgs& args) {
    return configuration_sources(args).and_then(
        [](const ConfigLayers& layers) { return load_settings(layers); });
}

}  // namespace

std::string error_report(const dvk_common::Cause& error) {
    std::string text = error.text();
    std::string previous = text;
    for (const dvk_common::Cause* next = &error.cause(); next->has_value(); next = &next->cause()) {
        std::string part = next->text();
        if (previous.find(part) == std::string::npos) {
            text += ": " + part;
        }
        previous = std::move(part);
    }
    return text;
}

std::string started_within_message(std::chrono::steady_clock::duration duration) {
    const float seconds = std::chrono::duration<float>(duration).count();
    return fmt::format("Started within {:.3f} sec", seconds);
}

ShutdownSignal stop_signals_or_exit(const dvk_runtime::Executor& executor,
                                    std::optional<dvk_logger::LoggerGuard>& logging) {
    auto signal = ShutdownSignal::register_on(executor);
    if (!signal) {
        const std::string cause = signal.error().message();
        std::cerr << "registering Ctrl+C works: " << cause << std::endl;
        DVK_ERROR(kStartupTarget, "registering Ctrl+C works", {"error", cause});
        // The exit drops the lines the outputs still hold, this reason among
        // them, unless they are written out first.
        if (logging) {
            (void)dvk_logger::release_within(*logging, kLoggingReleaseBound);
        }
        std::_Exit(101);
    }
    return std::move(*signal);
}

dvk_runtime::Task<void> shutdown_application(ApplicationHandles handles) {
    DVK_INFO(kStartupTarget, "Shutting down mevra-opcua-server v2.0.0");
    co_await stop_services(handles);
    DVK_INFO(kStartupTarget, "Cancelled all jobs");
}

dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> run_error_mode(
    std::string text, std::optional<dvk_logger::LoggerGuard>& logging,
    dvk_runtime::Executor executor) {
    const Settings settings = Settings::default_value();
    dvk_logger::log_start_up(settings, kBinaryName, kProgramVersion);
    // Registered before the server is up, so that a stop request that comes
    // as soon as `Errors` can be read is never lost.
    auto signal = stop_signals_or_exit(executor, logging);

    std::optional<ServerStatusHandle> server_status;
    {
        auto status = co_await create_status_server(settings, executor);
        if (!status) {
            DVK_ERROR(kStartupTarget, "", {"error", text});
            co_return run_failure("error mode could not start its status server", status.error());
        }
        auto shown = co_await status->server_status.ask(SetErrors{{}, {text}});
        if (!shown) {
            DVK_ERROR(kStartupTarget, "", {"error", text});
            co_return run_failure("error mode could not show the error",
                                  dvk_common::Cause(std::move(shown).error()));
        }
        // The server and its diagnostics stay up with ServerStatus, which
        // holds the shared server; the pool's handle goes with this scope.
        server_status = std::move(status->server_status);
    }

    co_await signal.wait();
    co_return dvk_common::Result<void, dvk_common::Cause>{};
}

dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> async_main(
    ClArgs args, dvk_runtime::Executor executor) {
    auto logging = init_logging(args);
    if (!logging) {
        // No logger exists: standard error is the only report besides `Errors`.
        co_return co_await fail_loudly_into_error_mode(
            "the logging could not start", dvk_common::Cause(std::move(logging).error()), executor);
    }
    // Released when this task ends, before the runtime shuts down.
    std::optional<dvk_logger::LoggerGuard> guard = std::move(*logging);

    if (args.command == ClCommand::PrintConfigFileExample) {
        // A one-shot command, not a service: a print that fails ends the run
        // at once. Error mode would open a port and wait for a stop that
        // whoever asked for the example never sends.
        auto printed = print_config_file_example(std::cout);
        if (!printed) {
            co_return run_failure("the example configuration could not be printed",
                                  std::move(printed).error());
        }
        co_return dvk_common::Result<void, dvk_common::Cause>{};
    }

    auto settings = load_settings_of(args);
    if (!settings) {
        co_return co_await fail_into_error_mode(to_string(settings.error()), guard, executor);
    }

    // The monotonic clock: a clock set back during the start changes nothing.
    const auto start = std::chrono::steady_clock::now();
    auto started = co_await start_application(std::move(*settings), executor);
    if (!started) {
        co_return co_await fail_into_error_mode(started.error().text(), guard, executor);
    }
    DVK_DEBUG(kStartupTarget, started_within_message(std::chrono::steady_clock::now() - start));

    // Registered before the line that tells a stop request is now taken.
    auto signal = stop_signals_or_exit(executor, guard);
    DVK_INFO(kStartupTarget, "Waiting for ctrl + c for shutdown...");
    co_await signal.wait();
    DVK_INFO(kStartupTarget, "received Ctrl+C");
    co_await shutdown_application(std::move(*started));
    co_return dvk_common::Result<void, dvk_common::Cause>{};
}

}  // namespace mevra_opcua_server
