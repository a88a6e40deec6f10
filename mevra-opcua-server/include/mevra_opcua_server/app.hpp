#pragma once

// The program's frame on the runtime: logging, settings, the start, the wait
// for SIGINT or SIGTERM and the ordered shutdown; and error mode, which
// serves only the diagnostics with the error in `Errors` until it is stopped,
// so that an OPC UA client can see why the server is not working.

#include <chrono>
#include <optional>
#include <string>

#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_logger/logger.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_opcua_server/lib.hpp"
#include "mevra_opcua_server/settings/args.hpp"
#include "mevra_opcua_server/shutdown_signal.hpp"

namespace mevra_opcua_server {

// The error and its causes for standard error, joined by ": "; a cause whose
// text the text before it holds already is left out.
[[nodiscard]] std::string error_report(const dvk_common::Cause& error);

// "Started within 2.345 sec": seconds in single precision, three decimals.
[[nodiscard]] std::string started_within_message(std::chrono::steady_clock::duration duration);

// How long the logging outputs may take to write out what they hold when the
// program ends at once: an output stalled on its disk or collector must not
// hold the exit.
inline constexpr std::chrono::seconds kLoggingReleaseBound{3};

// SIGINT and SIGTERM, registered. A program that cannot take them could
// never be stopped in order, so it ends at once: "registering Ctrl+C works"
// and the cause on standard error and as an ERROR in the log, the logging
// released within kLoggingReleaseBound, exit code 101.
[[nodiscard]] ShutdownSignal stop_signals_or_exit(const dvk_runtime::Executor& executor,
                                                  std::optional<dvk_logger::LoggerGuard>& logging);

// Logs the first line, stops the job service and then the connection
// service, each waited for without a limit, and logs the last line.
dvk_runtime::Task<void> shutdown_application(ApplicationHandles handles);

// The default settings' status server with `Errors` = [text], until SIGINT or
// SIGTERM. Fails, after an ERROR event, when its status server cannot start
// or take the text. Ends the process as stop_signals_or_exit does, with
// `logging`, when the signals cannot be registered.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> run_error_mode(
    std::string text, std::optional<dvk_logger::LoggerGuard>& logging,
    dvk_runtime::Executor executor);

// Everything after the command line. Fails when the run has to end as a
// failure: the logging could not start (after error mode), the example
// could not be printed (at once, without error mode), or error mode could
// not start. Ends the process as stop_signals_or_exit does when the signals
// cannot be registered.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> async_main(
    ClArgs args, dvk_runtime::Executor executor);

}  // namespace mevra_opcua_server
