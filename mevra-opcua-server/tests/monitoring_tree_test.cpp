/*
 * Checks how object ids are parsed and ordered, and how tagged records are folded into one tree of
 * nodes. The tree cases mostly start from an empty root, feed it records one after another, then
 * walk down through `children` by id and look at name, kind and tags. A node is identified by its
 * id below its parent: the first one to arrive fixes name and kind, and later ones add tags, so
 * the order of the calls is part of what is tested. `children.at` throws when an id is missing, so
 * a tree of the wrong shape fails the test at that step.
 */
#include "mevra_opcua_server/monitoring_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_records.hpp"

namespace mevra_opcua_server {
namespace {

using mevra_api::ObjectKind;
using mevra_api::ReferencedObject;

// A text becomes a number only if all of it is digits with at most one leading sign and the value
// fits 32 bits. Anything else, the empty text included, is kept unchanged as a string id and is no
// error.
TEST(MevraIdTest, TextsThatAreSigned32BitNumbersBecomeNumbers) {
    struct Case {
        std::string text;
        MevraId expected;
    };
    // Both edges of the range are covered: 2147483647 is a number, one more stays a string. The
    // lowest value is written as -2147483647 - 1 because C++ reads 2147483648 first, which does
    // not fit a 32-bit int, and negates it afterwards.
    const std::vector<Case> cases = {
        {"42", MevraId::number(42)},
        {"+42", MevraId::number(42)},
        {"-7", MevraId::number(-7)},
        {"042", MevraId::number(42)},
        {"2147483647", MevraId::number(2147483647)},
        {"-2147483648", MevraId::number(-2147483647 - 1)},
        {"2147483648", MevraId::string("2147483648")},
        {"-2147483649", MevraId::string("-2147483649")},
        {"99999999999999999999999", MevraId::string("99999999999999999999999")},
        {"042x", MevraId::string("042x")},
        {"-", MevraId::string("-")},
        {"+", MevraId::string("+")},
        {"+-1", MevraId::string("+-1")},
        {"--1", MevraId::string("--1")},
        {" 1", MevraId::string(" 1")},
        {"1 ", MevraId::string("1 ")},
        {"", MevraId::string("")},
        {"root", MevraId::string("root")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mevra_id_from_text(c.text), c.expected);
    }
    // The spelling is not kept for numbers: "+42", "042" and "42" give the same id, which prints
    // as "42". The debug form also tells the two types apart.
    EXPECT_EQ(to_string(MevraId::number(-7)), "-7");
    EXPECT_EQ(to_string(mevra_id_from_text("+42")), "42");
    EXPECT_EQ(to_string(MevraId::string("a b")), "a b");
    EXPECT_EQ(to_debug_string(MevraId::string("a")), "String(\"a\")");
    EXPECT_EQ(to_debug_string(MevraId::number(5)), "Number(5)");
}

// Numbers compare by value, so 2 comes before 10, although as texts "10" would come first. The
// byte 0xc3 is negative where char is signed; comparing signed values would put it before "a".
TEST(MevraIdTest, TextsSortBeforeNumbersBytewiseAndNumbersByValue) {
    const std::vector<MevraId> ordered = {
        MevraId::string(""),  MevraId::string("a"),        MevraId::string("ab"),
        MevraId::string("b"), MevraId::string("\xc3\xa9"),  // a byte above 0x7f sorts last
        MevraId::number(-3),  MevraId::number(2),          MevraId::number(10),
    };
    // Comparing neighbours is enough for a list in ascending order, and each pair is checked in
    // both directions.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(to_debug_string(ordered[i]) + " < " + to_debug_string(ordered[i + 1]));
        EXPECT_LT(ordered[i], ordered[i + 1]);
        EXPECT_GT(ordered[i + 1], ordered[i]);
    }
}

ReferencedObject element(std::string id, ObjectKind kind, std::string name) {
    return ReferencedObject{std::move(id), kind, std::move(name), ""};
}

// `self` has to be filled before the return statement, which moves `id` and `name` away. `path`
// runs from the root down to the parent and does not contain the object itself.
mevra_api::ObjectOverview object(std::string id, ObjectKind kind, std::string name,
                                 std::vector<ReferencedObject> path) {
    ReferencedObject self{id, kind, name, ""};
    return mevra_api::ObjectOverview{std::move(id), std::move(name), std::move(path),
                                     std::move(self)};
}

std::vector<ReferencedObject> root_only() {
    return {element("0", ObjectKind::Root, "Root")};
}

// The root's id is the text "root", not the number 0 that a path's first element carries in these
// tests.
TEST(MonitoringTreeTest, RootNodeIsNamedRootWithoutTags) {
    const MevraNode root = MevraNode::root();
    EXPECT_EQ(root.id, MevraId::string("root"));
    EXPECT_EQ(root.kind.tag(), MevraNodeKind::Tag::Root);
    EXPECT_EQ(root.name, "Root");
    EXPECT_TRUE(root.tags.empty());
    EXPECT_TRUE(root.children.empty());
}

TEST(MonitoringTreeTest, ObjectsHangBelowTheirPathWithoutThePathsFirstElement) {
    MevraNode root = MevraNode::root();
    for (const auto& object : testing::site_objects()) {
        add_tagged_object(root, object, "site");
    }
    EXPECT_EQ(add_tagged_sensors(root, {testing::site_sensor()}, "ping"), 1U);

    // The path's first element gets no node, since the tree's own root stands for it. The sensor's
    // path meets the nodes the objects made, so there is still a single branch: 1, 50, 2050, 1001.
    ASSERT_EQ(root.children.size(), 1U);
    const MevraNode& probe = root.children.at(MevraId::number(1));
    EXPECT_EQ(probe.kind.tag(), MevraNodeKind::Tag::Probe);
    EXPECT_EQ(probe.name, "Local Probe");
    // A node that exists only because it lies on a path has no tags; a tag goes to the tagged
    // object alone, not to its ancestors.
    EXPECT_TRUE(probe.tags.empty());
    const MevraNode& group = probe.children.at(MevraId::number(50));
    EXPECT_EQ(group.kind.tag(), MevraNodeKind::Tag::Group);
    EXPECT_EQ(group.tags, std::vector<std::string>{"site"});
    const MevraNode& device = group.children.at(MevraId::number(2050));
    EXPECT_EQ(device.kind.tag(), MevraNodeKind::Tag::Device);
    EXPECT_EQ(device.name, "Core Switch");
    EXPECT_EQ(device.tags, std::vector<std::string>{"site"});
    ASSERT_EQ(device.children.size(), 1U);
    const MevraNode& sensor = device.children.at(MevraId::number(1001));
    EXPECT_EQ(sensor.name, "Ping 8.8.8.8");
    EXPECT_EQ(sensor.tags, std::vector<std::string>{"ping"});
    EXPECT_EQ(
        sensor.kind,
        MevraNodeKind::sensor(SensorKind{
            "Ping", {{MevraId::number(0), "Ping Time"}, {MevraId::number(1), "Packet Loss"}}}));
}

// An empty path must work like a path with just the root: there is no first element to drop, and
// the object still lands directly below the root.
TEST(MonitoringTreeTest, ObjectWithOneElementPathIsAChildOfTheRoot) {
    MevraNode root = MevraNode::root();
    add_tagged_object(root, object("7", ObjectKind::Device, "Top", root_only()), "t");
    add_tagged_object(root, object("8", ObjectKind::Device, "No path", {}), "t");
    ASSERT_EQ(root.children.size(), 2U);
    EXPECT_EQ(root.children.at(MevraId::number(7)).name, "Top");
    EXPECT_EQ(root.children.at(MevraId::number(8)).name, "No path");
}

// Id 9 lies below both 1 and 2 and gives two nodes with separate tags. The third call finds 9
// below 1 again, so it adds "t2" there and leaves the name "in A".
TEST(MonitoringTreeTest, SameIdIsOneNodePerParent) {
    MevraNode root = MevraNode::root();
    const std::vector<ReferencedObject> under_a = {root_only()[0],
                                                   element("1", ObjectKind::Group, "A")};
    const std::vector<ReferencedObject> under_b = {root_only()[0],
                                                   element("2", ObjectKind::Group, "B")};
    add_tagged_object(root, object("9", ObjectKind::Device, "in A", under_a), "t1");
    add_tagged_object(root, object("9", ObjectKind::Device, "in B", under_b), "t1");
    add_tagged_object(root, object("9", ObjectKind::Device, "in A again", under_a), "t2");
    EXPECT_EQ(root.children.at(MevraId::number(1)).children.at(MevraId::number(9)).tags,
              (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(root.children.at(MevraId::number(1)).children.at(MevraId::number(9)).name, "in A");
    EXPECT_EQ(root.children.at(MevraId::number(2)).children.at(MevraId::number(9)).tags,
              (std::vector<std::string>{"t1"}));
}

// Tags are appended without looking for duplicates: the same sensor read twice under "t1" is one
// node with the tags "t1", "t1".
TEST(MonitoringTreeTest, SensorReadTwiceListsEachReading) {
    for (const auto& [second, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{"t2", {"t1", "t2"}},
                                                                       {"t1", {"t1", "t1"}}}) {
        SCOPED_TRACE(second);
        MevraNode root = MevraNode::root();
        add_tagged_sensors(root, {testing::site_sensor()}, "t1");
        add_tagged_sensors(root, {testing::site_sensor()}, second);
        const MevraNode& device = root.children.at(MevraId::number(1))
                                      .children.at(MevraId::number(50))
                                      .children.at(MevraId::number(2050));
        // Stops the test unless there is exactly one child, because dereferencing `begin()` of an
        // empty map is undefined.
        ASSERT_EQ(device.children.size(), 1U);
        EXPECT_EQ(device.children.begin()->second.tags, expected);
    }
}

// Node 50 is first made from a path, as a group without tags. Its own record arrives later as a
// device with another name, and only the tag "g" is taken from it; the child 2050 stays.
TEST(MonitoringTreeTest, AncestorTaggedLaterKeepsPathNameAndKindAndGainsTheTag) {
    MevraNode root = MevraNode::root();
    const std::vector<ReferencedObject> path = {root_only()[0],
                                                element("50", ObjectKind::Group, "From path")};
    add_tagged_object(root, object("2050", ObjectKind::Device, "Dev", path), "t");
    add_tagged_object(root, object("50", ObjectKind::Device, "From record", root_only()), "g");
    const MevraNode& group = root.children.at(MevraId::number(50));
    EXPECT_EQ(group.name, "From path");
    EXPECT_EQ(group.kind.tag(), MevraNodeKind::Tag::Group);
    EXPECT_EQ(group.tags, std::vector<std::string>{"g"});
    EXPECT_EQ(group.children.at(MevraId::number(2050)).name, "Dev");
}

// Merging goes one level deep. The tags of node 1 are joined, but its child 5 is replaced as a
// whole and loses the tag "x", while child 6, absent from the second node, stays. Adding a
// complete branch this way would therefore drop the tags of deeper nodes already in the tree.
TEST(MonitoringTreeTest, MergingAddsTagsAndReplacesChildrenOfTheSameId) {
    MevraNode parent = MevraNode::root();
    MevraNode first{
        MevraId::number(1), MevraNodeKind(MevraNodeKind::Tag::Group), "first", {"a"}, {}};
    MevraNode::add_child(first, MevraNode{MevraId::number(5), {}, "old child", {"x"}, {}});
    MevraNode::add_child(first, MevraNode{MevraId::number(6), {}, "kept child", {}, {}});
    MevraNode::add_child(parent, first);

    MevraNode second{
        MevraId::number(1), MevraNodeKind(MevraNodeKind::Tag::Device), "second", {"b"}, {}};
    MevraNode::add_child(second, MevraNode{MevraId::number(5), {}, "new child", {}, {}});
    MevraNode::add_child(parent, second);

    const MevraNode& merged = parent.children.at(MevraId::number(1));
    EXPECT_EQ(merged.name, "first");
    EXPECT_EQ(merged.kind.tag(), MevraNodeKind::Tag::Group);
    EXPECT_EQ(merged.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(merged.children.at(MevraId::number(5)).name, "new child");
    EXPECT_TRUE(merged.children.at(MevraId::number(5)).tags.empty());
    EXPECT_EQ(merged.children.at(MevraId::number(6)).name, "kept child");
}

// The order comes from the ids and not from the order of insertion. Sorting by the printed text
// would instead put "-3" and "10" before "a".
TEST(MonitoringTreeTest, ChildrenAreKeptInIdOrder) {
    MevraNode root = MevraNode::root();
    for (const char* id : {"10", "b", "-3", "a"}) {
        add_tagged_object(root, object(id, ObjectKind::Device, id, root_only()), "t");
    }
    std::vector<std::string> order;
    for (const auto& [id, child] : root.children) {
        order.push_back(to_string(id));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "-3", "10"}));
}

TEST(MonitoringTreeTest, KindsMapByNameAndPathSensorsHaveAnEmptySensorKind) {
    const std::vector<std::pair<ObjectKind, MevraNodeKind::Tag>> kinds = {
        {ObjectKind::Root, MevraNodeKind::Tag::Root},
        {ObjectKind::Probe, MevraNodeKind::Tag::Probe},
        {ObjectKind::Device, MevraNodeKind::Tag::Device},
        {ObjectKind::Group, MevraNodeKind::Tag::Group},
        {ObjectKind::Sensor, MevraNodeKind::Tag::Sensor},
        {ObjectKind::Channel, MevraNodeKind::Tag::Channel},
    };
    for (const auto& [api, tag] : kinds) {
        SCOPED_TRACE(std::string(kind_name(tag)));
        const MevraNode node = MevraNode::from_path_element(element("3", api, "n"));
        EXPECT_EQ(node.kind.tag(), tag);
        // This holds for the sensor kind too: a path element has no sensor type or channels to
        // take over, unlike the sensor record used above.
        EXPECT_TRUE(node.kind.sensor_kind().empty());
        EXPECT_EQ(to_debug_string(node.kind), mevra_api::kind_name(api));
    }
}

}  // namespace
}  // namespace mevra_opcua_server
