/*
 * Builds the statuses, exit code texts and errors that are exchanged with the service controller.
 * The status builders tie each state to the controls it accepts: a running service takes stop and
 * shutdown, a stopping or stopped one takes none. Errors are made through the named factories,
 * whose kind selects the message row.
 */
#include "dvk_service_wrapper/service_control.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace dvk_service_wrapper {
namespace {

using dvk_common::CauseRule;

// The constructor looks the row up by kind, so a new kind needs a row here. The carried text fills
// the braces: "service name contains a nul byte".
constexpr dvk_common::ErrorRows<ServiceControlError::Kind> service_control_error_rows({
    {"Winapi", "IO error in winapi call", CauseRule::Carried},
    {"NulByte", "{} contains a nul byte", CauseRule::None},
});

}  // namespace

std::string to_string(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped:
            return "stopped";
        case ServiceState::StartPending:
            return "start pending";
        case ServiceState::StopPending:
            return "stop pending";
        case ServiceState::Running:
            return "running";
    }
    return "unknown";
}

std::string to_debug_string(const ServiceExitCode& code) {
    return dvk_common::debug_tuple(
        code.kind() == ServiceExitCode::Kind::Win32 ? "Win32" : "ServiceSpecific",
        std::to_string(code.code()));
}

std::ostream& operator<<(std::ostream& out, const ServiceExitCode& code) {
    return out << to_debug_string(code);
}

ServiceStatus running_status() {
    return {ServiceState::Running, accept_stop | accept_shutdown, ServiceExitCode::win32(no_error),
            0};
}

// The hint is in milliseconds, so 30 seconds give 30000; a negative timeout counts as 0.
ServiceStatus stop_pending_status(std::chrono::seconds shutdown_timeout) {
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    const auto seconds =
        static_cast<std::uint64_t>(std::max<std::int64_t>(shutdown_timeout.count(), 0));
    // Compared before multiplying, so the product fits 32 bits: 4294967 seconds give 4294967000,
    // and from 4294968 on the hint stays at the maximum.
    const auto hint = seconds > most / 1000 ? most : static_cast<std::uint32_t>(seconds * 1000);
    return {ServiceState::StopPending, 0, ServiceExitCode::win32(no_error), hint};
}

ServiceStatus stopped_status(ServiceExitCode exit_code) {
    return {ServiceState::Stopped, 0, exit_code, 0};
}

ServiceControlError::ServiceControlError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(service_control_error_rows[kind], std::move(carried)), kind_(kind) {}

ServiceControlError ServiceControlError::winapi(platform::OsError error) {
    return {Kind::Winapi, dvk_common::carried_error(std::move(error))};
}

ServiceControlError ServiceControlError::nul_byte(std::string what) {
    return {Kind::NulByte, dvk_common::carried_text(std::move(what))};
}

}  // namespace dvk_service_wrapper
