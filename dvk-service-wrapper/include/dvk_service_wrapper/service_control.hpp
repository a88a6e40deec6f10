#pragma once

// What the service host needs of a service manager: the Windows service
// control manager's model (states, controls, exit codes with their Win32
// numbers), served on Linux by the systemd adapter and in tests by a fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"

namespace dvk_service_wrapper {

// The log target of the service host and its service managers.
inline constexpr std::string_view service_wrapper_target = "dvk_service_wrapper::service_wrapper";

// The Win32 codes that others see in the service's status.
inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t error_call_not_implemented = 120;
inline constexpr std::uint32_t error_service_request_timeout = 1053;
inline constexpr std::uint32_t error_failed_service_controller_connect = 1063;
inline constexpr std::uint32_t error_service_specific_error = 1066;
// The exit status of a process ended by Ctrl+C.
inline constexpr std::uint32_t status_control_c_exit = 0xC000013A;

enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};
std::string to_string(ServiceState state);

// Control codes as the service manager sends them.
inline constexpr std::uint32_t control_stop = 1;
inline constexpr std::uint32_t control_pause = 2;
inline constexpr std::uint32_t control_continue = 3;
inline constexpr std::uint32_t control_interrogate = 4;
inline constexpr std::uint32_t control_shutdown = 5;

// Bits of the controls a status accepts.
inline constexpr std::uint32_t accept_stop = 0x1;
inline constexpr std::uint32_t accept_shutdown = 0x4;

class ServiceExitCode {
  public:
    enum class Kind : std::uint8_t { Win32, ServiceSpecific };

    [[nodiscard]] static constexpr ServiceExitCode win32(std::uint32_t code) {
        return {Kind::Win32, code};
    }
    [[nodiscard]] static constexpr ServiceExitCode service_specific(std::uint32_t code) {
        return {Kind::ServiceSpecific, code};
    }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    [[nodiscard]] constexpr std::uint32_t code() const noexcept { return code_; }
    // The two numbers a status report carries.
    [[nodiscard]] constexpr std::uint32_t win32_exit_code() const noexcept {
        return kind_ == Kind::Win32 ? code_ : error_service_specific_error;
    }
    [[nodiscard]] constexpr std::uint32_t service_specific_exit_code() const noexcept {
        return kind_ == Kind::Win32 ? 0 : code_;
    }
    // Whether the service ended cleanly.
    [[nodiscard]] constexpr bool is_success() const noexcept {
        return kind_ == Kind::Win32 && code_ == no_error;
    }

    friend constexpr bool operator==(const ServiceExitCode&, const ServiceExitCode&) = default;

  private:
    constexpr ServiceExitCode(Kind kind, std::uint32_t code) : kind_(kind), code_(code) {}
    Kind kind_;
    std::uint32_t code_;
};
// "Win32(0)", "ServiceSpecific(3)".
std::string to_debug_string(const ServiceExitCode& code);
std::ostream& operator<<(std::ostream& out, const ServiceExitCode& code);

// One status report. The service type is always an own-process service and
// the checkpoint always 0, so neither is a field.
struct ServiceStatus {
    ServiceState current_state = ServiceState::StartPending;
    std::uint32_t controls_accepted = 0;
    ServiceExitCode exit_code = ServiceExitCode::win32(no_error);
    std::uint32_t wait_hint_ms = 0;

    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The three reports the host makes.
ServiceStatus running_status();
// The wait hint is `shutdown_timeout` in milliseconds, saturated at the
// largest value a report can carry (about 49.7 days).
ServiceStatus stop_pending_status(std::chrono::seconds shutdown_timeout);
ServiceStatus stopped_status(ServiceExitCode exit_code);

// The error of a call to the service manager.
class ServiceControlError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t { Winapi, NulByte, kind_count };

    // "IO error in winapi call", caused by the system's error.
    [[nodiscard]] static ServiceControlError winapi(platform::OsError error);
    // "{} contains a nul byte", for the value named `what`.
    [[nodiscard]] static ServiceControlError nul_byte(std::string what);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    ServiceControlError(Kind kind, dvk_common::Carried carried);
    Kind kind_;
};

// Called with a control code; gives the Win32 code of the answer.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;
// The service's entry; gets the start arguments, the service name first.
using ServiceMain = std::function<void(std::vector<std::string> arguments)>;

// A service manager that runs one service in this process.
class ServiceController {
  public:
    ServiceController() = default;
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;
    ServiceController(ServiceController&&) = delete;
    ServiceController& operator=(ServiceController&&) = delete;
    virtual ~ServiceController() = default;

    // Connects the calling thread to the service manager and runs
    // `service_main` on a thread of its own; control requests reach the
    // registered handler on the calling thread. Returns once `service_main`
    // has returned, or at once when the connection fails.
    virtual dvk_common::Result<void, ServiceControlError> run_dispatcher(
        std::string_view service_name, ServiceMain service_main) = 0;

    // Called from `service_main`: the handler gets every later control request
    // until the dispatcher returns.
    virtual dvk_common::Result<void, ServiceControlError> register_control_handler(
        std::string_view service_name, ControlHandler handler) = 0;

    virtual dvk_common::Result<void, ServiceControlError> set_service_status(
        const ServiceStatus& status) = 0;
};

}  // namespace dvk_service_wrapper
