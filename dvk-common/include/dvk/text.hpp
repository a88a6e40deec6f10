#pragma once

#include <string>
#include <string_view>

namespace dvk {

// A text in double quotes with the escapes of a debug text: \" \\ \n \r \t
// \0, and \u{..} in hexadecimal for every other control character. Other
// characters, non-ASCII UTF-8 included, are kept as they are.
std::string debug_quoted(std::string_view text);

// Appends debug_quoted(text) to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace dvk
