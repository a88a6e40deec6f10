#pragma once

// Node ids in YAML configurations: written and read as their text form.

#include <string_view>

#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"
#include "opcua_binding/node_id.hpp"

namespace opcua_binding {

// What a node id value must be, named when it is a mapping or a sequence.
inline constexpr std::string_view kNodeIdExpectation =
    "an OPC UA NodeId string representation according to OPC UA Part 6 - 5.3.1.10 "
    "(https://reference.opcfoundation.org/Core/Part6/v105/docs/5.3.1.10)";

// Any scalar, in any style, whose text parse_node_id accepts; a text it
// refuses fails with the NodeIdParseError's display text as the message, a
// collection with invalid type, expected kNodeIdExpectation.
[[nodiscard]] dvk_yaml::Result<NodeId> read_node_id(const dvk_yaml::Node& value);

// The display form as a text ("i=85", "ns=1;s=Device.42").
[[nodiscard]] dvk_yaml::Node write_node_id(const NodeId& id);

}  // namespace opcua_binding
