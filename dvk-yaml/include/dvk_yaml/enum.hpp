#pragma once

// Enumerations in YAML: variants without a value written by name, variants
// that carry a value written with a local tag (`!const text`). An untagged
// enumeration (one recognised by the shape of its value) is read by its own
// reader, which reports a value of no shape with Error::no_matching_variant.

#include <cstddef>
#include <span>
#include <string_view>

#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_yaml {

// A variant without a value in a value that was set aside untyped, in one of
// two shapes; returns the position of the variant in `names`:
// - a text that is exactly one of the names;
// - a mapping with one entry whose key is a name, or an integer giving the
//   position (from 0), and whose value is null or an empty mapping.
// Errors: a name not in the list "unknown variant `x`, expected one of `a`,
// `b`, `c`"; an integer key beyond the list "invalid value: integer `5`,
// expected variant index 0 <= i < N"; a mapping without exactly one entry
// invalid value, expected "map with a single key"; an entry value other than
// null or {} invalid type, expected "unit variant"; a key that is neither a
// text nor an integer invalid type, expected "variant identifier"; a number,
// boolean, null or sequence invalid type, expected "string or map".
Result<std::size_t> read_unit_variant(const Node& node, std::span<const std::string_view> names);

struct TaggedVariant {
    std::string_view name;
    bool carries_value = false;
};

// A variant of an enumeration written with local tags; returns its position
// in `variants`. The caller reads the value of a variant that carries one
// from the node itself (a tagged scalar keeps its text):
// - a node with a local tag `!name`: the name must be a variant's, else
//   "unknown variant `name`, expected `a` or `b`" (a lone `!` is named `!`);
//   a variant without a value wants an empty value (else invalid type,
//   expected "unit variant");
// - an untagged scalar is a variant name without a value: the name of a
//   variant that carries one fails with "invalid type: unit variant, expected
//   newtype variant", any other name that is no variant's with unknown variant;
// - an untagged mapping or sequence fails with invalid type, expected "a YAML
//   tag starting with '!'".
Result<std::size_t> read_tagged_variant(const Node& node, std::span<const TaggedVariant> variants);

}  // namespace dvk_yaml
