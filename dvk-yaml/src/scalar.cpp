/*
 * Decides which type a scalar's text has and computes its value, without any shared state.
 * Integers go through parse_integer, which tries the unsigned notation and then the negative one,
 * both ending in parse_digits with its overflow check. The resolve functions call these same
 * parsers, so a text resolved to Int, Bool or Float is one that the matching parser can read;
 * callers dereference parse results on that basis.
 */
#include "scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace dvk_yaml::detail {
namespace {

using u128 = unsigned __int128;

constexpr u128 kI128Limit = u128{1} << 127U;  // magnitude of the smallest i128

bool starts_with_sign(std::string_view text) {
    return !text.empty() && (text.front() == '+' || text.front() == '-');
}

// Anything that is no letter or digit gets a value above every radix, so the caller's single
// comparison rejects it together with digits too large for the radix.
int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return std::numeric_limits<int>::max();
}

// Non-empty digits of the radix without sign; nullopt also on 128-bit overflow.
std::optional<u128> parse_digits(std::string_view digits, unsigned radix) {
    if (digits.empty()) {
        return std::nullopt;
    }
    u128 value = 0;
    const u128 max = std::numeric_limits<u128>::max();
    for (char c : digits) {
        const int d = digit_value(c);
        if (d >= static_cast<int>(radix)) {
            return std::nullopt;
        }
        // Tested before multiplying, since the product could wrap. With a maximum of 255 and radix
        // 10, value 25 and digit 6 give (255 - 6) / 10 = 24, so 256 is refused; digit 5 gives 25
        // and 255 passes.
        if (value > (max - static_cast<unsigned>(d)) / radix) {
            return std::nullopt;
        }
        value = value * radix + static_cast<unsigned>(d);
    }
    return value;
}

struct RadixPrefix {
    std::string_view prefix;
    unsigned radix;
};
// Lower case only: 0X10 matches no prefix and fails as a decimal at the X.
constexpr std::array<RadixPrefix, 3> kRadixPrefixes{{{"0x", 16}, {"0o", 8}, {"0b", 2}}};

std::optional<u128> parse_negative_magnitude(std::string_view text) {
    if (!text.starts_with('-')) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(1);
    for (const auto& [prefix, radix] : kRadixPrefixes) {
        if (rest.starts_with(prefix)) {
            if (auto magnitude = parse_digits(rest.substr(prefix.size()), radix)) {
                return magnitude;
            }
        }
    }
    // Keeps -007 a text. The radix forms were tried before, so -0x10 has already given 16.
    if (digits_but_not_number(text)) {
        return std::nullopt;
    }
    return parse_digits(rest, 10);
}

}  // namespace

bool is_null_word(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_bool(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    return std::nullopt;
}

bool digits_but_not_number(std::string_view text) {
    if (starts_with_sign(text)) {
        text.remove_prefix(1);
    }
    // A lone 0 is a number, and the size test also guards front() against empty text. 0123 and 00
    // count as texts; 0x10 and 0.5 do not, because of their non-digits.
    if (text.size() <= 1 || text.front() != '0') {
        return false;
    }
    return text.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<u128> parse_unsigned(std::string_view text) {
    std::string_view unsigned_text = text;
    if (unsigned_text.starts_with('+')) {
        unsigned_text.remove_prefix(1);
    }
    for (const auto& [prefix, radix] : kRadixPrefixes) {
        if (unsigned_text.starts_with(prefix)) {
            const std::string_view rest = unsigned_text.substr(prefix.size());
            if (starts_with_sign(rest)) {
                return std::nullopt;
            }
            if (auto value = parse_digits(rest, radix)) {
                return value;
            }
        }
    }
    // With one plus removed, a sign still in front means -5, left to the negative parser, or +-5,
    // which is no number.
    if (starts_with_sign(unsigned_text) || digits_but_not_number(text)) {
        return std::nullopt;
    }
    return parse_digits(unsigned_text, 10);
}

std::optional<Integer> parse_integer(std::string_view text) {
    if (auto value = parse_unsigned(text)) {
        return Integer{false, *value};
    }
    // -0 comes out as negative with magnitude zero. A magnitude above 2^127 is refused, so that
    // negating it fits a signed 128-bit integer.
    if (auto magnitude = parse_negative_magnitude(text); magnitude && *magnitude <= kI128Limit) {
        return Integer{true, *magnitude};
    }
    return std::nullopt;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view unsigned_text = text;
    if (text.starts_with('+')) {
        unsigned_text.remove_prefix(1);
        // from_chars takes no leading plus, so it is cut off here; without this test +-1 would
        // then be read as -1.
        if (starts_with_sign(unsigned_text)) {
            return std::nullopt;
        }
    }
    if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
        return -std::numeric_limits<double>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double value = 0;
    const char* end = unsigned_text.data() + unsigned_text.size();
    const auto [ptr, ec] = std::from_chars(unsigned_text.data(), end, value);
    // The whole text has to be used up, so 1.5x fails. from_chars itself accepts words such as inf
    // and nan; the finite test leaves those to the dotted spellings above.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

ScalarType resolve_plain(std::string_view text) {
    if (text.empty() || is_null_word(text)) {
        return ScalarType::Null;
    }
    if (parse_bool(text)) {
        return ScalarType::Bool;
    }
    // Integers go before floats because parse_float accepts 12 as well. One too large for 128 bits
    // falls through and becomes a Float.
    if (parse_integer(text)) {
        return ScalarType::Int;
    }
    // Without the first test 0123 would become the float 123.
    if (!digits_but_not_number(text) && parse_float(text)) {
        return ScalarType::Float;
    }
    return ScalarType::String;
}

ScalarType resolve(std::string_view text, ScalarStyle style, std::string_view tag) {
    // These tags override the style, so a quoted '5' with the integer tag is an Int. A text that
    // does not suit its tag becomes a String, not an error.
    if (tag == kNullTag) {
        return is_null_word(text) ? ScalarType::Null : ScalarType::String;
    }
    if (tag == kBoolTag) {
        return parse_bool(text) ? ScalarType::Bool : ScalarType::String;
    }
    if (tag == kIntTag) {
        return parse_integer(text) ? ScalarType::Int : ScalarType::String;
    }
    if (tag == kFloatTag) {
        return parse_float(text) ? ScalarType::Float : ScalarType::String;
    }
    // A tag starting with '!' leaves a plain text to normal resolution, so `!const 5` is an Int; a
    // tag that is neither handled above nor local makes it a String.
    const bool untyped_tag = tag.empty() || tag.starts_with('!');
    return untyped_tag && style == ScalarStyle::Plain ? resolve_plain(text) : ScalarType::String;
}

std::string decimal(u128 magnitude) {
    std::string digits;
    // Digits come lowest first and are put in front. The loop runs at least once, so zero gives
    // "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    return digits;
}

}  // namespace dvk_yaml::detail
