#pragma once

// The service manager on Linux: systemd, for a unit of Type=notify. The state
// reports become notification datagrams (READY=1, STOPPING=1 with
// EXTEND_TIMEOUT_USEC, STATUS=), and SIGTERM and SIGINT become the stop
// control.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/service_control.hpp"

namespace dvk_service_wrapper {

// The notification datagram of a status report.
std::string notify_message(const ServiceStatus& status);

class SystemdController final : public ServiceController {
  public:
    // `notify_socket`: the socket systemd reads, as NOTIFY_SOCKET gives it (a
    // path, or '@' and the name of an abstract socket). Blocks SIGTERM and
    // SIGINT in the calling thread: created before any other thread starts,
    // every thread of the process inherits the mask, so that the signals wait
    // for the dispatcher instead of ending the process. They stay blocked:
    // once the dispatcher has returned the process ends, and a late SIGTERM
    // must not end it with the signal's status in place of the service's.
    explicit SystemdController(std::string notify_socket);

    // Takes the stop signals from a signalfd on the calling thread.
    dvk_common::Result<void, ServiceControlError> run_dispatcher(std::string_view service_name,
                                                                 ServiceMain service_main) override;
    dvk_common::Result<void, ServiceControlError> register_control_handler(
        std::string_view service_name, ControlHandler handler) override;
    dvk_common::Result<void, ServiceControlError> set_service_status(
        const ServiceStatus& status) override;

  private:
    // Delivers a stop control once the handler is there; until then it waits.
    void deliver_pending_stop();
    void wake_dispatcher() noexcept;

    std::string notify_socket_;
    platform::UniqueFd socket_;
    platform::UniqueFd wake_;  // eventfd: a handler registered, or the service ended

    std::mutex mutex_;
    ControlHandler handler_;
    bool stop_pending_ = false;
    bool service_ended_ = false;
};

// The systemd adapter when NOTIFY_SOCKET names systemd's socket, else none.
// NOTIFY_SOCKET is removed from the environment, so that the wrapped command
// does not take the service's notifications for its own. Call it before any
// other thread runs.
std::unique_ptr<ServiceController> service_controller_from_environment();

}  // namespace dvk_service_wrapper
