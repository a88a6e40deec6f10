#pragma once

#include <optional>
#include <string_view>

#include "opcua_binding/errors.hpp"

namespace opcua_binding::detail {

// Nothing when `bytes` are valid UTF-8, else where and how they are not.
[[nodiscard]] std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace opcua_binding::detail
