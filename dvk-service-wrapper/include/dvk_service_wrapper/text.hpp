#pragma once

// Text helpers of the wrapper's line protocols.

#include <string>
#include <string_view>

namespace dvk_service_wrapper {

// `text` without leading and trailing Unicode White_Space (CR, LF, TAB,
// SPACE, NEL, NBSP and the other spaces of the property).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// `bytes` as UTF-8, every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

}  // namespace dvk_service_wrapper
