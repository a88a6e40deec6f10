#pragma once

// Node identifiers and display names made from field names and prefixes.
// Words are split over extended grapheme clusters: at "_", "-" and " "
// (which are dropped), and between lower case and upper case, letters and
// digits, and before the last capital of an acronym that a lower-case letter
// follows ("HTTPServer": HTTP, Server). Each word is capitalised with the
// full Unicode case mappings (first character upper case, the rest lower case).

#include <string>
#include <string_view>

namespace vantic_sink_opcua {

// Every "%" becomes "Percent", every character other than an ASCII letter or
// digit a word break; the words joined in Pascal form: "Free Space (%)" gives
// "FreeSpacePercent", "CPU1Load" gives "Cpu1Load".
[[nodiscard]] std::string to_node_identifier(std::string_view name);

// The words joined without separator ("disk_free" gives "DiskFree").
[[nodiscard]] std::string to_pascal_case(std::string_view text);

// The words joined with one blank each; empty words (separators at the ends
// or in a row) leave their blanks ("a__b" gives "A  B", "disk_" gives "Disk ").
[[nodiscard]] std::string to_title_case(std::string_view text);

// `text` without the white space at its ends: every character of Unicode's
// White_Space property (tabs, line ends, the no-break and ideographic spaces
// among them), not only ASCII's. Other bytes are kept as they are.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace vantic_sink_opcua
