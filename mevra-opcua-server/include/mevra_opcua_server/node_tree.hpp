#pragma once

// The OPC UA node tree: one folder-like object node per node of the
// monitoring-object tree, named by the templates, all below one folder "Root"
// in the server's Objects folder. Rebuilt on every tag check; its nodes are
// written to the server only when their node id does not exist there yet.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "mevra_opcua_server/app_errors.hpp"
#include "mevra_opcua_server/monitoring_tree.hpp"
#include "mevra_opcua_server/node_names.hpp"
#include "opcua_binding/server.hpp"

namespace mevra_opcua_server {

struct OpcUaNode {
    MevraId id = MevraId::string("root");
    MevraNodeKind kind;
    std::string name;
    DisplayName display_name;
    BrowseName browse_name;
    CustomNodeId node_id;
    CustomNodeId parent_id;
    // The parent's display name.
    std::string parent_name;
    // The object carries a tag: it gets jobs.
    bool marked_for_export = false;
    std::map<MevraId, OpcUaNode> children;

    [[nodiscard]] NodeNaming naming() const noexcept { return {kind, name, id}; }

    friend bool operator==(const OpcUaNode&, const OpcUaNode&) = default;
};

// OpcUaNode { id: .., name: "..", node_id: "ns=1;i=5", .., children: {..} }.
[[nodiscard]] std::string to_debug_string(const OpcUaNode& node);

// Pre-order over a node tree: the node itself, then the subtree of each child
// in key order. The tree must outlive the walk and stay unchanged.
class PreOrderWalk {
  public:
    explicit PreOrderWalk(const OpcUaNode& root) : next_(&root) {}
    // The following node, or null at the end.
    [[nodiscard]] const OpcUaNode* next();

  private:
    using Iterator = std::map<MevraId, OpcUaNode>::const_iterator;
    const OpcUaNode* next_;
    std::vector<std::pair<Iterator, Iterator>> pending_;
};

// Calls `visit` with every node of the tree in pre-order.
template <class Visit>
void for_each_node(const OpcUaNode& root, Visit&& visit) {
    PreOrderWalk walk(root);
    while (const OpcUaNode* node = walk.next()) {
        visit(*node);
    }
}

// The folder "Root" (ns=1;s=root) in the Objects folder.
[[nodiscard]] OpcUaNode create_root_node();

// The node of `node` below `parent`, without children; TemplateError when
// its node id cannot be made.
[[nodiscard]] dvk_common::Result<OpcUaNode, JobServiceError> create_opcua_node(
    const MevraNode& node, const OpcUaNode& parent, const NodeNameTemplates& templates);

// The node with every descendant that converts; a child that fails is left
// out with its subtree (logged). A node of kind Root folds into `parent`: its
// result is a copy of `parent`, so its children hang below the parent.
[[nodiscard]] dvk_common::Result<OpcUaNode, JobServiceError> to_opcua_nodes(
    const MevraNode& node, const OpcUaNode& parent, const NodeNameTemplates& templates);

// The root node with the converted monitoring-object tree below it. Objects
// whose templates give one node id share one server node (NodeIdClashes).
[[nodiscard]] dvk_common::Result<OpcUaNode, JobServiceError> convert_tree(
    const MevraNode& root, const NodeNameTemplates& templates);

// The objects of the last tree that get no node, since an earlier object in
// pre-order has their node id: their folder never appears. A clash stays
// until the site or the templates change, so it is warned about when it
// first appears and not again with every tag check that rebuilds the tree.
class NodeIdClashes {
  public:
    // Logs at WARN each clash of `tree` that the last tree did not have.
    void warn_new(const OpcUaNode& tree);

  private:
    // The node id and the object left without a node.
    std::set<std::pair<std::string, MevraId>> last_;
};

// How many nodes `write_tree_to_server` handles under one taking of the
// server's lock: enough to keep the cost of locking small, few enough that
// the server's clients and sinks are not kept waiting by a large tree.
inline constexpr std::size_t kNodesPerLock = 256;

// Adds every node of the tree whose node id the server does not know yet, in
// pre-order (parents first). Existing nodes are left as they are; failures
// are logged and the walk goes on.
void write_tree_to_server(opcua_binding::Server& server, const OpcUaNode& tree);

}  // namespace mevra_opcua_server
