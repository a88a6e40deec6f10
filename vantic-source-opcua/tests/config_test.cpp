/*
 * Checks how configuration text becomes an alarm source configuration, and how client
 * configurations compare, hash and turn into an endpoint. The reading tests are tables in which
 * each case reduces to one string, either the debug text of the result or the error with its
 * position. That makes line and column numbers part of what is checked, so the order in which a
 * case joins its keys matters.
 */
#include "vantic_source_opcua/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "vantic_source_opcua/error.hpp"

namespace vantic_source_opcua {
namespace {

// Each constant ends its own line, so joining them in another order moves the line numbers in the
// expected errors.
constexpr std::string_view kAddress = "address: 127.0.0.1\n";
constexpr std::string_view kPort = "port: 4840\n";
constexpr std::string_view kSensor = "sensor_id: 2105\n";
constexpr std::string_view kNode = "condition_source: NodeId(ns=1;s=Sensor.2105)\n";

std::string all_keys() {
    return std::string(kAddress) + std::string(kPort) + std::string(kSensor) + std::string(kNode);
}

// The error's display text, or the configuration's debug text.
std::string outcome(std::string_view text) {
    // The "error: " prefix keeps a failure from being taken for a configuration, so one comparison
    // covers both outcomes.
    auto read = read_opcua_alarm_source_config(text);
    return read ? to_debug_string(*read) : "error: " + to_string(read.error());
}

// The 1000 and the 3 come from no key in the text: the reader sets them itself, and the cases rely
// on that.
std::string expected(std::string_view node_debug, std::uint32_t sensor = 2105) {
    return "OpcUaAlarmSourceConfig { client: ClientConfig { address: \"127.0.0.1\", port: 4840, "
           "time_between_attempts: 1000, max_connection_attempts: 3 }, condition_source: " +
           std::string(node_debug) + ", sensor_id: " + std::to_string(sensor) + " }";
}

TEST(AlarmSourceConfig, ReadsTheKeysWhereverTheyStandAndFixesTheAttempts) {
    struct Case {
        std::string name;
        std::string text;
        std::string result;
    };
    const std::string string_node = "NodeId { inner: \"ns=1;s=Sensor.2105\" }";
    const std::string connection = std::string(kAddress) + std::string(kPort);
    // A node id reads the same with or without the NodeId(...) wrapper, and the inner text is kept
    // as written. A bare 85 is refused, because nothing says which kind of id it is. Its error
    // points to column 19, right after the 18 characters of "condition_source: ". The keys named
    // like the fixed attempt settings have no effect, and 4294967295 is the largest value a u32
    // can hold.
    const std::vector<Case> cases = {
        {"all four keys", all_keys(), expected(string_node)},
        {"without the wrapper",
         connection + std::string(kSensor) + "condition_source: ns=1;s=Sensor.2105\n",
         expected(string_node)},
        {"numeric in namespace 0", connection + std::string(kSensor) + "condition_source: i=2253\n",
         expected("NodeId { inner: \"i=2253\" }")},
        {"a plain number as node text",
         connection + std::string(kSensor) + "condition_source: 85\n",
         "error: condition_source: Invalid string input at line 4 column 19"},
        {"extra keys are ignored, the attempts stay 3",
         all_keys() + "max_connection_attempts: 10\nretry: yes\ntime_between_attempts: 5\n",
         expected(string_node)},
        {"the largest sensor", connection + std::string(kNode) + "sensor_id: 4294967295\n",
         expected(string_node, 4294967295U)},
        {"connection keys first, any order",
         std::string(kNode) + std::string(kPort) + std::string(kSensor) + std::string(kAddress),
         expected(string_node)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.text), c.result);
    }
}

TEST(AlarmSourceConfig, FaultsGiveTheReadersMessagesInTheirPriority) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::string own = std::string(kSensor) + std::string(kNode);
    const auto with_node = [](std::string_view node) {
        return std::string(kAddress) + std::string(kPort) + std::string(kSensor) +
               "condition_source: " + std::string(node) + "\n";
    };
    // Several texts contain more than one fault, and the expected message shows which wins. The
    // source's own keys come before the connection's: a missing sensor_id is reported although the
    // port is bad too, and a second sensor_id although there is no address at all. With both own
    // keys missing, condition_source is named first. Columns point at the value, so a port fails
    // at column 7 and a sensor at column 12, while duplicates point at the key in column 1. The
    // wording depends on the field: -1 as a port is an invalid value, -5 as a sensor an invalid
    // type.
    const std::vector<Case> cases = {
        {"all keys nested under client",
         "client:\n  address: 127.0.0.1\n  port: 4840\n  sensor_id: 1\n  condition_source: i=5\n",
         "missing field `condition_source`"},
        {"connection nested under client", own + "client:\n  address: 127.0.0.1\n  port: 4840\n",
         "missing field `address`"},
        {"port above u16", own + std::string(kAddress) + "port: 70000\n",
         "port: invalid value: integer `70000`, expected u16 at line 4 column 7"},
        {"negative port", own + std::string(kAddress) + "port: -1\n",
         "port: invalid value: integer `-1`, expected u16 at line 4 column 7"},
        {"quoted port", own + std::string(kAddress) + "port: '4840'\n",
         "port: invalid type: string \"4840\", expected u16 at line 4 column 7"},
        {"missing bracket", with_node("NodeId(ns=1;s=abc"),
         "condition_source: Detected NodeId string but missing closing bracket at line 4 column "
         "19"},
        {"no delimiter", with_node("ns=1i=5"),
         "condition_source: Detected namespace but did not find delimiter at line 4 column 19"},
        {"namespace too large", with_node("ns=65536;i=5"),
         "condition_source: Could not parse namespace index at line 4 column 19"},
        {"negative numeric id", with_node("i=-1"),
         "condition_source: Detected numeric NodeId but id is not a number at line 4 column 19"},
        {"unknown id kind", with_node("x=5"),
         "condition_source: Invalid string input at line 4 column 19"},
        {"node as a mapping", with_node("{i: 5}"),
         "condition_source: invalid type: map, expected an OPC UA NodeId string representation "
         "according to OPC UA Part 6 - 5.3.1.10 "
         "(https://reference.opcfoundation.org/Core/Part6/v105/docs/5.3.1.10) at line 4 column 19"},
        {"two sensor ids", own + "sensor_id: 3\n",
         "duplicate field `sensor_id` at line 3 column 1"},
        {"two ports, after the own keys were found",
         own + std::string(kAddress) + std::string(kPort) + std::string(kPort),
         "duplicate field `port` at line 5 column 1"},
        {"negative sensor", std::string(kNode) + "sensor_id: -5\n",
         "sensor_id: invalid type: integer `-5`, expected u32 at line 2 column 12"},
        {"sensor above u32", std::string(kNode) + "sensor_id: 4294967296\n",
         "sensor_id: invalid value: integer `4294967296`, expected u32 at line 2 column 12"},
        {"an empty text", "", "EOF while parsing a value"},
        {"missing sensor before a bad port", std::string(kNode) + "port: x\n",
         "missing field `sensor_id`"},
        {"address as a number", own + "address: 1234\n" + std::string(kPort),
         "address: invalid type: integer `1234`, expected a string at line 3 column 10"},
        {"missing port after address", own + std::string(kAddress), "missing field `port`"},
        {"not a mapping", "[1, 2]",
         "invalid type: sequence, expected struct OpcUaAlarmSourceConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.text), "error: " + c.message);
    }
}

// The client pool shares a client between equal configurations, so a field left out of the
// comparison would join sources that need different clients. Each entry of others differs from
// base in exactly one field. The address is compared as text, without resolving names.
TEST(AlarmSourceConfig, EqualityAndHashCoverAllFourFields) {
    const ClientConfig base{"127.0.0.1", 4840, 1000, 3};
    const std::vector<ClientConfig> others = {
        {"127.0.0.2", 4840, 1000, 3}, {"LOCALHOST", 4840, 1000, 3}, {"127.0.0.1", 4841, 1000, 3},
        {"127.0.0.1", 4840, 999, 3},  {"127.0.0.1", 4840, 1000, 4},
    };
    // The copy must fall together with the original, which leaves one entry.
    std::unordered_set<ClientConfig> table{base, ClientConfig(base)};
    EXPECT_EQ(table.size(), 1U);
    for (const auto& other : others) {
        SCOPED_TRACE(to_debug_string(other));
        EXPECT_NE(other, base);
        table.insert(other);
    }
    // Base plus five others gives six, which also shows that the others differ from one another.
    // Different hashes are not demanded, since a set copes with collisions.
    EXPECT_EQ(table.size(), others.size() + 1);
    // Equal values must hash equally, or the set could miss an entry it already has.
    EXPECT_EQ(std::hash<ClientConfig>{}(base), std::hash<ClientConfig>{}(ClientConfig(base)));
}

// An IPv6 address has colons of its own: without brackets, fe80::1:2 with port 0 would read as
// fe80::1:2:0, where the port looks like part of the address. An address that already has brackets
// must not get a second pair, and port 0 is written out like any other.
TEST(AlarmSourceConfig, EndpointAuthorityBracketsIpv6Addresses) {
    struct Case {
        std::string address;
        std::uint16_t port;
        std::string authority;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 4840, "127.0.0.1:4840"}, {"opc.example", 48010, "opc.example:48010"},
        {"::1", 4840, "[::1]:4840"},           {"fe80::1:2", 0, "[fe80::1:2]:0"},
        {"[::1]", 4840, "[::1]:4840"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(endpoint_authority({c.address, c.port, 1000, 3}), c.authority);
    }
}

}  // namespace
}  // namespace vantic_source_opcua
