#pragma once

// A field reference as a sink configuration writes it in YAML.

#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"
#include "vantic_core_job/ids.hpp"

namespace vantic_core_job {

// A text scalar split at its first '/', so that field names may hold slashes
// ("source/status/display" names the field "status/display"); a text that is
// no reference is the YAML reader's custom error at the node.
[[nodiscard]] dvk_yaml::Result<ComponentFieldRef> read_field_ref(const dvk_yaml::Node& node);

// Whether a setting is tagged "!ref" (true) or "!const" (false); any other
// tag, or none, is the YAML reader's unknown-variant error.
[[nodiscard]] dvk_yaml::Result<bool> read_ref_tag(const dvk_yaml::Node& node);

// A setting given either as a literal ("!const", read from the tagged node by
// `read_literal`) or as a field reference ("!ref"). `Setting` is made with its
// static `constant(literal)` and `ref(ComponentFieldRef)`.
template <class Setting, class ReadLiteral>
[[nodiscard]] dvk_yaml::Result<Setting> read_const_or_ref(const dvk_yaml::Node& node,
                                                          const ReadLiteral& read_literal) {
    DVK_TRY_ASSIGN(const bool is_ref, read_ref_tag(node));
    if (is_ref) {
        return read_field_ref(node).transform(&Setting::ref);
    }
    return read_literal(node).transform(
        [](auto&& literal) { return Setting::constant(std::forward<decltype(literal)>(literal)); });
}

}  // namespace vantic_core_job
