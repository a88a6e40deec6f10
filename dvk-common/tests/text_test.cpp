#include "dvk/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext\r\tend", "\"line\\nnext\\r\\tend\""},
        {std::string_view("nul\0", 4), "\"nul\\0\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"it's", "\"it's\""},
        {"Grüße", "\"Grüße\""},
        {"", "\"\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(dvk::debug_quoted(text), quoted) << text;
    }
}

}  // namespace
