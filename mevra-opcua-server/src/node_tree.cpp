/*
 * Turns a tree of Mevra nodes into a tree of OPC UA nodes and adds the result to a running server.
 * Conversion goes from the top down, because a node's ids and names are built from templates that
 * also see its already converted parent. A child that cannot be converted is logged and left out
 * with everything below it, while its siblings go on. The finished tree can be checked for objects
 * that share a node id; that check remembers the clashes of its previous run. Writing walks the
 * tree parent first and takes the server lock in batches.
 */
#include "mevra_opcua_server/node_tree.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_tracing.hpp"
#include "vantic_sink_opcua/config.hpp"

namespace mevra_opcua_server {

namespace {

constexpr std::string_view kConversionTarget = "mevra_opcua_server::job_service::tree::mevra::node";
constexpr std::string_view kServerTarget = "mevra_opcua_server::job_service::tree::opcua::server";

std::string node_id_text(const CustomNodeId& id) {
    return opcua_binding::to_string(id.id);
}

// "<name>" (<id>), as the warning about a shared node id names an object.
std::string object_text(const OpcUaNode& node) {
    return dvk_common::debug_quoted(node.name) + " (" + to_string(node.id) + ")";
}

}  // namespace

// Recurses through the children, so one call prints the whole subtree.
std::string to_debug_string(const OpcUaNode& node) {
    return dvk_common::DebugStruct("OpcUaNode")
        .field("id", to_debug_string(node.id))
        .field("kind", to_debug_string(node.kind))
        .field("name", dvk_common::debug_quoted(node.name))
        .field("display_name", dvk_common::debug_quoted(node.display_name.text))
        .field("browse_name", dvk_common::debug_quoted(node.browse_name.text))
        .field("node_id", dvk_common::debug_quoted(node_id_text(node.node_id)))
        .field("parent_id", dvk_common::debug_quoted(node_id_text(node.parent_id)))
        .field("parent_name", dvk_common::debug_quoted(node.parent_name))
        .field("marked_for_export", dvk_common::debug_bool(node.marked_for_export))
        .field("children", dvk_common::debug_map(
                               node.children, [](const MevraId& id) { return to_debug_string(id); },
                               [](const OpcUaNode& child) { return to_debug_string(child); }))
        .finish();
}

// Returns the node found by the previous call and looks up its successor before returning. Each
// entry of pending_ is a range of siblings still to visit, so a deep tree costs entries there and
// no call stack. The walk keeps pointers and iterators into the children maps, so the tree must
// outlive it and stay unchanged. After the last node it returns null, also on repeated calls.
const OpcUaNode* PreOrderWalk::next() {
    const OpcUaNode* current = next_;
    if (current == nullptr) {
        return nullptr;
    }
    if (!current->children.empty()) {
        pending_.emplace_back(current->children.begin(), current->children.end());
    }
    next_ = nullptr;
    // With a root over A and B, and A1 below A: returning A prepares A1; returning A1 finds its
    // range used up, drops it and goes on with B from the range below.
    while (!pending_.empty()) {
        auto& [position, end] = pending_.back();
        if (position != end) {
            next_ = &position->second;
            // Moving on before the descent lets this level resume with the next sibling later.
            ++position;
            break;
        }
        pending_.pop_back();
    }
    return current;
}

OpcUaNode create_root_node() {
    OpcUaNode root;
    root.id = MevraId::string("root");
    root.kind = MevraNodeKind(MevraNodeKind::Tag::Root);
    root.name = "Root";
    root.display_name = DisplayName{"Root"};
    root.browse_name = BrowseName{"Root"};
    // "root" is no number and holds no NUL: this cannot fail.
    root.node_id = CustomNodeId{make_node_id_string("root").value()};
    root.parent_id = CustomNodeId{vantic_sink_opcua::default_parent_node()};
    return root;
}

// Expanding the node id template is the one step that can fail, so it comes before the rest is
// filled in. The parent must already be converted, since its node id and display name are copied
// from it. The children stay empty here; to_opcua_nodes adds them.
dvk_common::Result<OpcUaNode, JobServiceError> create_opcua_node(
    const MevraNode& node, const OpcUaNode& parent, const NodeNameTemplates& templates) {
    const NodeNaming own{node.kind, node.name, node.id};
    const NodeNaming parent_naming = parent.naming();
    auto node_id = node_id_from_template(templates.node_id, own, parent_naming);
    if (!node_id) {
        return dvk_common::unexpected(JobServiceError::template_error(std::move(node_id).error()));
    }
    OpcUaNode converted;
    converted.id = node.id;
    converted.kind = node.kind;
    converted.name = node.name;
    converted.parent_id = parent.node_id;
    converted.parent_name = parent.display_name.text;
    converted.marked_for_export = node.tagged();
    converted.browse_name =
        BrowseName{expand_name_template(templates.browse_name, own, parent_naming)};
    converted.display_name =
        DisplayName{expand_display_template(templates.display_name, own, parent_naming)};
    converted.node_id = CustomNodeId{std::move(*node_id)};
    return converted;
}

dvk_common::Result<OpcUaNode, JobServiceError> to_opcua_nodes(const MevraNode& node,
                                                              const OpcUaNode& parent,
                                                              const NodeNameTemplates& templates) {
    OpcUaNode converted;
    if (node.kind.tag() == MevraNodeKind::Tag::Root) {
        // A Root node gets no node of its own: it stands for the parent passed in, and its
        // children hang below that parent's node id.
        converted = parent;
    } else {
        auto created = create_opcua_node(node, parent, templates);
        if (!created) {
            return created;
        }
        converted = std::move(*created);
    }
    // A failure below is logged here and not passed up, so an error returned from this function
    // concerns `node` itself.
    for (const auto& [key, child] : node.children) {
        auto below = to_opcua_nodes(child, converted, templates);
        if (!below) {
            DVK_ERROR(kConversionTarget, "Could not create Opc Ua node, skipping all descendants",
                      {"error", to_string(below.error())}, {"child", to_debug_string(child)});
            continue;
        }
        converted.children.insert_or_assign(key, std::move(*below));
    }
    return converted;
}

dvk_common::Result<OpcUaNode, JobServiceError> convert_tree(const MevraNode& root,
                                                            const NodeNameTemplates& templates) {
    const OpcUaNode top = create_root_node();
    return to_opcua_nodes(root, top, templates);
}

// A clash is warned about when the previous call did not have it. One that persists stays quiet,
// and one that goes away and comes back is reported again.
void NodeIdClashes::warn_new(const OpcUaNode& tree) {
    std::unordered_map<std::string, const OpcUaNode*> first_with;
    std::set<std::pair<std::string, MevraId>> found;
    for_each_node(tree, [&](const OpcUaNode& node) {
        // try_emplace leaves an existing entry alone, so the map keeps the object that was visited
        // first.
        auto [entry, added] = first_with.try_emplace(node_id_text(node.node_id), &node);
        // The same object met twice (a folded Root node copies its parent) is no clash.
        if (added || entry->second->id == node.id) {
            return;
        }
        // The second object is part of the key, so three objects with one node id give two
        // warnings.
        const auto [clash, first_in_tree] = found.emplace(entry->first, node.id);
        if (first_in_tree && !last_.contains(*clash)) {
            DVK_WARN(kConversionTarget,
                     "Two objects get the same node id, only the first one gets a node",
                     {"node_id", entry->first}, {"first", object_text(*entry->second)},
                     {"second", object_text(node)});
        }
    });
    last_ = std::move(found);
}

void write_tree_to_server(opcua_binding::Server& server, const OpcUaNode& tree) {
    dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kServerTarget, "write_tree_to_server");
    // Printing the whole tree is costly, so the text is built only when the level is enabled.
    if (dvk_tracing::enabled(dvk_tracing::Level::Debug, kServerTarget)) {
        span.record({"tree", to_debug_string(tree)});
    }
    // Parents come before their children, because adding a node names its parent's id.
    PreOrderWalk walk(tree);
    const OpcUaNode* node = walk.next();
    // The lock is given up after kNodesPerLock nodes so that others can reach the server in
    // between. A tree of twice that number plus one takes three locks.
    while (node != nullptr) {
        opcua_binding::ServerLock lock = server.lock();
        for (std::size_t handled = 0; node != nullptr && handled < kNodesPerLock;
             ++handled, node = walk.next()) {
            auto exists = opcua_binding::node_exists(lock, node->node_id.id);
            if (!exists) {
                DVK_ERROR(kServerTarget, "Could not check if node exists on OPC UA server",
                          {"error", to_string(exists.error())});
                continue;
            }
            // An existing node is left as it is, so a repeated call adds what is missing but does
            // not update names.
            if (*exists) {
                continue;
            }
            auto added =
                opcua_binding::add_object_node(lock, node->node_id.id, node->parent_id.id,
                                               node->browse_name.text, node->display_name.text, "");
            if (!added) {
                DVK_ERROR(kServerTarget, "Could not add node to OPC UA server",
                          {"error", to_string(added.error())});
            }
        }
    }
}

}  // namespace mevra_opcua_server
