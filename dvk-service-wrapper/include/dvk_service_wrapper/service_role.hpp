#pragma once

// The service role of the program: the service host over the service manager
// this process was started by, with the CLI wrapper as the service's body.

#include <memory>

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

// The service manager that started this process when the command line asks
// for the service role, else none. Call it first in `main`: the manager's
// stop signals must be blocked before any thread starts (see systemd.hpp).
std::unique_ptr<ServiceController> prepare_service_controller(int argc, const char* const* argv);

// Runs the service until it has stopped. Fails when no service manager
// started this process (Win32 1063), when the dispatcher cannot start, and
// when the service stopped with any exit code but Win32 0, so that the
// process's exit status shows the failure to the service manager.
dvk_common::Result<void, dvk_common::Cause> run_service_role(const WrapperArgs& args,
                                                             ServiceController* controller);

}  // namespace dvk_service_wrapper
