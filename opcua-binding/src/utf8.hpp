#pragma once

#include <optional>
#include <string_view>

#include "opcua_binding/errors.hpp"

namespace opcua_binding::detail {

// Nothing when `bytes` are valid UTF-8, else where and how they are not.
[[nodiscard]] std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// Whether the UTF-8 text, in Unicode lower case, begins with the lower-case
// ASCII word.
[[nodiscard]] bool lower_case_starts_with(std::string_view text, std::string_view word) noexcept;

}  // namespace opcua_binding::detail
