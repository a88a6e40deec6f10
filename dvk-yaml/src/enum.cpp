/*
 * Maps a YAML node to the index of an enum variant in a caller's list of names. read_unit_variant
 * takes a bare name or a map with one key, while read_tagged_variant goes by a local tag such as
 * !Name or, failing that, by the scalar's text. Both search linearly, use an index equal to the
 * list's size to mean not found, and return errors placed at the offending node.
 */
#include "dvk_yaml/enum.hpp"

#include <string>
#include <vector>

#include "scalar.hpp"

namespace dvk_yaml {
namespace {

// Returns names.size() when the name is absent, so callers must test for that before using the
// index. With duplicates the first one wins.
std::size_t position_of(std::span<const std::string_view> names, std::string_view name) {
    std::size_t index = 0;
    for (std::string_view candidate : names) {
        if (candidate == name) {
            break;
        }
        ++index;
    }
    return index;
}

bool is_empty_value(const Node& node) {
    return node.is_null() || (node.is_mapping() && node.entries().empty());
}

Error unknown_name(const Node& at, std::string_view name, std::span<const std::string_view> names) {
    return Error::unknown_variant(name, one_of(names)).at(at);
}

}  // namespace

Result<std::size_t> read_unit_variant(const Node& node, std::span<const std::string_view> names) {
    if (node.is_scalar() && node.type() == ScalarType::String) {
        const std::size_t index = position_of(names, node.text());
        if (index == names.size()) {
            return dvk_common::unexpected(unknown_name(node, node.text(), names));
        }
        return index;
    }
    if (!node.is_mapping()) {
        return dvk_common::unexpected(Error::invalid_type(node, "string or map"));
    }
    if (node.entries().size() != 1) {
        return dvk_common::unexpected(Error::invalid_value(node, "map with a single key"));
    }
    const Entry& entry = node.entries().front();
    std::size_t index = 0;
    if (entry.key.is_scalar() && entry.key.type() == ScalarType::Int) {
        const detail::Integer position = *detail::parse_integer(entry.key.text());
        // With three names, keys 0 to 2 pass and 3 is refused. The check precedes the cast so that
        // a huge magnitude cannot be narrowed into a valid index.
        if (position.negative || position.magnitude >= names.size()) {
            return dvk_common::unexpected(Error::invalid_value(
                entry.key, "variant index 0 <= i < " + std::to_string(names.size())));
        }
        index = static_cast<std::size_t>(position.magnitude);
    } else if (entry.key.is_scalar() && entry.key.type() == ScalarType::String) {
        index = position_of(names, entry.key.text());
        if (index == names.size()) {
            return dvk_common::unexpected(unknown_name(entry.key, entry.key.text(), names));
        }
    } else {
        return dvk_common::unexpected(Error::invalid_type(entry.key, "variant identifier"));
    }
    // A unit variant has no payload: {A: null} and {A: {}} pass, {A: 1} does not.
    if (!is_empty_value(entry.value)) {
        return dvk_common::unexpected(Error::invalid_type(entry.value, "unit variant"));
    }
    return index;
}

Result<std::size_t> read_tagged_variant(const Node& node, std::span<const TaggedVariant> variants) {
    // Only local tags count; a tag such as !!str arrives from libyaml in its long form, without
    // the leading mark, and so is treated as untagged.
    const bool tagged = node.tag().starts_with('!');
    if (!tagged && !node.is_scalar()) {
        return dvk_common::unexpected(Error::invalid_type(node.is_mapping() ? "map" : "sequence",
                                                          "a YAML tag starting with '!'")
                                          .at(node));
    }
    // A lone "!" is named by itself, not by an empty name.
    const std::string_view tag = node.tag();
    const std::string_view name =
        tagged ? (tag == "!" ? tag : tag.substr(1)) : std::string_view(node.text());
    std::size_t index = 0;
    while (index < variants.size() && variants[index].name != name) {
        ++index;
    }
    if (index == variants.size()) {
        std::vector<std::string_view> names;
        names.reserve(variants.size());
        for (const TaggedVariant& variant : variants) {
            names.push_back(variant.name);
        }
        return dvk_common::unexpected(unknown_name(node, name, names));
    }
    // A bare name has nowhere to hold a value, so it can only stand for a unit variant.
    if (!tagged && variants[index].carries_value) {
        return dvk_common::unexpected(
            Error::invalid_type("unit variant", "newtype variant").at(node));
    }
    // !A with nothing after it is an empty scalar and passes for a unit variant; !A 1 or !A []
    // does not.
    if (tagged && !variants[index].carries_value && !(node.is_scalar() && node.text().empty())) {
        return dvk_common::unexpected(Error::invalid_type(node, "unit variant"));
    }
    return index;
}

}  // namespace dvk_yaml
