#pragma once

// How scalar texts resolve: the one place that knows which texts are nulls,
// booleans and numbers, shared by the tree (resolved types), the readers
// (values and descriptions) and the writer (which texts need quotes).

#include <optional>
#include <string>
#include <string_view>

#include "dvk_yaml/node.hpp"

namespace dvk_yaml::detail {

// An integer of up to 128 bits: magnitude and sign, as the text wrote it.
struct Integer {
    bool negative = false;
    unsigned __int128 magnitude = 0;
};

[[nodiscard]] bool is_null_word(std::string_view text);
[[nodiscard]] std::optional<bool> parse_bool(std::string_view text);

// Digits with a leading zero (0123, -007): a text, not a number.
[[nodiscard]] bool digits_but_not_number(std::string_view text);

// Non-negative notation: decimal, 0x, 0o, 0b, each with an optional '+'.
[[nodiscard]] std::optional<unsigned __int128> parse_unsigned(std::string_view text);
// Unsigned or negative notation; negative magnitudes up to 2^127.
[[nodiscard]] std::optional<Integer> parse_integer(std::string_view text);
// Decimal fractions and exponents (integers too), .inf, -.inf, .nan; finite
// numbers only otherwise.
[[nodiscard]] std::optional<double> parse_float(std::string_view text);

[[nodiscard]] ScalarType resolve_plain(std::string_view text);
[[nodiscard]] ScalarType resolve(std::string_view text, ScalarStyle style, std::string_view tag);

// Decimal text of a 128-bit magnitude.
[[nodiscard]] std::string decimal(unsigned __int128 magnitude);

}  // namespace dvk_yaml::detail
