/*
 * Runs tables of inputs and expected results through two text helpers, debug_quoted and
 * find_utf8_defect. The second test also prints its inputs through debug_quoted when a check
 * fails.
 */
#include "dvk_common/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    // Newline, carriage return, tab and NUL have short escapes; the other control characters here
    // become lower-case hex in braces. The NUL case gives its length, because a view built from
    // the literal alone would end before the zero byte.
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
        EXPECT_EQ(dvk_common::debug_quoted(text), quoted) << text;
    }
}

TEST(Utf8Defect, FindsTheFirstBadSequenceAndItsLength) {
    struct Case {
        std::string_view bytes;
        std::optional<dvk_common::Utf8Defect> defect;
    };
    // The first number counts the valid bytes before the defect, the second the bytes the defect
    // covers. The second is empty when the input ends inside a sequence that more bytes could
    // complete: E2 84 at the end gives none, but E2 84 followed by y gives 2.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"plain ASCII", std::nullopt},
        {"Grüße \xE2\x84\xAA \xF0\x9F\x98\x80", std::nullopt},
        {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         std::nullopt},                                      // around the surrogates, the last
        {"ab\x80", dvk_common::Utf8Defect{2, 1}},            // continuation byte first
        {"\xC0\xAF", dvk_common::Utf8Defect{0, 1}},          // overlong lead
        {"\xE0\x80\xAF", dvk_common::Utf8Defect{0, 1}},      // overlong three bytes
        {"\xED\xA0\x80", dvk_common::Utf8Defect{0, 1}},      // a surrogate
        {"\xF4\x90\x80\x80", dvk_common::Utf8Defect{0, 1}},  // above U+10FFFF
        {"\xF5\x80\x80\x80", dvk_common::Utf8Defect{0, 1}},
        {"x\xE2\x84", dvk_common::Utf8Defect{1, std::nullopt}},  // cut off at the end
        {"x\xE2\x84y", dvk_common::Utf8Defect{1, 2}},            // cut off inside
    };
    for (const Case& c : cases) {
        const auto defect = dvk_common::find_utf8_defect(c.bytes);
        EXPECT_EQ(defect.has_value(), c.defect.has_value()) << dvk_common::debug_quoted(c.bytes);
        // EXPECT_EQ does not stop the test, so both sides must be present before they are
        // dereferenced.
        if (defect && c.defect) {
            EXPECT_EQ(defect->valid_up_to, c.defect->valid_up_to)
                << dvk_common::debug_quoted(c.bytes);
            EXPECT_EQ(defect->error_len, c.defect->error_len) << dvk_common::debug_quoted(c.bytes);
        }
    }
}

}  // namespace
