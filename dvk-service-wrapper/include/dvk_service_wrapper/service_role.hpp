#pragma once

// The service role of the program: the service host over the service manager
// this process was started by, with the CLI wrapper as the service's body.

#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/main.hpp"
#include "dvk_service_wrapper/platform/platform.hpp"
#include "dvk_service_wrapper/service_control.hpp"
#include "dvk_service_wrapper/service_wrapper.hpp"
#include "dvk_service_wrapper/stop_channel.hpp"

namespace dvk_service_wrapper {

// The body of the service: starts the CLI wrapper for the `service`
// arguments (its proxy logging under `log_dir`/proxy) and supervises it.
RunCliResult run_cli(platform::Platform& platform, ServiceController& controller,
                     StopReceiver& stop, const WrapperArgs& args);

// Runs the service until it has stopped. Fails when no service manager
// started this process (Win32 1063), when the dispatcher cannot start, and
// when the service stopped with any exit code but Win32 0, so that the
// process's exit status shows the failure to the service manager.
dvk_common::Result<void, dvk_common::Cause> run_service_role(const WrapperArgs& args);

}  // namespace dvk_service_wrapper
