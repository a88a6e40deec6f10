#pragma once

// The error of reading and writing YAML.
//
// Display text (to_string):  [<path>": "]<message>[" at line "<L>" column "<C>]
// - message: the fixed text of the error, e.g. "missing field `device_id`" or
//   "invalid type: string \"5\", expected u32";
// - path: where the offending value stands, keys joined by "." and sequence
//   indexes in brackets, e.g. "alarm.severity", "array_fields[0].prefix",
//   ".[2]" for an element of a root sequence; left out at the root;
// - position: 1-based line and column where the offending node starts; left
//   out when unknown, and at the very start of the text (line 1 column 1), so
//   that an error about a root mapping reads as the bare message.
// Which node an error is placed at: a value error at the value; a missing
// field at the mapping that lacks it; a duplicate field, and a key that is no
// scalar, at that key (with the mapping's path). Syntax errors of the parser
// have their own text with the parser's positions and no path.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_yaml {

class Error {
  public:
    enum class Kind {
        Syntax,               // the parser's message, positions included
        EndOfStream,          // "EOF while parsing a value"
        MoreThanOneDocument,  // "deserializing from YAML containing more than one document ..."
        RecursionLimit,       // "recursion limit exceeded" (nesting, or an alias inside its anchor)
        RepetitionLimit,      // "repetition limit exceeded" (aliases expanding too far)
        UnknownAnchor,        // "unknown anchor"
        MissingField,         // "missing field `{}`"
        DuplicateField,       // "duplicate field `{}`"
        UnknownField,         // "unknown field `{}`"
        UnknownVariant,       // "unknown variant `{}`, expected {}"
        InvalidType,          // "invalid type: {}, expected {}"
        InvalidValue,         // "invalid value: {}, expected {}"
        InvalidLength,        // "invalid length {}, expected {}"
        NoMatchingVariant,    // "data did not match any variant of untagged enum {}"
        EnumInput,            // "untagged and internally tagged enums do not support enum input"
        Custom,               // a text of a record reader (or of the writer)
    };

    static Error syntax(std::string text);
    static Error end_of_stream();
    static Error more_than_one_document();
    static Error recursion_limit();
    static Error repetition_limit();
    static Error unknown_anchor();
    static Error missing_field(std::string_view field);
    static Error duplicate_field(std::string_view field);
    static Error unknown_field(std::string_view field);
    // `expected` is usually made by one_of({"String", "NodeId"}).
    static Error unknown_variant(std::string_view variant, std::string_view expected);
    // The found value is described by describe(found); the error is placed at it.
    static Error invalid_type(const Node& found, std::string_view expected);
    static Error invalid_value(const Node& found, std::string_view expected);
    // The same with a description of the found value given as text.
    static Error invalid_type(std::string_view unexpected, std::string_view expected);
    static Error invalid_value(std::string_view unexpected, std::string_view expected);
    static Error invalid_length(std::size_t length, std::string_view expected);
    // A value that none of the shapes of an untagged enumeration accepts; the
    // error of the last shape tried is kept as the cause, so that the reason
    // shows in the error chain behind the fixed text.
    static Error no_matching_variant(std::string_view enumeration, Error cause);
    // A local tag (an enumeration variant) inside a value that is read untyped.
    static Error enum_input();
    static Error custom(std::string message);

    // Places the error at a node, unless it already has a position.
    [[nodiscard]] Error at(const Node& node) &&;
    [[nodiscard]] Error at(Mark mark) &&;
    // Puts a key or a sequence index in front of the path (readers do this
    // on the way out of each mapping entry and sequence element).
    [[nodiscard]] Error in_field(std::string_view key) &&;
    [[nodiscard]] Error in_index(std::size_t index) &&;

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The message alone, without path and position.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // The field of MissingField, DuplicateField, UnknownField; the variant of
    // UnknownVariant; empty otherwise.
    [[nodiscard]] const std::string& field() const noexcept { return field_; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] Mark mark() const noexcept { return mark_; }
    // The error behind this one (NoMatchingVariant); empty otherwise.
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

    // Causes compare by their display texts.
    friend bool operator==(const Error& a, const Error& b);

  private:
    Error(Kind kind, std::string message, std::string field = {});

    Kind kind_;
    std::string message_;
    std::string field_;
    std::string path_;
    Mark mark_;
    dvk_common::Cause cause_;
};

template <class T>
using Result = dvk_common::Result<T, Error>;

// Display text, as described at the top of this header.
std::string to_string(const Error& error);

// How a found value is named in invalid-type and invalid-value messages:
// unit value (null), boolean `true`, integer `-1` (the value in decimal, so
// 0x10 is integer `16`; beyond 64 bits integer `N` as u128 / as i128),
// floating point `1.5` (always with a fraction: `2.0`; `inf`, `-inf`, `NaN`),
// string "abc" (with \" \\ \n \t \r and \u{..} escapes), sequence, map.
[[nodiscard]] std::string describe(const Node& node);

// The kind of a value without the value itself ("integer", "string", "map"),
// for values that must never appear in a message, such as secrets.
[[nodiscard]] std::string describe_kind(const Node& node);

// The names of the accepted values, each in backquotes: `a`; `a` or `b`;
// one of `a`, `b`, `c`.
[[nodiscard]] std::string one_of(std::initializer_list<std::string_view> names);
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

}  // namespace dvk_yaml
