/*
 * Builds the errors that parsing and reading return, and the phrases they use for values and lists
 * of names. Static functions fix the kind and message; at, in_field and in_index then add a
 * position and a path as the error travels outwards, and to_string joins the parts into one line.
 * describe and describe_kind word what was found, with and without its value, and one_of words
 * what was expected.
 */
#include "dvk_yaml/error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "dvk_common/text.hpp"
#include "scalar.hpp"

namespace dvk_yaml {
namespace {

std::string quoted_field(std::string_view field) {
    std::string text = "`";
    text += field;
    text += '`';
    return text;
}

std::string expectation_message(std::string_view head, std::string_view unexpected,
                                std::string_view expected) {
    std::string text(head);
    text += unexpected;
    text += ", expected ";
    text += expected;
    return text;
}

// A path segment in front of the path so far: keys joined by ".", indexes in brackets.
std::string prepend_path(std::string segment, const std::string& path) {
    // A bracket attaches directly to what precedes it: items before [2].x gives items[2].x, while
    // a before b gives a.b.
    if (!path.empty() && path.front() != '[') {
        segment += '.';
    }
    return segment + path;
}

std::string describe_integer(const detail::Integer& value) {
    const bool zero = value.magnitude == 0;
    // Zero drops its sign, so -0 reads as 0.
    std::string digits = (value.negative && !zero ? "-" : "") + detail::decimal(value.magnitude);
    // The negative range reaches one further than the positive signed one: -2^63 still fits in 64
    // bits. Positive values may use the whole unsigned range, up to 2^64 - 1.
    const auto fits_64 = value.negative
                             ? value.magnitude <= (static_cast<unsigned __int128>(1) << 63U)
                             : value.magnitude <= std::numeric_limits<std::uint64_t>::max();
    std::string text = "integer `" + digits + "`";
    if (!fits_64) {
        text += value.negative ? " as i128" : " as u128";
    }
    return text;
}

// Finite numbers in their shortest exact decimal form, never in exponent
// form, always with a fraction.
std::string describe_float(double value) {
    std::string text;
    if (std::isnan(value)) {
        text = "NaN";
    } else if (std::isinf(value)) {
        text = value > 0 ? "inf" : "-inf";
    } else {
        // Fixed notation of a double can run to 309 digits before the point or over 320 after it,
        // so 400 characters hold any finite value and to_chars does not run out of room.
        std::array<char, 400> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed);
        text.assign(buffer.data(), result.ptr);
        // A whole number comes out without a point, 3 for 3.0, and would look like an integer in
        // the message.
        if (text.find('.') == std::string::npos) {
            text += ".0";
        }
    }
    return "floating point `" + text + "`";
}

}  // namespace

Error::Error(Kind kind, std::string message, std::string field)
    : kind_(kind), message_(std::move(message)), field_(std::move(field)) {}

Error Error::syntax(std::string text) {
    return {Kind::Syntax, std::move(text)};
}

Error Error::end_of_stream() {
    return {Kind::EndOfStream, "EOF while parsing a value"};
}

Error Error::more_than_one_document() {
    return {Kind::MoreThanOneDocument,
            "deserializing from YAML containing more than one document is not supported"};
}

Error Error::recursion_limit() {
    return {Kind::RecursionLimit, "recursion limit exceeded"};
}

Error Error::repetition_limit() {
    return {Kind::RepetitionLimit, "repetition limit exceeded"};
}

Error Error::unknown_anchor() {
    return {Kind::UnknownAnchor, "unknown anchor"};
}

// The name is stored beside the message, so that it can be used without taking the message apart.
Error Error::missing_field(std::string_view field) {
    return {Kind::MissingField, "missing field " + quoted_field(field), std::string(field)};
}

Error Error::duplicate_field(std::string_view field) {
    return {Kind::DuplicateField, "duplicate field " + quoted_field(field), std::string(field)};
}

Error Error::unknown_field(std::string_view field) {
    return {Kind::UnknownField, "unknown field " + quoted_field(field), std::string(field)};
}

Error Error::unknown_variant(std::string_view variant, std::string_view expected) {
    return {Kind::UnknownVariant,
            "unknown variant " + quoted_field(variant) + ", expected " + std::string(expected),
            std::string(variant)};
}

// The node's position is attached at once, so a later at call further out leaves it alone.
Error Error::invalid_type(const Node& found, std::string_view expected) {
    return invalid_type(describe(found), expected).at(found);
}

Error Error::invalid_value(const Node& found, std::string_view expected) {
    return invalid_value(describe(found), expected).at(found);
}

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
    return {Kind::InvalidType, expectation_message("invalid type: ", unexpected, expected)};
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
    return {Kind::InvalidValue, expectation_message("invalid value: ", unexpected, expected)};
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
    return {Kind::InvalidLength,
            expectation_message("invalid length ", std::to_string(length), expected)};
}

// The cause is kept whole beside the new message; to_string does not print it.
Error Error::no_matching_variant(std::string_view enumeration, Error cause) {
    Error error(Kind::NoMatchingVariant,
                "data did not match any variant of untagged enum " + std::string(enumeration));
    error.cause_ = std::move(cause);
    return error;
}

Error Error::enum_input() {
    return {Kind::EnumInput, "untagged and internally tagged enums do not support enum input"};
}

Error Error::custom(std::string message) {
    return {Kind::Custom, std::move(message)};
}

Error Error::at(const Node& node) && {
    return std::move(*this).at(node.mark());
}

// The first known position wins. Errors are placed from the inside out, so the innermost node
// stays the one reported.
Error Error::at(Mark mark) && {
    if (!mark_.known()) {
        mark_ = mark;
    }
    return std::move(*this);
}

// Path calls go from the innermost level outwards, as each puts its segment in front: in_field x,
// in_index 2, in_field items builds x, then [2].x, then items[2].x.
Error Error::in_field(std::string_view key) && {
    path_ = prepend_path(std::string(key), path_);
    return std::move(*this);
}

Error Error::in_index(std::size_t index) && {
    path_ = prepend_path("[" + std::to_string(index) + "]", path_);
    return std::move(*this);
}

// Causes are compared by their text rather than member by member.
bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.field_ == b.field_ &&
           a.path_ == b.path_ && a.mark_ == b.mark_ && a.cause_.text() == b.cause_.text();
}

std::string to_string(const Error& error) {
    std::string text;
    if (!error.path().empty()) {
        // A path that starts with an index gets a leading dot, so [2].x prints as .[2].x.
        text = error.path().front() == '[' ? "." + error.path() : error.path();
        text += ": ";
    }
    text += error.message();
    const Mark mark = error.mark();
    if (mark.known() && (mark.line != 1 || mark.column != 1)) {
        text += " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
    }
    return text;
}

std::string describe(const Node& node) {
    if (!node.is_scalar()) {
        return describe_kind(node);
    }
    const std::string& text = node.text();
    switch (node.type()) {
        case ScalarType::Null:
            return "unit value";
        case ScalarType::Bool:
            // The parse results are dereferenced unchecked here and below, so a node's type and
            // text must agree. Node sets the type by resolving text, style and tag together.
            return std::string("boolean `") + (*detail::parse_bool(text) ? "true" : "false") + "`";
        case ScalarType::Int:
            return describe_integer(*detail::parse_integer(text));
        case ScalarType::Float:
            return describe_float(*detail::parse_float(text));
        case ScalarType::String:
            break;
    }
    return "string " + dvk_common::debug_quoted(text);
}

std::string describe_kind(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Sequence:
            return "sequence";
        case Node::Kind::Mapping:
            return "map";
        case Node::Kind::Scalar:
            break;
    }
    switch (node.type()) {
        case ScalarType::Null:
            return "unit value";
        case ScalarType::Bool:
            return "boolean";
        case ScalarType::Int:
            return "integer";
        case ScalarType::Float:
            return "floating point";
        case ScalarType::String:
            break;
    }
    return "string";
}

std::string one_of(std::initializer_list<std::string_view> names) {
    return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

// One name stands alone, two are joined by "or", and three or more read as "one of" and a
// comma-separated list. An empty list gives an empty text.
std::string one_of(std::span<const std::string_view> names) {
    std::string text = names.size() > 2 ? "one of " : "";
    std::size_t index = 0;
    for (std::string_view name : names) {
        if (index > 0) {
            text += names.size() == 2 ? " or " : ", ";
        }
        text += quoted_field(name);
        ++index;
    }
    return text;
}

}  // namespace dvk_yaml
