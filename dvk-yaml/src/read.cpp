/*
 * Converts nodes of a YAML tree into C++ values, or into an error that carries the place of the
 * problem. The scalar readers first test a node's style or resolved type, then let the detail
 * parsers work on its text; integers also go through narrow to reach the wanted width. Mappings
 * and records become lists of entry pointers for take_fields, which matches keys, runs the field
 * callbacks and collects the unmatched entries in a Remaining. A Remaining can feed another round
 * of read_fields, so the tree has to stay alive and unchanged for as long as it is used.
 */
#include "dvk_yaml/read.hpp"

#include <limits>
#include <type_traits>

#include "scalar.hpp"

namespace dvk_yaml {
namespace {

using u128 = unsigned __int128;

// Style matters here: `key:` has an empty plain value and may stand for an empty collection, while
// `key: ''` is an empty text and may not.
bool is_empty_plain(const Node& node) {
    return node.is_scalar() && node.style() == ScalarStyle::Plain && node.text().empty();
}

// The children of a collection of the wanted kind; an empty plain scalar
// stands for an empty one.
template <class T>
Result<std::span<const T>> children_or_empty(const Node& node, bool wanted_kind,
                                             const std::vector<T>& children,
                                             std::string_view expected) {
    // The span borrows the node's own children, so it is valid only while the node lives
    // unchanged.
    if (wanted_kind) {
        return std::span<const T>(children);
    }
    if (is_empty_plain(node)) {
        return std::span<const T>();
    }
    return dvk_common::unexpected(Error::invalid_type(node, expected));
}

bool is_plain(const Node& node) {
    return node.is_scalar() && node.style() == ScalarStyle::Plain;
}

// Chosen by width and signedness, not by type name, so two distinct integer types of eight bytes
// give the same name in messages.
template <class T>
constexpr std::string_view int_name() {
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
    }
}

// The integer as T when it lies in T's range.
template <class T>
std::optional<T> narrow(const detail::Integer& value) {
    // For a signed 8-bit T the limit is 128, so -128 is accepted and -129 gives nullopt.
    if (value.negative) {
        if constexpr (std::is_signed_v<T>) {
            // The magnitude of T's minimum is its maximum plus one.
            const u128 limit = static_cast<u128>(std::numeric_limits<T>::max()) + 1;
            if (value.magnitude <= limit) {
                // Negated in 128 bits, because the magnitude of T's minimum does not fit in T
                // itself: 128 is no 8-bit value, -128 is.
                return static_cast<T>(-static_cast<__int128>(value.magnitude));
            }
        } else if (value.magnitude == 0) {
            // The text -0 parses as negative with magnitude zero, the one negative form an
            // unsigned type can hold.
            return T{0};
        }
        return std::nullopt;
    }
    if (value.magnitude <= static_cast<u128>(std::numeric_limits<T>::max())) {
        return static_cast<T>(value.magnitude);
    }
    return std::nullopt;
}

// Whether an integer written in the text is one that a 64-bit integer of
// T's signedness holds, so that a range error is a wrong value, not a wrong type.
template <class T>
bool fits_64_bits(const detail::Integer& value) {
    // Read as u8, 300 fits 64 bits and so becomes an invalid value, while 18446744073709551616
    // (2^64) does not and becomes an invalid type.
    if constexpr (std::is_signed_v<T>) {
        return narrow<std::int64_t>(value).has_value();
    } else {
        return !value.negative && narrow<std::uint64_t>(value).has_value();
    }
}

// Which keys name a field: any scalar by its text; only texts; texts, and
// integers by the field's position.
enum class KeyMatch : std::uint8_t { AnyScalar, StringsOnly, StringsOrIndex };

// The position of the field that a key names, or fields.size().
std::size_t field_index(const Node& key, std::initializer_list<Field> fields, KeyMatch match) {
    // The dereference relies on resolution giving Int only to texts that parse_integer accepts.
    // Key 0 names the first field; -0 has its negative flag set and names none.
    if (match == KeyMatch::StringsOrIndex && key.type() == ScalarType::Int) {
        const detail::Integer position = *detail::parse_integer(key.text());
        if (!position.negative && position.magnitude < fields.size()) {
            return static_cast<std::size_t>(position.magnitude);
        }
        return fields.size();
    }
    // A plain key such as 1 or true is not a String, so outside AnyScalar it matches nothing here,
    // even when a field has that very text as its name.
    if (match != KeyMatch::AnyScalar && key.type() != ScalarType::String) {
        return fields.size();
    }
    std::size_t index = 0;
    for (const Field& candidate : fields) {
        if (candidate.key == key.text()) {
            break;
        }
        ++index;
    }
    return index;
}

// Entries are handled in document order and stop at the first error, by which time the callbacks
// of earlier entries have already run. Missing fields are looked for only afterwards, in the order
// of the field list.
Result<Remaining> take_fields(const Node& mapping, const std::vector<const Entry*>& entries,
                              std::initializer_list<Field> fields, KeyMatch match,
                              const SetAsideCheck& check) {
    std::vector<bool> seen(fields.size(), false);
    std::vector<const Entry*> rest;
    for (const Entry* entry : entries) {
        const Node& key = entry->key;
        if (!key.is_scalar()) {
            return dvk_common::unexpected(Error::invalid_type(key, "field identifier"));
        }
        const std::size_t index = field_index(key, fields, match);
        const Field* field = index < fields.size() ? fields.begin() + index : nullptr;
        if (field == nullptr) {
            // An empty check accepts the entry. Unmatched entries keep their order and are not
            // tested for duplicates.
            if (check) {
                if (auto checked = check(*entry); !checked) {
                    return dvk_common::unexpected(std::move(checked).error().in_field(key.text()));
                }
            }
            rest.push_back(entry);
            continue;
        }
        // Duplicates are judged by field, not by key text: with StringsOrIndex, key 0 and the
        // first field's name collide. The test comes before the read, so a field's callback runs
        // at most once per call.
        if (seen[index]) {
            return dvk_common::unexpected(Error::duplicate_field(field->key).at(key));
        }
        seen[index] = true;
        if (auto read = field->read(entry->value); !read) {
            return dvk_common::unexpected(std::move(read).error().in_field(field->key));
        }
    }
    std::size_t index = 0;
    for (const Field& field : fields) {
        if (field.presence == Presence::Required && !seen[index]) {
            return dvk_common::unexpected(Error::missing_field(field.key).at(mapping));
        }
        ++index;
    }
    return Remaining(mapping, std::move(rest));
}

}  // namespace

// The style decides, not the resolved type: a plain 5 is read even if a tag makes it a string, and
// a quoted '5' is refused. A plain text that is no integer falls through to the invalid type error
// at the end.
template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> read_int(const Node& node) {
    constexpr std::string_view expected = int_name<T>();
    if (is_plain(node)) {
        std::optional<detail::Integer> value;
        // Unsigned types use the parser without a minus sign, so -0 is a wrong type here, whereas
        // read_resolved_int reads it as 0.
        if constexpr (std::is_signed_v<T>) {
            value = detail::parse_integer(node.text());
        } else if (auto magnitude = detail::parse_unsigned(node.text())) {
            value = detail::Integer{false, *magnitude};
        }
        if (value && fits_64_bits<T>(*value)) {
            if (auto narrowed = narrow<T>(*value)) {
                return *narrowed;
            }
            return dvk_common::unexpected(Error::invalid_value(node, expected));
        }
    }
    return dvk_common::unexpected(Error::invalid_type(node, expected));
}

// The resolved type decides, not the style: a quoted text that its tag resolves to Int is
// accepted. Unlike in read_int, an Int too large even for 64 bits is still an invalid value, since
// its type is already settled.
template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> read_resolved_int(const Node& node) {
    constexpr std::string_view expected = int_name<T>();
    if (!node.is_scalar() || node.type() != ScalarType::Int) {
        return dvk_common::unexpected(Error::invalid_type(node, expected));
    }
    if (auto narrowed = narrow<T>(*detail::parse_integer(node.text()))) {
        return *narrowed;
    }
    return dvk_common::unexpected(Error::invalid_value(node, expected));
}

// The template bodies are in this source file, so each supported type has to be instantiated here
// for other files to link against it.
#define DVK_YAML_DEFINE_INT_READERS(T)                \
    template Result<T> read_int<T>(const Node& node); \
    template Result<T> read_resolved_int<T>(const Node& node);
DVK_YAML_FOR_EACH_INT_TYPE(DVK_YAML_DEFINE_INT_READERS)
#undef DVK_YAML_DEFINE_INT_READERS

Result<bool> read_bool(const Node& node) {
    // A quoted 'true' is refused unless a tag resolved it to Bool; a plain true is accepted
    // whatever its tag.
    if (node.is_scalar() &&
        (node.style() == ScalarStyle::Plain || node.type() == ScalarType::Bool)) {
        if (auto value = detail::parse_bool(node.text())) {
            return *value;
        }
    }
    return dvk_common::unexpected(Error::invalid_type(node, "a boolean"));
}

Result<double> read_f64(const Node& node) {
    if (node.is_scalar()) {
        // Integers come first because parse_float knows no radix prefixes: 0x10 gives 16.0 by this
        // path. Above 2^53 the conversion may round.
        if (node.type() == ScalarType::Int) {
            const detail::Integer value = *detail::parse_integer(node.text());
            const auto magnitude = static_cast<double>(value.magnitude);
            return value.negative ? -magnitude : magnitude;
        }
        if (node.style() == ScalarStyle::Plain || node.type() == ScalarType::Float) {
            if (auto value = detail::parse_float(node.text())) {
                return *value;
            }
        }
    }
    return dvk_common::unexpected(Error::invalid_type(node, "f64"));
}

// Takes a scalar of whatever type and returns the text as written: 0x1F stays "0x1F", and a plain
// null gives "null".
Result<std::string> read_text(const Node& node) {
    if (!node.is_scalar()) {
        return dvk_common::unexpected(Error::invalid_type(node, "a string"));
    }
    return node.text();
}

// Stricter than read_text: a plain 5 or ~ is refused, a quoted '5' is accepted.
Result<std::string> read_string(const Node& node) {
    if (!node.is_scalar() || node.type() != ScalarType::String) {
        return dvk_common::unexpected(Error::invalid_type(node, "a string"));
    }
    return node.text();
}

// Accepts the same nodes as read_string, but the error is built from a description of the kind
// instead of from the node, whose text is the secret. Keep the two apart for that reason.
Result<std::string> read_secret_string(const Node& node) {
    if (!node.is_scalar() || node.type() != ScalarType::String) {
        return dvk_common::unexpected(
            Error::invalid_type(describe_kind(node), "a string").at(node));
    }
    return node.text();
}

// items() is evaluated before the kind is tested, so it has to be callable on nodes that are no
// sequences; entries() in mapping_entries likewise.
Result<std::span<const Node>> sequence_items(const Node& node, std::string_view expected) {
    return children_or_empty(node, node.is_sequence(), node.items(), expected);
}

Result<std::span<const Entry>> mapping_entries(const Node& node, std::string_view expected) {
    return children_or_empty(node, node.is_mapping(), node.entries(), expected);
}

Result<std::vector<std::string>> read_text_list(const Node& node) {
    return read_list(node, read_text);
}

Result<Remaining> read_fields(const Node& node, std::string_view expected,
                              std::initializer_list<Field> fields, const SetAsideCheck& check) {
    auto entries = mapping_entries(node, expected);
    if (!entries) {
        return dvk_common::unexpected(std::move(entries).error());
    }
    // Pointers avoid copying entries and let a first round and a later round over a Remaining
    // share take_fields.
    std::vector<const Entry*> pointers;
    pointers.reserve(entries->size());
    for (const Entry& entry : *entries) {
        pointers.push_back(&entry);
    }
    return take_fields(node, pointers, fields, KeyMatch::AnyScalar, check);
}

// Fits the check parameter of read_fields. The key is searched before the value, and the error
// points at the tagged node, not at the entry.
Result<void> refuse_local_tags(const Entry& entry) {
    for (const Node* part : {&entry.key, &entry.value}) {
        if (const Node* tagged = find_local_tag(*part)) {
            return dvk_common::unexpected(Error::enum_input().at(*tagged));
        }
    }
    return {};
}

Result<void> read_record(const Node& node, const RecordForm& form,
                         std::initializer_list<Field> fields) {
    if (form.sequence && node.is_sequence()) {
        const std::vector<Node>& items = node.items();
        // Surplus items are refused before any callback runs.
        if (items.size() > fields.size()) {
            return dvk_common::unexpected(
                Error::invalid_length(items.size(),
                                      std::to_string(fields.size()) + " elements in sequence")
                    .at(node));
        }
        std::size_t index = 0;
        for (const Field& field : fields) {
            if (index < items.size()) {
                if (auto read = field.read(items[index]); !read) {
                    return dvk_common::unexpected(std::move(read).error().in_index(index));
                }
            } else if (field.presence == Presence::Required) {
                // With two required fields and one item, the first field is read and then the
                // length 1 is reported. Optional fields past the end are passed over without a
                // call.
                return dvk_common::unexpected(
                    Error::invalid_length(items.size(), std::string(form.expected) + " with " +
                                                            std::to_string(fields.size()) +
                                                            " elements")
                        .at(node));
            }
            ++index;
        }
        return {};
    }
    // An empty scalar accepted here still goes through take_fields, so missing required fields are
    // reported as for an empty mapping.
    if (!node.is_mapping() && !(form.empty_as_mapping && is_empty_plain(node))) {
        return dvk_common::unexpected(Error::invalid_type(node, form.expected));
    }
    std::vector<const Entry*> pointers;
    pointers.reserve(node.entries().size());
    for (const Entry& entry : node.entries()) {
        pointers.push_back(&entry);
    }
    SetAsideCheck deny;
    if (form.deny_unknown) {
        // Taking the key's text is fine at this point because take_fields refuses non-scalar keys
        // before it calls the check.
        deny = [](const Entry& entry) -> Result<void> {
            return dvk_common::unexpected(Error::unknown_field(entry.key.text()).at(entry.key));
        };
    }
    const KeyMatch match = form.index_keys ? KeyMatch::StringsOrIndex : KeyMatch::StringsOnly;
    // The unmatched entries are dropped; only success or the error is passed on.
    return take_fields(node, pointers, fields, match, deny).transform([](const Remaining&) {});
}

// Keys must be strings in this round, so an entry with a plain key 5 stays in the rest, although
// the first round would have matched it by text.
Result<Remaining> read_fields(const Remaining& remaining, std::initializer_list<Field> fields) {
    return take_fields(remaining.mapping(), remaining.entries(), fields, KeyMatch::StringsOnly, {});
}

}  // namespace dvk_yaml
