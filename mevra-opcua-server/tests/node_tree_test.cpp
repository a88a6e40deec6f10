/*
 * Checks the way from a tree of monitored objects to nodes on an OPC UA server. The first tests
 * convert an object tree with name templates and inspect the resulting nodes in memory: ids,
 * names, parent links, skipped nodes, clashing node ids and walking order. The server tests then
 * write converted or hand-made trees to a server on loopback and read them back through a client.
 * Where messages matter, a capture has to be in place before the step that logs them.
 */
#include "mevra_opcua_server/node_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_records.hpp"
#include "dvk_tracing/capture.hpp"
#include "opcua_binding/server_builder.hpp"
#include "ua_reader.hpp"

namespace mevra_opcua_server {
namespace {

using Tag = MevraNodeKind::Tag;
using testing::BrowsedChild;

std::string text(const CustomNodeId& id) {
    return opcua_binding::to_string(id.id);
}

// Gives one chain of four objects below the root: probe 1, group 50, device 2050 and sensor 1001.
// Tests that expect exactly one child per level rely on this shape.
MevraNode site_tree() {
    MevraNode root = MevraNode::root();
    for (const auto& object : testing::site_objects()) {
        add_tagged_object(root, object, "site");
    }
    add_tagged_sensors(root, {testing::site_sensor()}, "site");
    return root;
}

MevraNode device(std::int32_t id, std::string name, std::vector<std::string> tags = {"t"}) {
    return MevraNode{
        MevraId::number(id), MevraNodeKind(Tag::Device), std::move(name), std::move(tags), {}};
}

// Needs a node with at least one child. The check on the count is an EXPECT because an ASSERT
// cannot be used in a function that returns a value, so it records a wrong count but does not stop
// the function. The result refers into the given tree, which must outlive it.
const OpcUaNode& only_child(const OpcUaNode& node) {
    EXPECT_EQ(node.children.size(), 1U);
    return node.children.begin()->second;
}

TEST(NodeTreeTest, RootNodeIsTheFolderRootInTheObjectsFolder) {
    const OpcUaNode root = create_root_node();
    EXPECT_EQ(root.id, MevraId::string("root"));
    EXPECT_EQ(root.kind.tag(), Tag::Root);
    EXPECT_EQ(root.name, "Root");
    EXPECT_EQ(root.display_name.text, "Root");
    EXPECT_EQ(root.browse_name.text, "Root");
    EXPECT_EQ(text(root.node_id), "ns=1;s=root");
    // i=85 is the standard Objects folder. It is in namespace 0, which the text form leaves out,
    // while the program's own nodes carry ns=1.
    EXPECT_EQ(text(root.parent_id), "i=85");
    EXPECT_EQ(root.parent_name, "");
    EXPECT_FALSE(root.marked_for_export);
}

TEST(NodeTreeTest, DefaultTemplatesNameEveryLevelOfTheSite) {
    auto tree = convert_tree(site_tree(), NodeNameTemplates{});
    ASSERT_TRUE(tree);
    EXPECT_EQ(text(tree->node_id), "ns=1;s=root");
    struct Level {
        std::string browse_name, display_name, node_id, parent_id, parent_name;
        bool marked;
    };
    // Each row's parent_id is the node_id of the row before it, starting from the root, so the
    // table also checks that the links form one chain. The probe is the one level that is not
    // marked for export.
    const std::vector<Level> expected = {
        {"Probe", "Local Probe", "ns=1;i=1", "ns=1;s=root", "Root", false},
        {"Group", "Site A", "ns=1;i=50", "ns=1;i=1", "Local Probe", true},
        {"Device", "Core Switch", "ns=1;i=2050", "ns=1;i=50", "Site A", true},
        {"Ping", "Ping 8.8.8.8", "ns=1;i=1001", "ns=1;i=2050", "Core Switch", true},
    };
    // Points at the current level and moves one child down per row. After the loop it stands on
    // the sensor, which the checks below the loop use.
    const OpcUaNode* node = &*tree;
    for (const Level& level : expected) {
        SCOPED_TRACE(level.display_name);
        node = &only_child(*node);
        EXPECT_EQ(node->browse_name.text, level.browse_name);
        EXPECT_EQ(node->display_name.text, level.display_name);
        EXPECT_EQ(text(node->node_id), level.node_id);
        EXPECT_EQ(text(node->parent_id), level.parent_id);
        EXPECT_EQ(node->parent_name, level.parent_name);
        EXPECT_EQ(node->marked_for_export, level.marked);
    }
    EXPECT_TRUE(node->children.empty());
    EXPECT_EQ(node->kind.sensor_kind().channels.size(), 2U);
}

TEST(NodeTreeTest, ParentPlaceholdersSeeTheConvertedParent) {
    // The three templates are for the browse name, the display name and the node id, in this
    // order.
    const NodeNameTemplates templates{"%PARENT_NAME/%NAME", "%NAME in %PARENT_TYPE",
                                      "%PARENT_ID.%ID"};
    auto tree = convert_tree(site_tree(), templates);
    ASSERT_TRUE(tree);
    const OpcUaNode& probe = only_child(*tree);
    EXPECT_EQ(probe.browse_name.text, "Root&/Local Probe");
    EXPECT_EQ(probe.display_name.text, "Local Probe in Root");
    // "root.1" and "1.50" are not integers, so both become string ids, although the second is made
    // of digits and a dot.
    EXPECT_EQ(text(probe.node_id), "ns=1;s=root.1");
    const OpcUaNode& group = only_child(probe);
    // %PARENT_NAME gives the parent's plain name. The probe's browse name "Root&/Local Probe" and
    // its display name "Local Probe in Root" do not leak into its children.
    EXPECT_EQ(group.browse_name.text, "Local Probe&/Site A");
    EXPECT_EQ(text(group.node_id), "ns=1;s=1.50");
}

// A nested object of kind Root stays in the tree under its own key, 77, but takes the node id of
// the node above it. Its child therefore hangs under ns=1;s=root and sees "Root" as its parent's
// name, not "Inner root".
TEST(NodeTreeTest, RootKindNodesFoldIntoTheirParent) {
    MevraNode root = MevraNode::root();
    MevraNode inner{MevraId::number(77), MevraNodeKind(Tag::Root), "Inner root", {}, {}};
    MevraNode::add_child(inner, device(5, "Below inner root"));
    MevraNode::add_child(root, std::move(inner));
    auto tree = convert_tree(root, NodeNameTemplates{});
    ASSERT_TRUE(tree);
    const OpcUaNode& folded = tree->children.at(MevraId::number(77));
    EXPECT_EQ(text(folded.node_id), "ns=1;s=root");
    const OpcUaNode& below = folded.children.at(MevraId::number(5));
    EXPECT_EQ(text(below.parent_id), "ns=1;s=root");
    EXPECT_EQ(below.parent_name, "Root");
}

TEST(NodeTreeTest, NodeWhoseIdCannotBeMadeIsSkippedWithItsSubtree) {
    dvk_tracing::ScopedCapture capture;
    MevraNode root = MevraNode::root();
    // The length of 8 keeps the NUL and what follows it in the name. The node id template below is
    // %NAME, so the NUL reaches the node id and makes it fail.
    MevraNode bad = device(1, std::string("bad\0name", 8));
    MevraNode::add_child(bad, device(2, "below bad"));
    MevraNode::add_child(root, std::move(bad));
    MevraNode::add_child(root, device(3, "good"));
    auto tree = convert_tree(root, NodeNameTemplates{"%TYPE", "%NAME", "%NAME"});
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->children.size(), 1U);
    EXPECT_EQ(tree->children.begin()->second.name, "good");
    const auto events = capture->find("Could not create Opc Ua node, skipping all descendants");
    // One event for two lost objects: the child of the bad node is not tried on its own. The
    // sibling "good" is still converted, so a failure costs only its own branch.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, dvk_tracing::Level::Error);
    EXPECT_EQ(events[0].target, "mevra_opcua_server::job_service::tree::mevra::node");
    EXPECT_EQ(events[0].fields.at("error"), "Could not apply template");
    EXPECT_NE(events[0].fields.at("child").find("MevraNode"), std::string::npos);
}

// Conversion keeps both objects, since children are keyed by object id and not by node id. The
// clash is found afterwards by warn_new, which names the objects in walking order, so object 1
// comes first.
TEST(NodeTreeTest, ObjectsSharingANodeIdAreNamedInAWarning) {
    dvk_tracing::ScopedCapture capture;
    MevraNode root = MevraNode::root();
    MevraNode::add_child(root, device(1, "First"));
    MevraNode::add_child(root, device(2, "Second"));
    auto tree = convert_tree(root, NodeNameTemplates{"%TYPE", "%NAME", "same"});
    ASSERT_TRUE(tree);
    NodeIdClashes clashes;
    clashes.warn_new(*tree);
    const auto warnings =
        capture->find("Two objects get the same node id, only the first one gets a node");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, dvk_tracing::Level::Warn);
    EXPECT_EQ(warnings[0].fields.at("node_id"), "ns=1;s=same");
    EXPECT_EQ(warnings[0].fields.at("first"), "\"First\" (1)");
    EXPECT_EQ(warnings[0].fields.at("second"), "\"Second\" (2)");

    // Drops the warning from above, so that the check below sees only what the second tree causes.
    // The default templates give the site distinct node ids, hence no event.
    capture->clear();
    auto site = convert_tree(site_tree(), NodeNameTemplates{});
    ASSERT_TRUE(site);
    clashes.warn_new(*site);
    EXPECT_TRUE(capture->events().empty());
}

// Each tag check builds the tree anew; a clash is warned about when it
// appears, and again only after a tree without it.
TEST(NodeTreeTest, AClashIsWarnedAboutOnceWhileItLasts) {
    dvk_tracing::ScopedCapture capture;
    struct Check {
        const char* name;
        std::vector<std::int32_t> devices;
        std::size_t warned;  // in all, after the check
    };
    // The counts add up over the checks. The third device adds one warning to the first, which
    // makes 2; the tree with device 1 alone adds none but forgets both clashes, so device 2 coming
    // back makes 3.
    const std::vector<Check> checks = {
        {"two objects on one node id", {1, 2}, 1},
        {"unchanged", {1, 2}, 1},
        {"unchanged again", {1, 2}, 1},
        {"a third object on it", {1, 2, 3}, 2},
        {"the clashes gone", {1}, 2},
        {"one of them back", {1, 2}, 3},
    };
    // Must live across the loop: it remembers the clashes of the previous tree. A new one per
    // check would warn again for an unchanged tree.
    NodeIdClashes clashes;
    for (const Check& check : checks) {
        SCOPED_TRACE(check.name);
        MevraNode root = MevraNode::root();
        for (const std::int32_t id : check.devices) {
            MevraNode::add_child(root, device(id, "device " + std::to_string(id)));
        }
        auto tree = convert_tree(root, NodeNameTemplates{"%TYPE", "%NAME", "same"});
        ASSERT_TRUE(tree);
        clashes.warn_new(*tree);
        EXPECT_EQ(
            capture->count("Two objects get the same node id, only the first one gets a node"),
            check.warned);
    }
}

// Children are added out of order on purpose. The walk follows the order of the keys, where a
// string id sorts before the numbers: "s", then 10 with its children 11 and 12, then 20.
TEST(NodeTreeTest, PreOrderVisitsParentsFirstAndChildrenInKeyOrder) {
    MevraNode root = MevraNode::root();
    MevraNode group{MevraId::number(10), MevraNodeKind(Tag::Group), "g", {}, {}};
    MevraNode::add_child(group, device(12, "g/12"));
    MevraNode::add_child(group, device(11, "g/11"));
    MevraNode::add_child(root, device(20, "20"));
    MevraNode::add_child(root, std::move(group));
    MevraNode::add_child(root,
                         MevraNode{MevraId::string("s"), MevraNodeKind(Tag::Device), "s", {}, {}});
    auto tree = convert_tree(root, NodeNameTemplates{});
    ASSERT_TRUE(tree);
    std::vector<std::string> names;
    for_each_node(*tree, [&](const OpcUaNode& node) { names.push_back(node.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"Root", "s", "g", "g/11", "g/12", "20"}));
}

// A server on loopback without encryption, as the tests read it back.
struct LoopbackServer {
    // Has to stay declared before the server, because members are initialized in the order of
    // their declaration and build reads the port.
    std::uint16_t port = testing::free_port();
    opcua_binding::Server server = build(port);

    // Throws instead of using ASSERT, since it returns a value and runs while the struct is being
    // made. GoogleTest reports the exception as a failure of the test that declared the struct.
    static opcua_binding::Server build(std::uint16_t port) {
        auto builder = opcua_binding::ServerBuilder::create(port);
        if (!builder) {
            throw std::runtime_error("cannot create the server builder");
        }
        auto server = std::move(*builder).build();
        if (!server) {
            throw std::runtime_error("cannot start the server");
        }
        return std::move(*server);
    }
};

TEST(NodeTreeServerTest, TheSiteAppearsOnTheServerAsTheTemplatesName) {
    LoopbackServer server;
    auto tree = convert_tree(site_tree(), NodeNameTemplates{});
    ASSERT_TRUE(tree);
    write_tree_to_server(server.server, *tree);

    testing::UaReader reader(server.port);
    const auto in_objects = reader.children("i=85");
    // Searched for instead of compared as a whole, because the Objects folder also holds standard
    // nodes of the server itself.
    EXPECT_NE(std::find(in_objects.begin(), in_objects.end(),
                        BrowsedChild{"ns=1;s=root", "1:Root", "Root"}),
              in_objects.end());
    const std::vector<std::pair<std::string, BrowsedChild>> levels = {
        {"ns=1;s=root", {"ns=1;i=1", "1:Probe", "Local Probe"}},
        {"ns=1;i=1", {"ns=1;i=50", "1:Group", "Site A"}},
        {"ns=1;i=50", {"ns=1;i=2050", "1:Device", "Core Switch"}},
        {"ns=1;i=2050", {"ns=1;i=1001", "1:Ping", "Ping 8.8.8.8"}},
    };
    // Comparing the whole list shows that a level has its one expected child and nothing besides
    // it.
    for (const auto& [parent, child] : levels) {
        SCOPED_TRACE(parent);
        EXPECT_EQ(reader.children(parent), std::vector<BrowsedChild>{child});
    }
    EXPECT_TRUE(reader.children("ns=1;i=1001").empty());
}

TEST(NodeTreeServerTest, EmptyTreeWritesTheRootAloneAndRewritingAddsAndLogsNothing) {
    LoopbackServer server;
    auto empty = convert_tree(MevraNode::root(), NodeNameTemplates{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->children.empty());
    write_tree_to_server(server.server, *empty);
    auto tree = convert_tree(site_tree(), NodeNameTemplates{});
    ASSERT_TRUE(tree);
    write_tree_to_server(server.server, *tree);

    // Starts after the first two writes, so only the third one, which repeats a tree already on
    // the server, is listened to. It takes a filter of its own, and events are tolerated as long
    // as their level compares greater than Info.
    dvk_tracing::ScopedCapture capture(dvk_tracing::TargetFilter{});
    write_tree_to_server(server.server, *tree);
    for (const auto& event : capture->events()) {
        EXPECT_GT(event.level, dvk_tracing::Level::Info) << event.message;
    }
    testing::UaReader reader(server.port);
    // Still one child each after the repeated writes, so writing a node again does not add a
    // second reference to it.
    EXPECT_EQ(reader.children("ns=1;s=root").size(), 1U);
    EXPECT_EQ(reader.children("ns=1;i=2050").size(), 1U);
}

TEST(NodeTreeServerTest, SecondObjectWithTheSameNodeIdLendsItsChildrenToTheFirst) {
    LoopbackServer server;
    MevraNode root = MevraNode::root();
    MevraNode first = device(1, "First");
    MevraNode::add_child(first, device(11, "child of first"));
    MevraNode second = device(2, "Second");
    MevraNode::add_child(second, device(21, "child of second"));
    MevraNode::add_child(root, std::move(first));
    MevraNode::add_child(root, std::move(second));
    // Every node id is "same" but for the children, which keep theirs by name.
    auto tree = convert_tree(root, NodeNameTemplates{"%NAME", "%NAME", "%PARENT_TYPE%ID"});
    ASSERT_TRUE(tree);
    write_tree_to_server(server.server, *tree);

    testing::UaReader reader(server.port);
    EXPECT_EQ(reader.children("ns=1;s=root"),
              (std::vector<BrowsedChild>{{"ns=1;s=Root1", "1:First", "First"},
                                         {"ns=1;s=Root2", "1:Second", "Second"}}));
}

TEST(NodeTreeServerTest, ManyNodesAreWrittenAcrossLockBatches) {
    LoopbackServer server;
    MevraNode root = MevraNode::root();
    // Two full batches and a partial one at least, so the walk has to pass a batch boundary more
    // than once and also finish a batch that is not full.
    constexpr int kDevices = static_cast<int>(kNodesPerLock) * 2 + 17;
    MevraNode group{MevraId::number(1), MevraNodeKind(Tag::Group), "Group", {}, {}};
    for (int i = 0; i < kDevices; ++i) {
        MevraNode::add_child(group, device(1000 + i, "Device " + std::to_string(i)));
    }
    MevraNode::add_child(root, std::move(group));
    auto tree = convert_tree(root, NodeNameTemplates{});
    ASSERT_TRUE(tree);
    write_tree_to_server(server.server, *tree);

    testing::UaReader reader(server.port);
    const auto devices = reader.children("ns=1;i=1");
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(kDevices));
    // The set catches a device that shows up twice in place of a missing one, which the count
    // alone would let through.
    std::set<std::string> ids;
    for (const auto& child : devices) {
        ids.insert(child.node_id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDevices));
    EXPECT_TRUE(ids.contains("ns=1;i=1000"));
    EXPECT_TRUE(ids.contains("ns=1;i=" + std::to_string(1000 + kDevices - 1)));
}

TEST(NodeTreeServerTest, NodesThatCannotBeAddedAreLoggedAndTheWalkGoesOn) {
    LoopbackServer server;
    dvk_tracing::ScopedCapture capture;
    OpcUaNode tree = create_root_node();
    // Both nodes are copied from the root before it has children, so they start out as complete
    // nodes without descendants, and only the fields that matter are changed.
    OpcUaNode orphan = tree;
    orphan.id = MevraId::number(5);
    orphan.node_id = CustomNodeId{opcua_binding::node_id_numeric(1, 5)};
    orphan.parent_id = CustomNodeId{opcua_binding::node_id_numeric(1, 999)};  // never added
    OpcUaNode fine = tree;
    fine.id = MevraId::number(6);
    fine.name = "Fine";
    fine.browse_name = BrowseName{"Fine"};
    fine.display_name = DisplayName{"Fine"};
    fine.node_id = CustomNodeId{opcua_binding::node_id_numeric(1, 6)};
    fine.parent_id = tree.node_id;
    // The orphan's key 5 sorts before 6, so its failure comes first and the good node shows that
    // the walk went on after it.
    tree.children.emplace(orphan.id, orphan);
    tree.children.emplace(fine.id, fine);
    write_tree_to_server(server.server, tree);

    const auto errors = capture->find("Could not add node to OPC UA server");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].target, "mevra_opcua_server::job_service::tree::opcua::server");
    testing::UaReader reader(server.port);
    EXPECT_EQ(reader.children("ns=1;s=root"),
              (std::vector<BrowsedChild>{{"ns=1;i=6", "1:Fine", "Fine"}}));
}

}  // namespace
}  // namespace mevra_opcua_server
