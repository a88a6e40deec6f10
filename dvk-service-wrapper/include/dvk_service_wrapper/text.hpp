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

// Foreign bytes as a part of one log line: UTF-8 as to_utf8_lossy makes it,
// with carriage return, line feed and NUL written as \r, \n and \0, as the
// log writes them inside quoted fields, so that no line can pass for another
// in a terminal. Tabs and every other character stay as they are.
[[nodiscard]] std::string to_log_text(std::string_view bytes);
// Appends to_log_text(bytes) to `out`; plain text is appended as it is.
void append_log_text(std::string& out, std::string_view bytes);

}  // namespace dvk_service_wrapper
