#include "vantic_sink_opcua/node_identifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantic_sink_opcua {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(NodeIdentifierTest, IdentifiersOfTheExampleTable) {
    const Rows rows = {
        {"Free Space (%)", "FreeSpacePercent"},
        {"CPU Load", "CpuLoad"},
        {"CPU%", "CpuPercent"},
        {"HTTPServer", "HttpServer"},
        {"disk_free", "DiskFree"},
        {"Value1", "Value1"},
        {"1st", "1St"},
        {"CPU1Load", "Cpu1Load"},
        {"été", "T"},
        {"", ""},
    };
    for (const auto& [name, expected] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(to_node_identifier(name), expected);
    }
}

TEST(NodeIdentifierTest, TitleFormsOfTheExampleTable) {
    const Rows rows = {
        {"free_space", "Free Space"},
        {"CPU Load (%)", "Cpu Load (%)"},
        {"a__b", "A  B"},
        {"été", "Été"},
        {"Value1", "Value 1"},
        {"ABc", "A Bc"},
        {"Ab", "Ab"},
        {"disk_", "Disk "},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_title_case(text), expected);
    }
}

TEST(NodeIdentifierTest, UnicodeWordsUseGraphemeClustersAndFullCaseMappings) {
    // One cluster of a letter and a combining accent is one upper-case cluster;
    // the full upper-case mapping of ß is SS. Pascal joins the same words
    // without blanks.
    EXPECT_EQ(to_pascal_case("free_space-left now"), "FreeSpaceLeftNow");
    EXPECT_EQ(to_pascal_case("\xC3\xA9t\xC3\xA9_d\xE2\x80\x99hiver"),
              "\xC3\x89t\xC3\xA9"
              "D\xE2\x80\x99hiver");
    EXPECT_EQ(to_title_case("E\xCC\x81tat ok"), "E\xCC\x81tat Ok");
    EXPECT_EQ(to_title_case("\xC3\x9F"
                            "ach"),
              "SSach");
    EXPECT_EQ(to_title_case("-x-"), " X ");
    EXPECT_EQ(to_title_case("123abc456"), "123 Abc 456");
    EXPECT_EQ(to_title_case("\xE6\x97\xA5\xE6\x9C\xAC"), "\xE6\x97\xA5\xE6\x9C\xAC");
    // The rest of a word is lower-cased as a text: a final sigma takes its final form.
    EXPECT_EQ(to_title_case("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
              "\xCE\x9F\xCE\xB4\xCE\xBF\xCF\x82");
    EXPECT_EQ(to_title_case(""), "");
}

TEST(NodeIdentifierTest, TrimmingTakesUnicodeWhiteSpaceOnlyAndKeepsOtherBytes) {
    const Rows rows = {
        {" \t\r\nDisk\v\f ", "Disk"},
        {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000Disk\u0085", "Disk"},
        {"Free \u00A0Space", "Free \u00A0Space"},
        // Not white space: the zero width space, the byte order mark, a letter.
        {"\u200BDisk\uFEFF", "\u200BDisk\uFEFF"},
        // Bytes that are no UTF-8 stay, and so does the white space inside them.
        {" \xFF Disk \xC2", "\xFF Disk \xC2"},
        {"\xE2\x80 ", "\xE2\x80"},
        {"\u3000", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(trim_white_space(text), expected);
    }
}

// Words of one capital letter in a row are the exception: "a b" gives "AB",
// which reads as one acronym, "Ab".
TEST(NodeIdentifierTest, IdentifiersAreStableWhenConvertedAgain) {
    for (const std::string name : {"sensor status summary", "HTTPServer", "1st", "CPU1Load",
                                   "Free Space (%)", "X", "x1 y"}) {
        SCOPED_TRACE(name);
        const std::string identifier = to_node_identifier(name);
        EXPECT_EQ(to_node_identifier(identifier), identifier);
    }
}

}  // namespace
}  // namespace vantic_sink_opcua
