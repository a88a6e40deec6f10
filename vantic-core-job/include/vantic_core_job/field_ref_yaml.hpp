#pragma once

// A field reference as a sink configuration writes it in YAML.

#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"
#include "vantic_core_job/ids.hpp"

namespace vantic_core_job {

// A text scalar split at its first '/', so that field names may hold slashes
// ("source/status/display" names the field "status/display"); a text that is
// no reference is the YAML reader's custom error at the node.
[[nodiscard]] dvk_yaml::Result<ComponentFieldRef> read_field_ref(const dvk_yaml::Node& node);

}  // namespace vantic_core_job
