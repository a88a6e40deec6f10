/*
 * Checks the node tree on its own, without the parser: how a scalar's text, style and tag give its
 * type, how values and errors are worded, and how trees are built, searched and merged. Nodes come
 * from the static factories, and most tests run a table of inputs against expected results. The
 * wording matters beyond this file, because the reader and enum tests expect the same phrases
 * inside longer messages. Integer limits, positions and path order are therefore pinned down
 * exactly here.
 */
#include "dvk_yaml/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_yaml/error.hpp"

namespace {

using dvk_yaml::Node;
using dvk_yaml::ScalarStyle;
using dvk_yaml::ScalarType;

struct ResolutionCase {
    std::string text;
    ScalarStyle style;
    std::string tag;
    ScalarType type;
};

TEST(YamlScalarResolution, FollowsTheCoreSchemaAsTheTypedReaderSeesIt) {
    const auto plain = ScalarStyle::Plain;
    const auto quoted = ScalarStyle::DoubleQuoted;
    // Style, text and tag decide together. Quoted and block texts are Strings unless a core tag
    // says otherwise: quoted `5` with kIntTag is an Int. If the text does not fit the core tag,
    // the result is String, as for `abc` with kIntTag. The tag `!local` changes nothing, while a
    // global tag outside the core set makes even a plain `5` a String.
    const std::vector<ResolutionCase> cases = {
        {"", plain, "", ScalarType::Null},
        {"~", plain, "", ScalarType::Null},
        {"null", plain, "", ScalarType::Null},
        {"Null", plain, "", ScalarType::Null},
        {"NULL", plain, "", ScalarType::Null},
        {"nULL", plain, "", ScalarType::String},
        {"true", plain, "", ScalarType::Bool},
        {"True", plain, "", ScalarType::Bool},
        {"FALSE", plain, "", ScalarType::Bool},
        {"tRUE", plain, "", ScalarType::String},
        {"yes", plain, "", ScalarType::String},
        {"0", plain, "", ScalarType::Int},
        {"-0", plain, "", ScalarType::Int},
        {"+5", plain, "", ScalarType::Int},
        {"-5", plain, "", ScalarType::Int},
        {"0x1F", plain, "", ScalarType::Int},
        {"-0x1f", plain, "", ScalarType::Int},
        {"+0o17", plain, "", ScalarType::Int},
        {"0b101", plain, "", ScalarType::Int},
        {"18446744073709551616", plain, "", ScalarType::Int},  // beyond 64 bits
        {"0123", plain, "", ScalarType::String},               // leading zero: a text
        {"-007", plain, "", ScalarType::String},
        {"0x", plain, "", ScalarType::String},
        {"0x+5", plain, "", ScalarType::String},
        {"++5", plain, "", ScalarType::String},
        {"1_000", plain, "", ScalarType::String},
        {"1.5", plain, "", ScalarType::Float},
        {"-1.5e-3", plain, "", ScalarType::Float},
        {".5", plain, "", ScalarType::Float},
        {"1.", plain, "", ScalarType::Float},
        {"1e5", plain, "", ScalarType::Float},
        {"0123.5", plain, "", ScalarType::Float},
        {".inf", plain, "", ScalarType::Float},
        {"+.Inf", plain, "", ScalarType::Float},
        {"-.INF", plain, "", ScalarType::Float},
        {".NaN", plain, "", ScalarType::Float},
        {"inf", plain, "", ScalarType::String},
        {"nan", plain, "", ScalarType::String},
        {"1e400", plain, "", ScalarType::String},  // not finite
        {"1e", plain, "", ScalarType::String},
        {"12:30", plain, "", ScalarType::String},
        {"5", quoted, "", ScalarType::String},
        {"null", ScalarStyle::SingleQuoted, "", ScalarType::String},
        {"5", ScalarStyle::Literal, "", ScalarType::String},
        {"5", quoted, std::string(dvk_yaml::kIntTag), ScalarType::Int},
        {"abc", plain, std::string(dvk_yaml::kIntTag), ScalarType::String},
        {"5", plain, std::string(dvk_yaml::kStrTag), ScalarType::String},
        {"~", quoted, std::string(dvk_yaml::kNullTag), ScalarType::Null},
        {"5", plain, std::string(dvk_yaml::kFloatTag), ScalarType::Float},
        {"yes", plain, std::string(dvk_yaml::kBoolTag), ScalarType::String},
        {"5", plain, "!local", ScalarType::Int},
        {"5", quoted, "!local", ScalarType::String},
        {"5", plain, "tag:example.com,2024:x", ScalarType::String},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Node::scalar(c.text, c.style, c.tag).type(), c.type)
            << "text '" << c.text << "' style " << static_cast<int>(c.style) << " tag " << c.tag;
    }
}

TEST(YamlDescribe, NamesFoundValuesAsTheMessagesDo) {
    // Integers are shown in decimal whatever their notation, so `0x10` becomes 16 and `-0` becomes
    // 0. Outside the 64-bit ranges a suffix is added: 18446744073709551615 is the last value
    // without `as u128`, -9223372036854775808 the last without `as i128`. A whole float keeps its
    // `.0`, so 1e3 is shown as 1000.0 and cannot be taken for an integer.
    const std::vector<std::pair<Node, std::string>> cases = {
        {Node::scalar("abc"), R"(string "abc")"},
        {Node::string("5"), R"(string "5")"},
        {Node::string("q\"b\\s\n\t\r\x01"), R"(string "q\"b\\s\n\t\r\u{1}")"},
        {Node::scalar("5"), "integer `5`"},
        {Node::scalar("0x10"), "integer `16`"},
        {Node::scalar("+7"), "integer `7`"},
        {Node::scalar("-1"), "integer `-1`"},
        {Node::scalar("-0"), "integer `0`"},
        {Node::scalar("18446744073709551615"), "integer `18446744073709551615`"},
        {Node::scalar("18446744073709551616"), "integer `18446744073709551616` as u128"},
        {Node::scalar("-9223372036854775808"), "integer `-9223372036854775808`"},
        {Node::scalar("-9223372036854775809"), "integer `-9223372036854775809` as i128"},
        {Node::scalar("1.5"), "floating point `1.5`"},
        {Node::scalar("1e3"), "floating point `1000.0`"},
        {Node::scalar("1e-7"), "floating point `0.0000001`"},
        {Node::scalar(".inf"), "floating point `inf`"},
        {Node::scalar("-.inf"), "floating point `-inf`"},
        {Node::scalar(".nan"), "floating point `NaN`"},
        {Node::scalar("True"), "boolean `true`"},
        {Node::scalar("false"), "boolean `false`"},
        {Node::scalar("~"), "unit value"},
        {Node::scalar(""), "unit value"},
        {Node::sequence(), "sequence"},
        {Node::mapping(), "map"},
    };
    for (const auto& [node, description] : cases) {
        EXPECT_EQ(dvk_yaml::describe(node), description) << node.text();
    }
}

TEST(YamlErrorText, PutsThePathInFrontAndThePositionBehind) {
    using dvk_yaml::Error;
    using dvk_yaml::Mark;
    const Error bare = Error::missing_field("node");
    EXPECT_EQ(to_string(bare), "missing field `node`");
    EXPECT_EQ(bare.field(), "node");
    EXPECT_EQ(to_string(Error::missing_field("x").at(Mark{1, 1})), "missing field `x`");
    EXPECT_EQ(to_string(Error::missing_field("x").at(Mark{1, 2})),
              "missing field `x` at line 1 column 2");

    // The first mark set wins, so the inner place 4:7 survives the later 9:9. Path steps are added
    // from the inside out, each in front of the former: prefix, then [1], then array_fields gives
    // `array_fields[1].prefix`.
    const Error nested = Error::custom("bad")
                             .at(Mark{4, 7})
                             .at(Mark{9, 9})
                             .in_field("prefix")
                             .in_index(1)
                             .in_field("array_fields");
    EXPECT_EQ(to_string(nested), "array_fields[1].prefix: bad at line 4 column 7");
    EXPECT_EQ(nested.message(), "bad");
    // A path that begins with an index gets a leading dot, hence `.[0]` at the start.
    EXPECT_EQ(to_string(Error::custom("bad").in_field("a").in_index(0)), ".[0].a: bad");
    EXPECT_EQ(to_string(Error::custom("bad").in_index(2).in_index(0)), ".[0][2]: bad");

    // one_of words the list by its length: one name stands alone, two are joined by `or`, three
    // follow `one of`.
    EXPECT_EQ(to_string(Error::unknown_variant("nodeid", dvk_yaml::one_of({"String", "NodeId"}))),
              "unknown variant `nodeid`, expected `String` or `NodeId`");
    EXPECT_EQ(dvk_yaml::one_of({"a"}), "`a`");
    EXPECT_EQ(dvk_yaml::one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
    EXPECT_EQ(to_string(Error::invalid_length(2, "struct Config with 4 elements")),
              "invalid length 2, expected struct Config with 4 elements");
    EXPECT_EQ(to_string(Error::invalid_type(Node::sequence(), "a YAML tag starting with '!'")),
              "invalid type: sequence, expected a YAML tag starting with '!'");
}

TEST(YamlIsNone, OnlyPlainNullsWithoutALocalTag) {
    EXPECT_TRUE(dvk_yaml::is_none(Node::scalar("")));
    EXPECT_TRUE(dvk_yaml::is_none(Node::scalar("~")));
    EXPECT_TRUE(dvk_yaml::is_none(Node::null()));
    EXPECT_TRUE(dvk_yaml::is_none(
        Node::scalar("NULL", ScalarStyle::Plain, std::string(dvk_yaml::kNullTag))));
    // Quotes or a local tag each turn the same word into a present value. Optional fields read
    // through or_none depend on this difference.
    EXPECT_FALSE(dvk_yaml::is_none(Node::scalar("null", ScalarStyle::SingleQuoted)));
    EXPECT_FALSE(dvk_yaml::is_none(Node::scalar("null", ScalarStyle::Plain, "!x")));
    EXPECT_FALSE(dvk_yaml::is_none(Node::scalar("none")));
    EXPECT_FALSE(dvk_yaml::is_none(Node::mapping()));
}

TEST(YamlFactories, BuildValuesThatResolveAsTheirType) {
    EXPECT_EQ(Node::integer(-12).text(), "-12");
    // The largest unsigned 64-bit value does not fit a signed one, so it is passed as
    // std::uint64_t to keep its value.
    EXPECT_EQ(Node::integer(std::uint64_t{18446744073709551615U}).type(), ScalarType::Int);
    EXPECT_EQ(Node::boolean(true).text(), "true");
    // A plain `2` resolves to Int, so the text needs its `.0` to stay a Float.
    EXPECT_EQ(Node::floating(2.0).text(), "2.0");
    EXPECT_EQ(Node::floating(0.1).text(), "0.1");
    EXPECT_EQ(Node::floating(1e300).type(), ScalarType::Float);
    EXPECT_EQ(Node::floating(-1.0 / 0.0).text(), "-.inf");
    EXPECT_EQ(Node::string("123").type(), ScalarType::String);
    EXPECT_TRUE(Node().is_null());

    Node tagged = Node::scalar("5");
    // The type follows a tag set later: the node was an Int and becomes a String with the same
    // text.
    tagged.set_tag("tag:yaml.org,2002:str");
    EXPECT_EQ(tagged.type(), ScalarType::String);

    Node map = Node::mapping();
    map.append("a", Node::integer(1));
    map.push_back(Node::integer(2));  // not a sequence: ignored
    // find returns a null pointer for an absent key, so this check has to end the test before the
    // pointer is used.
    ASSERT_NE(map.find("a"), nullptr);
    EXPECT_EQ(map.find("a")->text(), "1");
    EXPECT_EQ(map.find("b"), nullptr);
    EXPECT_TRUE(map.items().empty());
}

TEST(YamlFindLocalTag, SearchesKeysValuesAndElementsInOrder) {
    Node inner = Node::scalar("x");
    inner.set_tag("!ref");
    Node global = Node::scalar("5");
    global.set_tag(std::string(dvk_yaml::kIntTag));
    Node tree = Node::mapping();
    // The first element carries a core tag, which is not a local one, so the search passes it by
    // and goes on into the mapping, where the value of `b` has `!ref`.
    tree.append("a", Node::sequence({global, Node::mapping({{Node::string("b"), inner}})}));
    const Node* found = dvk_yaml::find_local_tag(tree);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tag(), "!ref");
    EXPECT_EQ(dvk_yaml::find_local_tag(Node::sequence({global})), nullptr);
}

TEST(YamlMerge, MergesMappingsKeyByKeyAndReplacesEverythingElse) {
    auto map = [](std::vector<dvk_yaml::Entry> entries) {
        return Node::mapping(std::move(entries));
    };
    auto key = [](const char* text) { return Node::string(text); };
    const Node base = map({
        {key("opcua"), map({{key("port"), Node::integer(4840)}, {key("dns_name"), Node::null()}})},
        {key("mevra"),
         map({{key("tags"), Node::sequence({Node::string("a"), Node::string("b")})}})},
    });
    // Three keys, three outcomes. `opcua` is a mapping on both sides, so the port becomes 4841 and
    // dns_name stays. `tags` is a sequence and is replaced, not extended, which leaves only `c`.
    // `export` is absent from the base and is added.
    const Node overlay = map({
        {key("opcua"), map({{key("port"), Node::integer(4841)}})},
        {key("mevra"), map({{key("tags"), Node::sequence({Node::string("c")})}})},
        {key("export"), map({{key("enable"), Node::boolean(true)}})},
    });
    const Node expected = map({
        {key("opcua"), map({{key("port"), Node::integer(4841)}, {key("dns_name"), Node::null()}})},
        {key("mevra"), map({{key("tags"), Node::sequence({Node::string("c")})}})},
        {key("export"), map({{key("enable"), Node::boolean(true)}})},
    });
    EXPECT_EQ(dvk_yaml::merge(base, overlay), expected);
    // Unless both sides are mappings there is nothing to match by key, and the overlay is the
    // whole result.
    EXPECT_EQ(dvk_yaml::merge(base, Node::integer(3)), Node::integer(3));
    EXPECT_EQ(dvk_yaml::merge(Node::integer(3), base), base);
}

}  // namespace
