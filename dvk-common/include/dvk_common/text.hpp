#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dvk_common {

// A text in double quotes with the escapes of a debug text: \" \\ \n \r \t
// \0, and \u{..} in hexadecimal for every other control character. Other
// characters, non-ASCII UTF-8 included, are kept as they are.
std::string debug_quoted(std::string_view text);

// Appends debug_quoted(text) to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

// Where bytes stop being UTF-8: the length of the valid prefix, and the length
// of the bad sequence (none when a sequence is cut off at the end).
struct Utf8Defect {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};

// Nothing for valid UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF are not), else its first defect.
[[nodiscard]] std::optional<Utf8Defect> find_utf8_defect(std::string_view bytes) noexcept;

}  // namespace dvk_common
