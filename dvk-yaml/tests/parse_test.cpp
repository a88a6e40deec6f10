/*
 * Checks what parse makes of a text: the node tree with kinds, styles, tags and positions, or an
 * error with a fixed wording. Aliases are replaced by the nodes they name, so the later tests also
 * cover what this copying can cost, both in the number of nodes and in depth. Small generators
 * build the large inputs for these limits. The expected columns follow from the generated text, so
 * a change to a generator's prefix moves them.
 */
#include "dvk_yaml/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dvk_yaml::Mark;
using dvk_yaml::Node;
using dvk_yaml::ScalarStyle;
using dvk_yaml::ScalarType;

// The streamed message is evaluated only when the check fails, so error() is not called on a good
// result. After a failure the test carries on with an empty node.
Node parsed(const std::string& text) {
    auto result = dvk_yaml::parse(text);
    EXPECT_TRUE(result) << text << " -> " << to_string(result.error());
    return result ? *result : Node();
}

TEST(YamlParse, KeepsKindsTextsStylesTagsAndPositions) {
    const Node root = parsed(
        "plain: abc\n"
        "single: 'a b'\n"
        "double: \"x\\ty\"\n"
        "literal: |\n"
        "  line\n"
        "folded: >-\n"
        "  one\n"
        "  two\n"
        "tagged: !const 5\n"
        "list:\n"
        "  - 1\n"
        "  - {k: ~}\n"
        "empty:\n");
    ASSERT_TRUE(root.is_mapping());
    ASSERT_EQ(root.entries().size(), 8U);
    EXPECT_EQ(root.mark(), (Mark{1, 1}));

    struct Expected {
        std::string key;
        std::string text;
        ScalarStyle style;
        ScalarType type;
        Mark mark;
    };
    // Marks count from 1 and include a tag: `tagged` is at column 9, where the `!` is, not at the
    // 5. A value left out is placed right behind the colon, so `empty` has column 7. `>-` folds
    // the line break into a space and drops the last one, while `|` keeps it.
    const std::vector<Expected> scalars = {
        {"plain", "abc", ScalarStyle::Plain, ScalarType::String, {1, 8}},
        {"single", "a b", ScalarStyle::SingleQuoted, ScalarType::String, {2, 9}},
        {"double", "x\ty", ScalarStyle::DoubleQuoted, ScalarType::String, {3, 9}},
        {"literal", "line\n", ScalarStyle::Literal, ScalarType::String, {4, 10}},
        {"folded", "one two", ScalarStyle::Folded, ScalarType::String, {6, 9}},
        {"tagged", "5", ScalarStyle::Plain, ScalarType::Int, {9, 9}},
        {"empty", "", ScalarStyle::Plain, ScalarType::Null, {13, 7}},
    };
    for (const auto& e : scalars) {
        const Node* value = root.find(e.key);
        ASSERT_NE(value, nullptr) << e.key;
        EXPECT_EQ(value->text(), e.text) << e.key;
        EXPECT_EQ(value->style(), e.style) << e.key;
        EXPECT_EQ(value->type(), e.type) << e.key;
        EXPECT_EQ(value->mark(), e.mark)
            << e.key << " at " << value->mark().line << ":" << value->mark().column;
    }
    EXPECT_EQ(root.find("tagged")->tag(), "!const");
    EXPECT_EQ(root.entries()[1].key.mark(), (Mark{2, 1}));

    const Node& list = *root.find("list");
    ASSERT_TRUE(list.is_sequence());
    ASSERT_EQ(list.items().size(), 2U);
    EXPECT_EQ(list.mark(), (Mark{11, 3}));
    EXPECT_EQ(list.items()[1].mark(), (Mark{12, 5}));
    EXPECT_TRUE(list.items()[1].find("k")->is_null());
}

TEST(YamlParse, KeepsRepeatedKeysInDocumentOrder) {
    // The parser does not refuse duplicates. The record readers report them and need both entries
    // for that, while find returns the first.
    const Node root = parsed("a: 1\nb: 2\na: 3\n");
    ASSERT_EQ(root.entries().size(), 3U);
    EXPECT_EQ(root.entries()[2].key.text(), "a");
    EXPECT_EQ(root.entries()[2].value.text(), "3");
    EXPECT_EQ(root.find("a")->text(), "1");
}

TEST(YamlParse, ReplacesAliasesByTheirAnchoredNodes) {
    const Node root = parsed(
        "base: &b {x: 1, y: [2]}\n"
        "copy: *b\n"
        "name: &n device_id\n"
        "*n : 5\n"
        "again: &b 7\n"
        "latest: *b\n"
        "outer: &o [&o inner, *o]\n");
    EXPECT_EQ(*root.find("copy"), *root.find("base"));
    EXPECT_EQ(root.find("copy")->mark(), (Mark{1, 7}));  // where the anchored node starts
    ASSERT_NE(root.find("device_id"), nullptr);
    EXPECT_EQ(root.find("device_id")->text(), "5");
    EXPECT_EQ(root.find("latest")->text(), "7");
    EXPECT_EQ(root.find("outer")->items()[1].text(), "inner");
}

TEST(YamlParse, EmptyDocumentIsAnEmptyPlainScalar) {
    // A `---` makes a document even with nothing in it. A text without content or marker is an
    // error instead, as the failure table shows.
    for (const char* text : {"---\n", "--- # nothing\n...\n"}) {
        const Node root = parsed(text);
        EXPECT_TRUE(root.is_null()) << text;
        EXPECT_EQ(root.text(), "") << text;
        EXPECT_EQ(root.style(), ScalarStyle::Plain) << text;
    }
    EXPECT_EQ(parsed("a: 1\n...\n").find("a")->text(), "1");
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each of the eight later lines repeats the one before ten times, so a few hundred characters
// would expand to 10^9 scalars in a8.
std::string alias_bomb() {
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 9; ++level) {
        const std::string previous = "*a" + std::to_string(level - 1);
        text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) {
            text += (i > 0 ? ", " : "") + previous;
        }
        text += "]\n";
    }
    return text;
}

TEST(YamlParse, FailsWithTheFixedTexts) {
    // The depth limit is tested on both sides: 128 open sequences parse, the 129th bracket fails.
    // An alias inside its own anchor, as in `&s [1, *s]`, counts as recursion. The repeated
    // aliases are stopped at the fifth one of the fourth line, column 30.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value"},
        {"  \n# only a comment\n\n", "EOF while parsing a value"},
        {"a: 1\n---\nb: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"--- 1\n--- 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"a: 1\n...\n]\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"a: [1, 2\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at "
         "line 1 column 4"},
        {"a: 1\n b: 2\n", "mapping values are not allowed in this context at line 2 column 3"},
        {"a: 1\nb\n",
         "could not find expected ':' at line 3 column 1, while scanning a simple key at line 2 "
         "column 1"},
        {"a: \"x\n",
         "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at "
         "line 1 column 4"},
        {"a: *missing\n", "unknown anchor at line 1 column 4"},
        {"a: &s [1, *s]\n", "recursion limit exceeded at line 1 column 11"},
        {nested(128), ""},
        {nested(129), "recursion limit exceeded at line 1 column 129"},
        {alias_bomb(), "repetition limit exceeded at line 4 column 30"},
    };
    for (const auto& [text, message] : cases) {
        auto result = dvk_yaml::parse(text);
        // An empty message marks a text that has to parse.
        if (message.empty()) {
            EXPECT_TRUE(result) << text;
            continue;
        }
        EXPECT_FALSE(result) << text;
        if (!result) {
            EXPECT_EQ(to_string(result.error()), message) << text;
        }
    }
}

// `- &aK [[[...*a{K-1}...]]]`: each anchor holds the previous one `levels` down.
std::string anchor_chain(std::size_t anchors, std::size_t levels) {
    std::string text = "- &a0 " + nested(levels) + "\n";
    for (std::size_t k = 1; k < anchors; ++k) {
        text += "- &a" + std::to_string(k) + " " + std::string(levels, '[') + "*a" +
                std::to_string(k - 1) + std::string(levels, ']') + "\n";
    }
    return text;
}

// An alias copies its anchored subtree, so the depth of the tree that results
// counts, not only the collections open in the text.
TEST(YamlParse, AliasesCountTheDepthTheyCopy) {
    const std::string chain = anchor_chain(140, 126);
    EXPECT_GT(chain.size(), 35000U);
    const auto refused = dvk_yaml::parse(chain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), dvk_yaml::Error::Kind::RecursionLimit);
    EXPECT_EQ(to_string(refused.error()), "recursion limit exceeded at line 2 column 133");

    // The top-level sequence, `outer` levels around the alias, 64 in the anchor.
    const auto aliased_at = [](std::size_t outer) {
        return "- &x " + nested(64) + "\n- " + std::string(outer, '[') + "*x" +
               std::string(outer, ']') + "\n";
    };
    // 1 + 63 + 64 levels make exactly 128, the deepest tree accepted.
    const auto deepest = dvk_yaml::parse(aliased_at(63));
    ASSERT_TRUE(deepest) << to_string(deepest.error());
    // A copy of the deepest tree allowed is what is tested here.
    const dvk_yaml::Node copy = *deepest;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, *deepest);
    // One level more makes 129. The error points to the alias in column 67, behind the dash, a
    // space and 64 brackets.
    const auto deeper = dvk_yaml::parse(aliased_at(64));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(to_string(deeper.error()), "recursion limit exceeded at line 2 column 67");
}

TEST(YamlParse, ReportsInvalidEncodingWithItsOffset) {
    // The offset counts bytes from 0: the letter, the colon and the space come first, so the bad
    // byte is at 3. It takes the place of line and column.
    auto result = dvk_yaml::parse("a: \xff\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), dvk_yaml::Error::Kind::Syntax);
    EXPECT_EQ(to_string(result.error()), "invalid leading UTF-8 octet at position 3");
}

}  // namespace
