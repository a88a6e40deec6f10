#pragma once

// A service manager in memory: runs the service's main function on a thread,
// records every status report, delivers the controls a test sends on the
// dispatcher's thread, and fails the calls a test chooses.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dvk_service_wrapper/service_control.hpp"

namespace dvk_service_wrapper::testing {

class FakeServiceController final : public ServiceController {
  public:
    dvk_common::Result<void, ServiceControlError> run_dispatcher(std::string_view service_name,
                                                                 ServiceMain service_main) override;
    dvk_common::Result<void, ServiceControlError> register_control_handler(
        std::string_view service_name, ControlHandler handler) override;
    dvk_common::Result<void, ServiceControlError> set_service_status(
        const ServiceStatus& status) override;

    // What the next calls give.
    void fail_connection(platform::OsError error);
    void fail_registration(platform::OsError error);
    void fail_report(ServiceState state, platform::OsError error);

    // Sends a control once the handler is registered and gives its answer;
    // nothing when no handler was registered within `timeout`.
    std::optional<std::uint32_t> control(
        std::uint32_t code, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until a report of `state` was made.
    bool wait_for_state(ServiceState state,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    [[nodiscard]] std::vector<ServiceStatus> statuses() const;
    [[nodiscard]] std::vector<ServiceState> states() const;
    [[nodiscard]] std::string registered_name() const;

  private:
    struct Control {
        std::uint32_t code;
        std::optional<std::uint32_t> answer;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<platform::OsError> connection_failure_;
    std::optional<platform::OsError> registration_failure_;
    std::optional<std::pair<ServiceState, platform::OsError>> report_failure_;
    ControlHandler handler_;
    std::string registered_name_;
    std::deque<Control*> controls_;
    Control* in_progress_ = nullptr;
    std::vector<ServiceStatus> statuses_;
    bool service_ended_ = false;
};

}  // namespace dvk_service_wrapper::testing
