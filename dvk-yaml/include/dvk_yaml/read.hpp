#pragma once

// Typed reading of document trees, with fixed messages, so that the reader of
// a record stays short. Every reader takes the node and returns the value or
// an Error placed at the offending node; the record readers put the key path
// in front on the way out.
//
// Example: a record with its own key `device_id` and, in the same mapping,
// the keys of an embedded record read from what is left over:
//
//   dvk_yaml::Result<Device> read_device(const dvk_yaml::Node& root) {
//       std::uint32_t device_id = 0;
//       auto rest = dvk_yaml::read_fields(root, "struct Device", {
//           dvk_yaml::required_field("device_id", device_id, dvk_yaml::read_u32),
//       });
//       if (!rest) return dvk_common::unexpected(rest.error());
//       std::string api_key;
//       bool allow = false;
//       auto unused = dvk_yaml::read_fields(*rest, {
//           dvk_yaml::required_field("api_key", api_key, dvk_yaml::read_string),
//           dvk_yaml::optional_field("allow", allow, dvk_yaml::read_bool),
//       });
//       if (!unused) return dvk_common::unexpected(unused.error());
//       return Device{device_id, api_key, allow};
//   }

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_yaml {

// ---- Scalars -------------------------------------------------------------

// An integer written as such: a plain scalar in YAML integer notation
// (decimal, 0x, 0o, 0b, optional sign; tags are not looked at). A number out
// of T's range fails with invalid value; a number of the wrong sign (for an
// unsigned T), beyond 64 bits, and any other node fail with invalid type. The
// expectation is the type's name: "u8", "u16", "u32", "u64", "i8" ... "i64".
template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> read_int(const Node& node);

// An integer as YAML resolves the value (a value that was set aside untyped
// and is read later): any scalar that resolves as Int; a value out of T's
// range, negative ones for an unsigned T included, fails with invalid value;
// anything else with invalid type. Expectation as for read_int.
template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> read_resolved_int(const Node& node);

inline Result<std::uint16_t> read_u16(const Node& node) {
    return read_int<std::uint16_t>(node);
}
inline Result<std::uint32_t> read_u32(const Node& node) {
    return read_int<std::uint32_t>(node);
}
inline Result<std::uint64_t> read_u64(const Node& node) {
    return read_int<std::uint64_t>(node);
}
inline Result<std::int64_t> read_i64(const Node& node) {
    return read_int<std::int64_t>(node);
}

// A plain true/True/TRUE/false/False/FALSE (or a scalar resolving as Bool);
// else invalid type, expected "a boolean".
Result<bool> read_bool(const Node& node);

// A plain number, integers included (or a scalar resolving as Float); else
// invalid type, expected "f64".
Result<double> read_f64(const Node& node);

// Any scalar, its text exactly as written (plain 7 is "7", plain null is
// "null", an empty value is ""); a sequence or mapping fails with invalid
// type, expected "a string".
Result<std::string> read_text(const Node& node);

// A scalar that YAML resolves as a text (quoted, or plain but not a null,
// boolean or number); else invalid type, expected "a string". For values
// that were set aside untyped, such as an API key made only of digits.
Result<std::string> read_string(const Node& node);

// read_string for a secret: the error names only the kind of value found
// (invalid type: integer, expected a string), never the value.
Result<std::string> read_secret_string(const Node& node);

// ---- Collections ---------------------------------------------------------

// The elements of a sequence; an empty plain scalar counts as an empty
// sequence; anything else fails with invalid type, expected `expected`.
Result<std::span<const Node>> sequence_items(const Node& node,
                                             std::string_view expected = "a sequence");

// The entries of a mapping; an empty plain scalar counts as an empty mapping;
// anything else fails with invalid type, expected `expected`.
Result<std::span<const Entry>> mapping_entries(const Node& node, std::string_view expected);

// Each element of a sequence read by `read` (errors get "[i]" in front of
// their path); the sequence as for sequence_items.
template <class Reader>
auto read_list(const Node& node, Reader read)
    -> Result<std::vector<typename std::invoke_result_t<Reader&, const Node&>::value_type>> {
    using T = typename std::invoke_result_t<Reader&, const Node&>::value_type;
    auto items = sequence_items(node);
    if (!items) {
        return dvk_common::unexpected(std::move(items).error());
    }
    std::vector<T> values;
    values.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto value = std::invoke(read, (*items)[i]);
        if (!value) {
            return dvk_common::unexpected(std::move(value).error().in_index(i));
        }
        values.push_back(std::move(*value));
    }
    return values;
}

// Each element of a sequence read by `read`, for a value that was set aside
// untyped: only a sequence is one (an empty value is a null and fails with
// invalid type, expected "a sequence").
template <class Reader>
auto read_resolved_list(const Node& node, Reader read) -> decltype(read_list(node, read)) {
    if (!node.is_sequence()) {
        return dvk_common::unexpected(Error::invalid_type(node, "a sequence"));
    }
    return read_list(node, read);
}

// A list of texts: elements are scalars taken as written (read_text).
Result<std::vector<std::string>> read_text_list(const Node& node);

// `read` as a reader of lists of its values.
template <class Reader>
auto list_of(Reader read) {
    return [read = std::move(read)](const Node& node) { return read_list(node, read); };
}

// `read` as a reader of optional values: is_none(node) gives std::nullopt.
template <class Reader>
auto or_none(Reader read) {
    return [read = std::move(read)](const Node& node)
               -> Result<std::optional<
                   typename std::invoke_result_t<const Reader&, const Node&>::value_type>> {
        if (is_none(node)) {
            return std::nullopt;
        }
        auto value = std::invoke(read, node);
        if (!value) {
            return dvk_common::unexpected(std::move(value).error());
        }
        return std::optional(std::move(*value));
    };
}

// ---- Records -------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional };

// A key of a record and how its value is read.
struct Field {
    std::string_view key;
    Presence presence = Presence::Optional;
    std::function<Result<void>(const Node& value)> read;
};

// `key` read by `read` into `slot`; a required key that is absent fails with
// "missing field `key`", an optional one leaves `slot` as it was (its default).
template <class T, class Reader>
Field required_field(std::string_view key, T& slot, Reader read);
template <class T, class Reader>
Field optional_field(std::string_view key, T& slot, Reader read);

// The entries of a mapping that no field took, in document order, pointing
// into the tree (which must outlive it), with the mapping they come from.
class Remaining {
  public:
    Remaining(const Node& mapping, std::vector<const Entry*> entries)
        : mapping_(&mapping), entries_(std::move(entries)) {}

    [[nodiscard]] const Node& mapping() const noexcept { return *mapping_; }
    [[nodiscard]] const std::vector<const Entry*>& entries() const noexcept { return entries_; }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  private:
    const Node* mapping_;
    std::vector<const Entry*> entries_;
};

// Called for each entry set aside, when it is met; its error ends the reading
// (e.g. to refuse local tags in values that nothing reads directly).
using SetAsideCheck = std::function<Result<void>(const Entry& entry)>;

// Reads a record from a mapping, in document order:
// - `node` must be a mapping (an empty plain scalar counts as an empty one),
//   else invalid type, expected `expected` (such as "struct Config");
// - a key that is no scalar fails with invalid type, expected "field identifier";
// - a key whose text equals a field's key (case-sensitive, any quoting): read
//   at once, or, when it was read before, "duplicate field `key`";
// - any other entry is set aside (after `check`, when given);
// - at the end each required field not met, in the order of `fields`, fails
//   with "missing field `key`".
// Returns the entries set aside.
Result<Remaining> read_fields(const Node& node, std::string_view expected,
                              std::initializer_list<Field> fields, const SetAsideCheck& check = {});

// The same over entries set aside before (for a record whose keys stand in
// the mapping of an enclosing one): an entry is taken only when its key
// resolves as a text equal to a field's key; the rest is returned.
Result<Remaining> read_fields(const Remaining& remaining, std::initializer_list<Field> fields);

// The set-aside check of records whose left-over entries are read untyped
// later: a local tag anywhere in a value (key or value of a nested entry
// included) fails with "untagged and internally tagged enums do not support
// enum input", placed at the tagged node.
Result<void> refuse_local_tags(const Entry& entry);

// How a record may be written besides a mapping of its keys (record readers
// with more than one form of input).
struct RecordForm {
    // Named in invalid-type errors, e.g. "struct BuildInfo".
    std::string_view expected;
    // A sequence of the values in the order of the fields is accepted too. A
    // field missing at its end keeps its default when optional, else reading
    // fails with "invalid length N, expected <expected> with M elements" (M:
    // the number of fields); more values than fields fail with "invalid
    // length N, expected M elements in sequence".
    bool sequence = false;
    // A key that is an integer names the field at that position, from 0; one
    // beyond the last field is an unknown key.
    bool index_keys = false;
    // An unknown key fails at once with "unknown field `key`" instead of being
    // skipped with its value.
    bool deny_unknown = false;
    // Whether an empty plain value counts as an empty mapping; when false
    // (values set aside untyped) it is a null and fails with invalid type.
    bool empty_as_mapping = true;
};

// Reads a record whose keys are all its own: every key is matched as a text
// (a scalar resolving as String) with the fields, in document order, with
// the duplicate and missing-field rules of read_fields; the rest as `form` says.
Result<void> read_record(const Node& node, const RecordForm& form,
                         std::initializer_list<Field> fields);

// ---- Implementation of the templates above ----------------------------------

namespace detail {
template <class T, class Reader>
Field bind_field(std::string_view key, Presence presence, T& slot, Reader read) {
    return Field{key, presence, [&slot, read = std::move(read)](const Node& value) -> Result<void> {
                     auto result = std::invoke(read, value);
                     if (!result) {
                         return dvk_common::unexpected(std::move(result).error());
                     }
                     slot = std::move(*result);
                     return {};
                 }};
}
}  // namespace detail

template <class T, class Reader>
Field required_field(std::string_view key, T& slot, Reader read) {
    return detail::bind_field(key, Presence::Required, slot, std::move(read));
}

template <class T, class Reader>
Field optional_field(std::string_view key, T& slot, Reader read) {
    return detail::bind_field(key, Presence::Optional, slot, std::move(read));
}

// The integer types that the integer readers are compiled for.
// clang-format off
#define DVK_YAML_FOR_EACH_INT_TYPE(X) \
    X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) \
    X(std::uint8_t) X(std::uint16_t) X(std::uint32_t) X(std::uint64_t)
// clang-format on
#define DVK_YAML_DECLARE_INT_READERS(T)                      \
    extern template Result<T> read_int<T>(const Node& node); \
    extern template Result<T> read_resolved_int<T>(const Node& node);
DVK_YAML_FOR_EACH_INT_TYPE(DVK_YAML_DECLARE_INT_READERS)
#undef DVK_YAML_DECLARE_INT_READERS

}  // namespace dvk_yaml
