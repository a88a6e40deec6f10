/*
 * Tests the YAML writer in two ways: against exact expected text where layout and tags matter, and
 * by parsing the output again where only the value has to survive. The round trips check resolved
 * types as well as texts, since a missing pair of quotes can change the type and leave the text
 * the same. The last test covers a text that the writer has to refuse.
 */
#include "dvk_yaml/emit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dvk_yaml/parse.hpp"

namespace {

using dvk_yaml::Node;
using dvk_yaml::ScalarType;

// A failed write is recorded without ending the test, which goes on with an empty string; the
// conditional keeps the failed result from being dereferenced.
std::string emitted(const Node& node) {
    auto text = dvk_yaml::emit(node);
    EXPECT_TRUE(text) << to_string(text.error());
    return text ? *text : std::string();
}

TEST(YamlEmit, WritesBlockStyleMappingsInOrder) {
    Node config = Node::mapping();
    config.append("address", Node::string("http://monitor:1616/"));
    // A text made of digits needs quotes to stay a string, in contrast to the integer 4841 below,
    // which is written bare.
    config.append("api_key", Node::string("12345"));
    config.append("allow_invalid_certificates", Node::boolean(false));
    config.append("port", Node::integer(4841));
    // Items are expected at the same indentation as their key, whereas the nested mapping at the
    // end is indented by two spaces. Empty collections use the flow forms [] and {}, since block
    // style has no way to show them.
    config.append("tags", Node::sequence({Node::string("export_tag"), Node::string("b c")}));
    config.append("none", Node::null());
    config.append("empty_list", Node::sequence());
    config.append("empty_map", Node::mapping());
    Node nested = Node::mapping();
    nested.append("enabled", Node::boolean(true));
    config.append("otel", nested);
    EXPECT_EQ(emitted(config),
              "address: http://monitor:1616/\n"
              "api_key: '12345'\n"
              "allow_invalid_certificates: false\n"
              "port: 4841\n"
              "tags:\n"
              "- export_tag\n"
              "- b c\n"
              "none: null\n"
              "empty_list: []\n"
              "empty_map: {}\n"
              "otel:\n"
              "  enabled: true\n");
}

TEST(YamlEmit, WritesTags) {
    Node message = Node::string("source/message");
    message.set_tag("!ref");
    // The quotes in the expected output matter: an empty plain text under a local tag resolves to
    // null, not to an empty string.
    Node empty = Node::string("");
    empty.set_tag("!const");
    Node config = Node::mapping();
    config.append("message", message);
    config.append("text", empty);
    EXPECT_EQ(emitted(config), "message: !ref source/message\ntext: !const ''\n");
}

// Every text is written so that it reads back as the same text, as a value
// and as a key.
TEST(YamlEmit, TextsReadBackUnchanged) {
    // The list mixes texts that would resolve to another type when plain, texts with YAML
    // indicators, outer spaces, line breaks that have to be kept exactly, and control characters.
    // The last one passes its length, 8, because a C string would end at the zero byte after
    // "nul".
    const std::vector<std::string> texts = {"",
                                            "plain",
                                            "123",
                                            "-1",
                                            "0123",
                                            "0x10",
                                            "1.5",
                                            "1e3",
                                            ".inf",
                                            ".nan",
                                            "true",
                                            "False",
                                            "null",
                                            "~",
                                            "yes",
                                            " lead",
                                            "trail ",
                                            "a: b",
                                            "a:b",
                                            "a #b",
                                            "#c",
                                            "%TYPE",
                                            "*x",
                                            "&x",
                                            "!x",
                                            "- x",
                                            "-",
                                            "?",
                                            ":",
                                            "[x]",
                                            "{x}",
                                            "a,b",
                                            "@at",
                                            "`tick",
                                            "'",
                                            "\"",
                                            "quote'\"",
                                            "back\\slash",
                                            "tab\there",
                                            "ünïcödé 漢字",
                                            "\x01control",
                                            "multi\nline",
                                            "multi\nline\n",
                                            "trailing\n\n",
                                            "\n",
                                            "  indented\nfirst",
                                            "---",
                                            "...",
                                            "| x",
                                            "> x",
                                            "C:\\ProgramData\\x",
                                            "ns=1;i=${}",
                                            "http://host/path?x=1#f",
                                            std::string("nul\0byte", 8)};
    for (const std::string& text : texts) {
        Node value_doc = Node::mapping();
        value_doc.append("k", Node::string(text));
        // The same text is used as a key in the second entry, because keys have rules of their
        // own: an unquoted "a: b" would split in the wrong place, and a multi-line text cannot be
        // a simple plain key.
        value_doc.append(Node::string(text), Node::string("v"));
        const std::string yaml = emitted(value_doc);
        auto back = dvk_yaml::parse(yaml);
        ASSERT_TRUE(back) << "[" << text << "] -> " << yaml << " -> " << to_string(back.error());
        // Stops the test before the entries are indexed, as a badly quoted text could change their
        // number.
        ASSERT_EQ(back->entries().size(), 2U) << yaml;
        const Node& value = back->entries()[0].value;
        // The type shows what the text alone would miss: 123 written without quotes reads back
        // with the same text, but as an Int.
        EXPECT_EQ(value.type(), ScalarType::String) << "[" << text << "] -> " << yaml;
        EXPECT_EQ(value.text(), text) << yaml;
        const Node& key = back->entries()[1].key;
        EXPECT_EQ(key.type(), ScalarType::String) << "[" << text << "] -> " << yaml;
        EXPECT_EQ(key.text(), text) << yaml;
    }
}

TEST(YamlEmit, TreesReadBackAsTheSameValue) {
    // Between them the documents cover explicit and local tags, quoted and plain scalars, literal
    // and folded blocks, nested empty collections, a sequence as a key and a root that is a bare
    // scalar.
    const std::vector<std::string> documents = {
        "a: 1\nb: [x, 'y', {c: ~}]\nc: !const 5\nd: !!str 5\n",
        "- 1\n- -2.5\n- .inf\n- [[]]\n- {}\n- !m {k: v}\n- ''\n- 'null'\n",
        "first: |\n  keep\n  lines\nsecond: >\n  folded\n  text\n",
        "a: 0x1F\nb: +7\nc: True\nd: NULL\ne:\n",
        "? [complex, key]\n: value\n",
        "scalar root",
    };
    for (const std::string& document : documents) {
        auto original = dvk_yaml::parse(document);
        ASSERT_TRUE(original) << document;
        const std::string yaml = emitted(*original);
        auto back = dvk_yaml::parse(yaml);
        ASSERT_TRUE(back) << yaml;
        // Only one document has a key e. Its value is empty in the source and the word null in the
        // output, so being null is checked in place of equality of the trees. find is also called
        // on roots that are no mappings and has to give null there.
        if (original->find("e") != nullptr) {
            // An empty null comes back as the word null: the same value.
            EXPECT_TRUE(back->find("e")->is_null());
            continue;
        }
        // Compares whole trees, so a difference deep inside counts too; the source and the written
        // text are printed to show where it arose.
        EXPECT_EQ(*back, *original) << document << "->\n" << yaml;
    }
}

TEST(YamlEmit, NumbersReadBackAsTheSameNumbers) {
    // 0.1 and a third have no exact binary form and need enough digits to come back unchanged;
    // 5e-324 and 1.7976931348623157e308 are the smallest positive and the largest finite double.
    for (double value : {0.1, 1.0 / 3.0, 1e20, -0.0, 5e-324, 1.7976931348623157e308, 2.0}) {
        auto back = dvk_yaml::parse(emitted(Node::floating(value)));
        ASSERT_TRUE(back);
        // 2.0 is the telling case: written as 2 it would have an equal value but resolve to Int.
        EXPECT_EQ(back->type(), ScalarType::Float) << value;
        // Exact comparison is intended: the written digits have to round to the very same double.
        EXPECT_EQ(std::strtod(back->text().c_str(), nullptr), value) << back->text();
    }
    // This is 2^64 - 1, beyond a signed 64-bit integer and beyond the 53 bits a double holds
    // exactly, so the digits are compared as text.
    auto big = dvk_yaml::parse(emitted(Node::integer(std::uint64_t{18446744073709551615U})));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->text(), "18446744073709551615");
}

TEST(YamlEmit, RefusesTextsThatAreNotUtf8) {
    Node config = Node::mapping();
    // The byte 0xff occurs nowhere in valid UTF-8, so this text cannot be written even with quotes
    // or escapes.
    config.append("path", Node::string("bad\xff"));
    auto text = dvk_yaml::emit(config);
    // Has to stop the test on success, because error() may be called only on a failed result.
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), dvk_yaml::Error::Kind::Custom);
    EXPECT_EQ(to_string(text.error()), "cannot write a text that is not valid UTF-8");
}

}  // namespace
