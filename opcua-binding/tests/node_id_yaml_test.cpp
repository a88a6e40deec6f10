/*
 * Checks node ids on their way into and out of YAML. One test parses YAML texts and compares the
 * id's display form or the error message; the other writes ids, emits and parses them again, and
 * expects equal ids.
 */
#include "opcua_binding/node_id_yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_yaml/emit.hpp"
#include "dvk_yaml/parse.hpp"

namespace opcua_binding {
namespace {

// The node id's display form, or the error's message.
std::string read(const std::string& text) {
    // Both failures, of the YAML parser and of the node id reader, come back as text, so one
    // expected column serves good and bad rows alike.
    auto node = dvk_yaml::parse(text);
    if (!node) {
        return to_string(node.error());
    }
    auto id = read_node_id(*node);
    return id ? to_string(*id) : id.error().message();
}

TEST(NodeIdYamlTest, ReadsScalarsInAnyStyleThroughTheParser) {
    // Quoting style and an unknown tag such as !x make no difference to the id. A null and an
    // empty document give the same error as an empty string, while a sequence or a map is refused
    // by its type.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"i=85", "i=85"},
        {"'ns=1;s=Device.42'", "ns=1;s=Device.42"},
        {"\"NodeId(ns=1;i=7)\"", "ns=1;i=7"},
        {"!x ns=2;s=a", "ns=2;s=a"},
        {"''", "Invalid string input"},
        {"~", "Invalid string input"},
        {"---\n", "Invalid string input"},
        {"i", "Invalid string input"},
        {"g=09087e75-8e5e-499b-954f-f2a9603db28a", "Invalid string input"},
        {"NodeId(ns=1;s=a", "Detected NodeId string but missing closing bracket"},
        {"ns=1s=a", "Detected namespace but did not find delimiter"},
        {"ns=70000;i=1", "Could not parse namespace index"},
        {"i=x", "Detected numeric NodeId but id is not a number"},
        {"[i=85]",
         std::string("invalid type: sequence, expected ") + std::string(kNodeIdExpectation)},
        {"{i: 85}", std::string("invalid type: map, expected ") + std::string(kNodeIdExpectation)},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), expected);
    }
}

TEST(NodeIdYamlTest, WrittenIdsReadBackEqual) {
    // Edge cases of the text form: the largest 32-bit number, an identifier with a delimiter and a
    // bracket in it, a string of digits that must not come back as a number, and an empty
    // identifier.
    const std::vector<NodeId> ids = {
        ns0_node_id(85), node_id_numeric(3, 4294967295U), node_id_string(1, "a;b)").value(),
        node_id_string(1, "123").value(), node_id_string(0, "").value()};
    for (const NodeId& id : ids) {
        SCOPED_TRACE(to_string(id));
        const auto text = dvk_yaml::emit(write_node_id(id));
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(text);
        const auto node = dvk_yaml::parse(*text);
        ASSERT_TRUE(node);
        EXPECT_EQ(read_node_id(*node).value(), id);
    }
}

}  // namespace
}  // namespace opcua_binding
