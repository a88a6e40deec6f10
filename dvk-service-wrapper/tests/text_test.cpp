/*
 * Checks three text helpers with tables of input bytes and expected bytes: one trims white space,
 * one replaces ill-formed UTF-8, and one makes a text fit on one log line.
 */
#include "dvk_service_wrapper/text.hpp"

#include <gtest/gtest.h>

namespace dvk_service_wrapper {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    // Trimming does not repair its input: the invalid byte \xFF is kept, and white space inside
    // the text stays.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"  a b \r\n", "a b"},
        {"\t\v\fx\x1F", "x\x1F"},                        // a control character is no white space
        {"\xC2\x85\xC2\xA0x\xE2\x80\xA8", "x"},          // NEL, NBSP, LINE SEPARATOR
        {"\xE3\x80\x80x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // ideographic space; zero width is none
        {" \xFF ", "\xFF"},
        {" \r\n\t", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(trim_white_space(text), trimmed);
    }
}

TEST(Text, LossyConversionReplacesEachIllFormedSequence) {
    const std::string r(kReplacement);
    // A hex escape takes all hex digits that follow, so "\xFFb" would be one escape; hence the
    // split literal. A sequence cut short, as E2 82, gets one replacement, but each byte of C0 AF
    // and ED A0 80 gets its own, since C0 starts no valid sequence and A0 cannot follow ED.
    const std::pair<std::string_view, std::string> rows[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},          // an overlong form, byte by byte
        {"\xED\xA0\x80", r + r + r},  // a surrogate
        {"\xE2\x82\xACok", "\xE2\x82\xACok"},
        {"\xE2\x82"
         "ok",
         r + "ok"},                    // a sequence cut short is one defect
        {"end \xE2\x82", "end " + r},  // also at the end
    };
    for (const auto& [bytes, text] : rows) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(to_utf8_lossy(bytes), text);
    }
}

TEST(Text, LogTextIsOneLineOfUtf8WithItsOtherCharactersAsTheyAre) {
    const std::string r(kReplacement);
    // The length 8 is given because a view made from the bare literal would end at its zero byte.
    const std::pair<std::string_view, std::string> rows[] = {
        {"plain text", "plain text"},
        {"over\rwritten", "over\\rwritten"},
        {std::string_view("nul\0byte", 8), "nul\\0byte"},
        {"two\nlines", "two\\nlines"},
        {"tab\tand \x1B[1mbold\x1B[0m \\ kept", "tab\tand \x1B[1mbold\x1B[0m \\ kept"},
        {"bad \xFF\r", "bad " + r + "\\r"},
    };
    for (const auto& [bytes, text] : rows) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(to_log_text(bytes), text);
    }
}

}  // namespace
}  // namespace dvk_service_wrapper
