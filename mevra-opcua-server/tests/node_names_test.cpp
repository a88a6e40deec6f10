/*
 * Checks how the texts of a node are made from templates and how a node id is made from a text.
 * Small sample objects supply the kind, name and id of a node and of its parent; most tests then
 * run a table of inputs with the expected texts. The pieces are tested first, namely type text,
 * placeholder replacement, escaping and id conversion, and then the template functions that chain
 * them. Failure cases look at the error kind, its text and whether it carries a cause.
 */
#include "mevra_opcua_server/node_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mevra_opcua_server {
namespace {

using Tag = MevraNodeKind::Tag;

struct Object {
    MevraNodeKind kind;
    std::string name;
    MevraId id;
    // The tests call this on temporaries such as device().naming(). The Object then lives until
    // the end of the full expression, so the function that receives the naming can use it
    // throughout its call.
    [[nodiscard]] NodeNaming naming() const { return {kind, name, id}; }
};

Object device() {
    return {MevraNodeKind(Tag::Device), "Core Switch", MevraId::number(2050)};
}
Object site() {
    return {MevraNodeKind(Tag::Group), "Site A", MevraId::number(50)};
}
Object root() {
    return {MevraNodeKind(Tag::Root), "Root", MevraId::string("root")};
}

TEST(NodeNamesTest, TypeTextIsTheKindOrTheSensorsKindName) {
    struct Case {
        MevraNodeKind kind;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {MevraNodeKind(Tag::Root), "Root"},
        {MevraNodeKind(Tag::Probe), "Probe"},
        {MevraNodeKind(Tag::Device), "Device"},
        {MevraNodeKind(Tag::Group), "Group"},
        {MevraNodeKind(Tag::Channel), "Channel"},
        {MevraNodeKind::sensor({"Ping", {}}), "Ping"},
        {MevraNodeKind::sensor({}), "Sensor"},
        {MevraNodeKind::sensor({"", {{MevraId::number(0), "c"}}}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(type_text(c.kind), c.expected);
    }
}

// The order the cases pin down is own type, own name, own id, then the parent's placeholders, with
// later steps working on the text that earlier ones left. The own steps do not touch %PARENT_TYPE,
// because it contains "_TYPE" but not "%TYPE".
TEST(NodeNamesTest, PlaceholdersAreReplacedInTheirFixedOrder) {
    struct Case {
        std::string template_text;
        Object node;
        Object parent;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"%TYPE", device(), site(), "Device"},
        {"%NAME", device(), site(), "Core Switch"},
        {"%ID", device(), site(), "2050"},
        {"%PARENT_TYPE", device(), site(), "Group"},
        {"%PARENT_NAME", device(), site(), "Site A"},
        {"%PARENT_ID", device(), site(), "50"},
        {"%TYPE%ID", device(), site(), "Device2050"},
        {"%PARENT_TYPE %PARENT_NAME %PARENT_ID", device(), root(), "Root Root root"},
        {"%ID-%ID %NAME", device(), site(), "2050-2050 Core Switch"},
        {"no placeholders", device(), site(), "no placeholders"},
        {"100% %X %", device(), site(), "100% %X %"},
        // A name holding "%TYPE" is not expanded again, one holding "%ID" or a
        // parent placeholder is, by the later steps.
        {"%NAME",
         {MevraNodeKind(Tag::Device), "a %TYPE b", MevraId::number(1)},
         site(),
         "a %TYPE b"},
        {"%NAME", {MevraNodeKind(Tag::Device), "a %ID b", MevraId::number(1)}, site(), "a 1 b"},
        {"%NAME",
         {MevraNodeKind(Tag::Device), "in %PARENT_NAME", MevraId::number(1)},
         site(),
         "in Site A"},
        {"%ID", {MevraNodeKind(Tag::Device), "n", MevraId::number(-7)}, site(), "-7"},
        {"%ID", {MevraNodeKind(Tag::Device), "n", MevraId::string("x y")}, site(), "x y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.template_text + " / " + c.node.name);
        EXPECT_EQ(expand_display_template(c.template_text, c.node.naming(), c.parent.naming()),
                  c.expected);
        // Running the two halves by hand must give the same text as the full expansion, own
        // placeholders first. For the name "in %PARENT_NAME" the own half leaves "in
        // %PARENT_NAME", and only the parent half turns it into "in Site A".
        EXPECT_EQ(apply_parent_placeholders(
                      apply_own_placeholders(c.template_text, c.node.naming()), c.parent.naming()),
                  c.expected);
    }
}

// Each of the eight reserved characters gets an & in front, and & itself is doubled, so "a.b"
// becomes "a&.b". Non-ASCII letters pass through unchanged.
TEST(NodeNamesTest, BrowseNamesEscapeTheRelativePathCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"a.b", "a&.b"},
        {"&", "&&"},
        {"!#&./:<>", "&!&#&&&.&/&:&<&>"},
        {"Site A/Router", "Site A&/Router"},
        {"", ""},
        {"ünïcödé:x", "ünïcödé&:x"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(escape_browse_name(text), expected);
    }
    const Object router{MevraNodeKind(Tag::Device), "Router", MevraId::number(3)};
    // Escaping runs on the expanded text, not on the names alone: the slash here comes from the
    // template and is escaped all the same.
    EXPECT_EQ(expand_name_template("%PARENT_NAME/%NAME", router.naming(), site().naming()),
              "Site A&/Router");
    // The display name is not escaped.
    EXPECT_EQ(expand_display_template("%PARENT_NAME/%NAME", router.naming(), site().naming()),
              "Site A/Router");
}

TEST(NodeNamesTest, NodeIdTextsBecomeNumericOrStringIdsInNamespaceOne) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A text that reads as a signed 32-bit integer becomes a numeric id, stored as unsigned, so -7
    // wraps to 4294967296 - 7 = 4294967289. 2147483648 is one above the signed range and stays a
    // string id, although it would fit the unsigned number.
    const std::vector<Case> cases = {
        {"1001", "ns=1;i=1001"},
        {"+42", "ns=1;i=42"},
        {"-7", "ns=1;i=4294967289"},
        {"-2147483648", "ns=1;i=2147483648"},
        {"2147483648", "ns=1;s=2147483648"},
        {"12abc", "ns=1;s=12abc"},
        {"Device2050", "ns=1;s=Device2050"},
        {"root", "ns=1;s=root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = make_node_id_string(c.text);
        ASSERT_TRUE(id);
        EXPECT_EQ(opcua_binding::to_string(*id), c.expected);
    }
    auto empty = make_node_id_string("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, *opcua_binding::node_id_string(1, ""));

    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end at "a" and make a valid id.
    auto nul = make_node_id_string(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), NodeTemplateError::Kind::CouldNotCreateNodeId);
    EXPECT_EQ(to_string(nul.error()), "Could not create NodeId");
    EXPECT_TRUE(nul.error().cause().has_value());
}

TEST(NodeNamesTest, NodeIdTemplatesExpandThenConvert) {
    const Object ping{MevraNodeKind::sensor({"Ping", {}}), "Ping 8.8.8.8", MevraId::number(1001)};
    const NodeNameTemplates defaults;
    EXPECT_EQ(expand_name_template(defaults.browse_name, ping.naming(), device().naming()), "Ping");
    EXPECT_EQ(expand_display_template(defaults.display_name, ping.naming(), device().naming()),
              "Ping 8.8.8.8");
    EXPECT_EQ(*node_id_from_template(defaults.node_id, ping.naming(), device().naming()),
              opcua_binding::node_id_numeric(1, 1001));
    // "Device2050" is not a number as a whole, so the result is a string id even though it ends in
    // digits.
    EXPECT_EQ(*node_id_from_template("%TYPE%ID", device().naming(), site().naming()),
              *opcua_binding::node_id_string(1, "Device2050"));
    // What counts is the expanded text, not where it came from: a name of digits gives the numeric
    // id 123, and the object's own id 9 plays no part.
    const Object digits{MevraNodeKind(Tag::Device), "123", MevraId::number(9)};
    EXPECT_EQ(*node_id_from_template("%NAME", digits.naming(), site().naming()),
              opcua_binding::node_id_numeric(1, 123));
    const Object nul{MevraNodeKind(Tag::Device), std::string("a\0b", 3), MevraId::number(9)};
    EXPECT_FALSE(node_id_from_template("%NAME", nul.naming(), site().naming()));
}

// An error made without an underlying failure has no cause, unlike the one for a NUL in a node id.
TEST(NodeNamesTest, ErrorTexts) {
    EXPECT_EQ(to_string(NodeTemplateError::empty_template()),
              "Cannot parse an empty template value");
    EXPECT_EQ(to_string(NodeTemplateError::parse_error()), "Template string could not be parsed");
    EXPECT_FALSE(NodeTemplateError::empty_template().cause().has_value());
}

}  // namespace
}  // namespace mevra_opcua_server
