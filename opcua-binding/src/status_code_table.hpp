#pragma once

#include <span>

#include "opcua_binding/status_code.hpp"

namespace opcua_binding::detail {

using StatusCodeEntry = StatusCodeInfo;

// The table generated from the library's StatusCode.csv, in ascending order of value.
[[nodiscard]] std::span<const StatusCodeEntry> status_code_entries() noexcept;

}  // namespace opcua_binding::detail
