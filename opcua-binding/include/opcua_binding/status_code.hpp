#pragma once

// OPC UA status codes: the enumeration (generated from the library's table of
// codes), their names and descriptions, and the turning of the library's raw
// results into successes or errors.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "opcua_binding/status_code_enum.hpp"

namespace opcua_binding {

// One row of the table of known codes.
struct StatusCodeInfo {
    StatusCode code;
    std::string_view name;         // the member's name, e.g. "Badnodeidunknown"
    std::string_view description;  // the standard description
};

// Every known code, in ascending order of value.
[[nodiscard]] std::span<const StatusCodeInfo> all_status_codes() noexcept;

// The member whose value is `raw`; every other value gives `Bad`.
[[nodiscard]] StatusCode status_code_from_raw(std::uint32_t raw) noexcept;

[[nodiscard]] std::string_view status_code_name(StatusCode code) noexcept;
[[nodiscard]] std::string_view status_code_description(StatusCode code) noexcept;

// Display text: the description (so a code can serve as the cause of an error).
[[nodiscard]] std::string to_string(StatusCode code);
// Diagnostic form: the member's name.
[[nodiscard]] std::string to_debug_string(StatusCode code);
std::ostream& operator<<(std::ostream& out, StatusCode code);

// `Good` and the other good codes succeed (the others with a DEBUG event);
// uncertain codes fail with a WARN event, bad codes fail silently.
[[nodiscard]] dvk_common::Result<void, StatusCode> status_into_result(StatusCode code);

// `status_into_result(status_code_from_raw(raw))`: the check of every status the
// library returns.
[[nodiscard]] dvk_common::Result<void, StatusCode> check_status(std::uint32_t raw);

}  // namespace opcua_binding
