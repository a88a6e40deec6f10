/*
 * Converts node ids to and from YAML scalars through their text form; a value that is no scalar or
 * does not parse becomes a YAML error tied to its place.
 */
#include "opcua_binding/node_id_yaml.hpp"

#include <utility>

namespace opcua_binding {

dvk_yaml::Result<NodeId> read_node_id(const dvk_yaml::Node& value) {
    if (!value.is_scalar()) {
        return dvk_common::unexpected(dvk_yaml::Error::invalid_type(value, kNodeIdExpectation));
    }
    auto id = parse_node_id(value.text());
    if (!id) {
        return dvk_common::unexpected(dvk_yaml::Error::custom(to_string(id.error())).at(value));
    }
    return std::move(*id);
}

dvk_yaml::Node write_node_id(const NodeId& id) {
    return dvk_yaml::Node::string(to_string(id));
}

}  // namespace opcua_binding
