/*
 * Checks the byte size parser and formatter with tables of texts and expected results: accepted
 * input, refused input with its exact message, and formatted sizes that must parse back to the
 * same number. Each row is traced by its text, so a failure shows which one it was.
 */
#include "dvk_logger/byte_size.hpp"

#include <gtest/gtest.h>

namespace dvk_logger {
namespace {

struct SizeCase {
    std::string_view text;
    BitLetter letter;
    std::uint64_t bytes;
};

TEST(ByteSizeTest, ReadsNumbersAndUnits) {
    // In the case-sensitive rows a small b means bits: "80 Mb" is 80000000 / 8 = 10000000 bytes.
    // With AnyCase, "10 mib" is still bytes, and bits have to be spelled out as in "1 Kbit", 1000
    // / 8 = 125. Fractions of a byte round up: "1.0001 KB" is 1000.1 and gives 1001, and "3 bits"
    // gives 1.
    const SizeCase cases[] = {
        {"10 MB", BitLetter::CaseSensitive, 10'000'000},
        {"10MiB", BitLetter::CaseSensitive, 10'485'760},
        {"0.5MB", BitLetter::CaseSensitive, 500'000},
        {"1 kiB", BitLetter::CaseSensitive, 1024},
        {"80 Mb", BitLetter::CaseSensitive, 10'000'000},
        {"10 mb", BitLetter::CaseSensitive, 1'250'000},
        {"1.0001 KB", BitLetter::CaseSensitive, 1001},
        {"1.5 KiB", BitLetter::CaseSensitive, 1536},
        {"7", BitLetter::CaseSensitive, 7},
        {"10K", BitLetter::CaseSensitive, 10'000},
        {"10Ki", BitLetter::CaseSensitive, 10'240},
        {"1000", BitLetter::AnyCase, 1000},
        {"10M", BitLetter::AnyCase, 10'000'000},
        {"10 mib", BitLetter::AnyCase, 10'485'760},
        {"1.5", BitLetter::AnyCase, 2},
        {"1 Kbit", BitLetter::AnyCase, 125},
        {"1bit", BitLetter::AnyCase, 1},
        {"3 bits", BitLetter::AnyCase, 1},
        {" 2 MiB ", BitLetter::AnyCase, 2'097'152},
        {"18446744073709551615", BitLetter::AnyCase, 18'446'744'073'709'551'615U},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_byte_size(row.text, row.letter), row.bytes);
    }
}

TEST(ByteSizeTest, RefusesWithFixedTexts) {
    // The last two rows sit just past the 64-bit limit: 16 EiB is 16 * 2^60 = 2^64, one more than
    // the largest value. Their message repeats the number as written, not the byte count.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "no value can be found"},
        {"   ", "no value can be found"},
        {"5.", "the character '.' is not a number"},
        {"5.x", "the character 'x' is not a number"},
        {"-5", "the character '-' is not a number"},
        {".5", "the character '.' is not a number"},
        {"k1", "the character 'k' is not a number"},
        {"1 K B", "the character ' ' is incorrect ('B' or no character is expected)"},
        {"1KiBs", "the character 's' is incorrect ('i' or no character is expected)"},
        {"1 X",
         "the character 'X' is incorrect ('B', 'K', 'M', 'G', 'T', 'P' or 'E' or no "
         "character is expected)"},
        {"1Bix", "the character 'x' is incorrect ('t' is expected)"},
        {"1Bitx", "the character 'x' is incorrect ('s' or no character is expected)"},
        {"1Bitsx", "the character 'x' is incorrect (no character is expected)"},
        {"1Bi", "the character 'i' is incorrect (no character is expected)"},
        {"0.00000000000000000000000000001", "value number is too long"},
        {"99999999999999999999999999999999", "value number is too long"},
        {"18446744073709551616", "the value 18446744073709551616 exceeds the valid range"},
        {"16 EiB", "the value 16 exceeds the valid range"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const auto result = parse_byte_size(text, BitLetter::AnyCase);
        // Must stop the test here, since error() may only be asked of a failed result.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), message);
    }
}

TEST(ByteSizeTest, WritesTheLargestExactUnitAndReadsBack) {
    // The expected unit is the largest that gives at least 1 and is exact within three decimals.
    // 1234567 stays in KB because 1.234567 MB needs six, 1536 is "1.5 KiB" as KiB is larger than
    // KB, and 500000 is not written as 0.5 MB.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {10'000'000, "10 MB"},   {10'485'760, "10 MiB"},
        {1'024'000, "1.024 MB"}, {1500, "1.5 KB"},
        {1536, "1.5 KiB"},       {1'234'567, "1234.567 KB"},
        {999, "999 B"},          {0, "0 B"},
        {500'000, "500 KB"},     {18'446'744'073'709'551'615U, "18446744073709551.615 KB"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_byte_size(bytes), text);
        EXPECT_EQ(parse_byte_size(format_byte_size(bytes), BitLetter::CaseSensitive), bytes);
    }
}

}  // namespace
}  // namespace dvk_logger
