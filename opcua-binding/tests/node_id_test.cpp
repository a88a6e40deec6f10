/*
 * Checks node ids in their text form and as owned values. Tables of texts go through parse_node_id
 * and are compared with ids built directly, with their display form or with the error expected.
 * Further tests build ids the parser does not accept by writing the library's struct through
 * raw(), then look at the text functions and at copying, assigning and moving.
 */
#include "opcua_binding/node_id.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib_access.hpp"

namespace opcua_binding {
namespace {

using detail::raw;

// Takes the value without a check, so it is only for texts node_id_string accepts; a text with a
// NUL in it is refused.
NodeId string_id(std::uint16_t ns, std::string_view text) {
    return node_id_string(ns, text).value();
}

// The display column differs from the text where parsing normalises: the NodeId( ) wrapper, a plus
// sign, leading zeros and namespace 0 all drop out, so ns=007 shows as ns=7. All that follows s=
// is the identifier, semicolons, brackets and blanks included, and only the outer wrapper is taken
// off: NodeId(s=NodeId(x)) leaves NodeId(x).
TEST(NodeIdTest, ParsesValidTexts) {
    struct Row {
        std::string text;
        NodeId expected;
        std::string display;
    };
    const Row rows[] = {
        {"i=85", ns0_node_id(85), "i=85"},
        {"ns=2;s=Plant/Line 1", string_id(2, "Plant/Line 1"), "ns=2;s=Plant/Line 1"},
        {"NodeId(ns=1;i=5)", node_id_numeric(1, 5), "ns=1;i=5"},
        {"ns=+3;i=+7", node_id_numeric(3, 7), "ns=3;i=7"},
        {"s=", string_id(0, ""), "s="},
        {"ns=1;s=a;b)", string_id(1, "a;b)"), "ns=1;s=a;b)"},
        {"NodeId(s=NodeId(x))", string_id(0, "NodeId(x)"), "s=NodeId(x)"},
        {"ns=65535;i=4294967295", node_id_numeric(65535, 4294967295U), "ns=65535;i=4294967295"},
        {"ns=0;i=0", ns0_node_id(0), "i=0"},
        {"ns=007;s= blanks kept ", string_id(7, " blanks kept "), "ns=7;s= blanks kept "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_node_id(row.text);
        // The streamed error is evaluated only when the check fails, so error() is not asked of a
        // parsed id.
        EXPECT_TRUE(parsed) << to_string(parsed.error());
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(*parsed, row.expected);
        EXPECT_EQ(to_string(*parsed), row.display);
        // The display form reads back as the same node id.
        EXPECT_EQ(parse_node_id(row.display).value_or(NodeId{}), row.expected);
    }
}

TEST(NodeIdTest, RefusesInvalidTextsWithTheirError) {
    using enum NodeIdParseError;
    struct Row {
        std::string text;
        NodeIdParseError error;
    };
    // The rows also fix which error wins. A missing closing bracket is told before the content is
    // looked at, and ns= without a semicolon is a missing delimiter, not a bad index. 65536 and
    // 4294967296 are one past the 16-bit index and the 32-bit number. The explicit length 5 keeps
    // the bytes from the NUL on, which a C string would lose. The escaped bytes are malformed
    // UTF-8: a stray byte, a cut sequence, a surrogate and an overlong form.
    const Row rows[] = {
        {"", InvalidString},
        {"i", InvalidString},
        {"NodeId()", InvalidString},
        {"ns=1;", InvalidString},
        {"x=1", InvalidString},
        {"I=5", InvalidString},
        {"g=0", InvalidString},
        {"b=AA==", InvalidString},
        {" i=5", InvalidString},
        {std::string("s=a\0b", 5), InvalidString},
        {"ns=1;s=\xff", InvalidString},
        {"ns=1;s=ok\xc3", InvalidString},
        {"s=\xed\xa0\x80", InvalidString},
        {"NodeId(ns=1;s=\xc0\xaf)", InvalidString},
        {"NodeId(", MissingTrailingClosingBracket},
        {"NodeId(i=5", MissingTrailingClosingBracket},
        {"ns=1i=5", NamespaceDelimiterNotFound},
        {"ns=", NamespaceDelimiterNotFound},
        {"ns=;i=5", InvalidNamespaceIndex},
        {"ns=-1;i=5", InvalidNamespaceIndex},
        {"ns=+;i=5", InvalidNamespaceIndex},
        {"ns=++1;i=5", InvalidNamespaceIndex},
        {"ns=65536;i=5", InvalidNamespaceIndex},
        {"ns= 1;i=5", InvalidNamespaceIndex},
        {"i=", InvalidNumericNodeId},
        {"i=-1", InvalidNumericNodeId},
        {"i=4294967296", InvalidNumericNodeId},
        {"ns=1;i=5;", InvalidNumericNodeId},
        {"i=0x10", InvalidNumericNodeId},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parse_node_id(row.text);
        EXPECT_FALSE(parsed);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), row.error);
        }
    }
}

TEST(NodeIdTest, TextFormsAndIdentifier) {
    const NodeId errors = string_id(1, "Errors");
    EXPECT_EQ(to_string(ns0_node_id(85)), "i=85");
    EXPECT_EQ(to_string(errors), "ns=1;s=Errors");
    EXPECT_EQ(to_debug_string(string_id(1, "say \"hi\"")),
              "NodeId { inner: \"ns=1;s=say \\\"hi\\\"\" }");
    EXPECT_EQ(node_id_identifier_string(node_id_numeric(4, 1001)), "1001");
    EXPECT_EQ(node_id_identifier_string(errors), "Errors");

    // Built through raw() because the parser refuses the g= form. A GUID has a display form but no
    // identifier string.
    NodeId guid;
    raw(guid) = UA_NODEID_GUID(
        2, UA_Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}});
    EXPECT_EQ(to_string(guid), "ns=2;g=72962b91-fa75-4ae6-8d28-b404dc7daf63");
    EXPECT_EQ(node_id_identifier_string(guid), std::nullopt);

    // Malformed UTF-8 put straight into the struct: both functions answer with a fixed text
    // instead of passing the bytes on.
    NodeId invalid;
    raw(invalid).identifierType = UA_NODEIDTYPE_STRING;
    raw(invalid).identifier.string = UA_String_fromChars("\xff");
    EXPECT_EQ(to_string(invalid), "INVALID UTF-8 IN UA_STRING");
    EXPECT_EQ(node_id_identifier_string(invalid), "INVALID UTF-8 IN UA_STRING");
}

TEST(NodeIdTest, StringIdentifiersAreLibraryCopies) {
    // The length 2 keeps the NUL in the string; the error's position is its zero-based index, 1.
    const auto nul = node_id_string(1, std::string("a\0", 2));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().position, 1U);

    // An empty identifier is an empty, not a null, string.
    const NodeId empty = string_id(0, "");
    EXPECT_NE(raw(empty).identifier.string.data, nullptr);
    EXPECT_EQ(raw(empty).identifier.string.length, 0U);

    const NodeId original = string_id(1, "Errors");
    NodeId copy = original;
    EXPECT_EQ(copy, original);
    // Equal ids with different data pointers: the copy has a buffer of its own.
    EXPECT_NE(raw(copy).identifier.string.data, raw(original).identifier.string.data);
    // Gives the copy another string first, so that the next assignment has to replace one it
    // already holds.
    copy = string_id(1, "Connected");
    copy = original;
    EXPECT_EQ(to_string(copy), "ns=1;s=Errors");
    NodeId moved = std::move(copy);
    // The moved-from value is empty.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(copy, ns0_node_id(0));
    EXPECT_EQ(moved, original);
}

}  // namespace
}  // namespace opcua_binding
