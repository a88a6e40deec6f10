#pragma once

// The export records of an OPC UA node tree: the exporter reads plain node
// views, the job service holds the tree; this joins the two.

#include <vector>

#include "mevra_opcua_server/exporter.hpp"
#include "mevra_opcua_server/node_tree.hpp"

namespace mevra_opcua_server {

// The object kind of the same name.
[[nodiscard]] mevra_api::ObjectKind export_kind(MevraNodeKind::Tag kind) noexcept;

// The rows of every node of the tree in pre-order, each node's own row
// followed by the rows of its channels.
[[nodiscard]] std::vector<ExportInformation> collect_export_information(const OpcUaNode& root);

}  // namespace mevra_opcua_server
