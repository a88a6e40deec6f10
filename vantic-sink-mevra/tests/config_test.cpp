/*
 * Checks how read_config turns YAML text into settings, defaults and error messages. Most tests
 * are tables of input and expected text, and two helpers bring a success or an error down to one
 * string so that both fit the same table: one takes a whole text, the other completes a single key
 * with those it needs. Several expected errors carry a line and column, so the order in which a
 * text is put together is part of the test.
 */
#include "vantic_sink_mevra/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantic_sink_mevra {
namespace {

using vantic_core_job::ComponentFieldRef;
using vantic_core_job::ComponentId;

// Holds the two keys the API part requires, each ending its own line. Tests with positions put it
// behind their own lines, which keeps the line numbers they expect.
std::string connection() {
    return "address: http://127.0.0.1:8080\napi_key: secret-key\n";
}

ConstOrRef<std::uint64_t> constant(std::uint64_t value) {
    return ConstOrRef<std::uint64_t>::constant(value);
}

// The id is dereferenced unchecked, so the component must be a valid identifier such as "alarms".
ComponentFieldRef field(const std::string& component, const std::string& name) {
    return ComponentFieldRef{*ComponentId::create(component), name};
}

// The configuration's debug text, or the error's display text.
std::string outcome(const std::string& text) {
    // If a text that should fail is accepted, the failed comparison prints the whole configuration
    // it was read as.
    auto config = read_config(text);
    return config ? to_debug_string(*config) : to_string(config.error());
}

// The debug text of the one setting `key` when the text holds it beside the
// other required keys, or the error's message without path and position.
std::string setting(const std::string& key, const std::string& value) {
    std::string text = key + ": " + value + "\n";
    // The other required keys are added only when they are not the key under test; a second
    // sensor_id would give a duplicate error and hide the result the case is about.
    if (key != "sensor_id") {
        text += "sensor_id: !const 1\n";
    }
    if (key != "message") {
        text += "message: !const m\n";
    }
    auto config = read_config(text + connection());
    if (!config) {
        return config.error().message();
    }
    if (key == "message") {
        return to_debug_string(config->message);
    }
    if (key == "sensor_id") {
        return to_debug_string(config->sensor_id);
    }
    if (key == "acknowledged_at") {
        return config->acknowledged_at ? to_debug_string(*config->acknowledged_at) : "None";
    }
    // Any key not handled above ends at ack_duration, so a case for a new setting needs its own
    // branch here, or it compares the wrong value.
    return to_debug_string(key == "do_ack" ? config->do_ack : config->ack_duration);
}

// Leaves out ack_duration, acknowledged_at and in_flight_ms, so their defaults show: 0, none and
// 15 s. The address comes back with a slash at its end, which the input does not have.
TEST(AckSinkConfig, ReadsTheConfigurationTheApplicationWrites) {
    auto config = read_config(
        "sensor_id: !const 2105\n"
        "message: !ref alarms/comment\n"
        "do_ack: !ref alarms/acknowledge\n" +
        connection() + "allow_invalid_certificates: true\n");
    // Has to be an ASSERT: the lines below dereference the configuration, which a failed read does
    // not hold.
    ASSERT_TRUE(config) << to_string(config.error());
    EXPECT_EQ(config->sensor_id, constant(2105));
    EXPECT_EQ(config->message, ConstOrRef<std::string>::ref(field("alarms", "comment")));
    EXPECT_EQ(config->do_ack, ConstOrRef<std::uint64_t>::ref(field("alarms", "acknowledge")));
    EXPECT_EQ(config->ack_duration, constant(0));
    EXPECT_EQ(config->acknowledged_at, std::nullopt);
    EXPECT_EQ(config->in_flight, std::chrono::seconds(15));
    EXPECT_EQ(config->api.address.text(), "http://127.0.0.1:8080/");
    EXPECT_EQ(config->api.api_key, "secret-key");
    EXPECT_TRUE(config->api.allow_invalid_certificates);
    // The key never shows in the debug text.
    EXPECT_EQ(to_debug_string(*config).find("secret-key"), std::string::npos);
}

// Pairs the YAML behind a key with the debug text or the error it must give. The key decides how a
// value is read: `!const 42` is the text "42" for message, while a quoted "2105" is refused for
// sensor_id.
TEST(AckSinkConfig, ValueFormsOfTheSettings) {
    struct Case {
        std::string key;
        std::string value;
        std::string expected;
    };
    // Some rows mark borders. 18446744073709551615 is 2^64 - 1 and passes, one more is refused.
    // `a/b/c` passes because only the part before the first slash must be an identifier, and `a/`
    // passes with an empty field name while `/acknowledge` fails with an empty component. A bare
    // `const` is taken as the name of a variant without its value, so its error differs from that
    // of a bare 2105.
    const std::vector<Case> cases = {
        {"sensor_id", "!const 2105", "Const(2105)"},
        {"sensor_id", "!const 18446744073709551615", "Const(18446744073709551615)"},
        {"ack_duration", "!const 60", "Const(60)"},
        {"do_ack", "!const 0", "Const(0)"},
        {"do_ack", "!ref alarms/acknowledge", "Ref(alarms/acknowledge)"},
        {"sensor_id", "!ref source/sensor_id", "Ref(source/sensor_id)"},
        {"acknowledged_at", "!ref alarms/time", "Ref(alarms/time)"},
        {"acknowledged_at", "!const 1700000000", "Const(1700000000)"},
        {"acknowledged_at", "1700000000",
         "unknown variant `1700000000`, expected `const` or `ref`"},
        {"message", "!ref alarms/comment", "Ref(alarms/comment)"},
        {"message", "!ref 'alarms/comment'", "Ref(alarms/comment)"},
        {"message", "!ref a/b/c", "Ref(a/b/c)"},
        {"message", "!ref a/", "Ref(a/)"},
        {"message", "!const 42", "Const(\"42\")"},
        {"message", "!const", "Const(\"\")"},
        {"message", "!const 'quoted text'", "Const(\"quoted text\")"},
        {"message", "!const |\n  line one\n  line two", "Const(\"line one\\nline two\\n\")"},
        // No tag.
        {"sensor_id", "2105", "unknown variant `2105`, expected `const` or `ref`"},
        {"sensor_id", "!!int 2105", "unknown variant `2105`, expected `const` or `ref`"},
        {"sensor_id", "const", "invalid type: unit variant, expected newtype variant"},
        {"message", "ref", "invalid type: unit variant, expected newtype variant"},
        {"sensor_id", "{const: 2105}", "invalid type: map, expected a YAML tag starting with '!'"},
        {"message", "[a, b]", "invalid type: sequence, expected a YAML tag starting with '!'"},
        // Unknown kinds.
        {"sensor_id", "!constant 2105", "unknown variant `constant`, expected `const` or `ref`"},
        {"sensor_id", "!Const 2105", "unknown variant `Const`, expected `const` or `ref`"},
        {"message", "! text", "unknown variant `!`, expected `const` or `ref`"},
        // A const integer is a plain unsigned number of at most 64 bits.
        {"sensor_id", "!const \"2105\"", "invalid type: string \"2105\", expected u64"},
        {"sensor_id", "!const '2105'", "invalid type: string \"2105\", expected u64"},
        {"ack_duration", "!const -1", "invalid type: integer `-1`, expected u64"},
        {"do_ack", "!const", "invalid type: unit value, expected u64"},
        {"sensor_id", "!const 18446744073709551616",
         "invalid type: integer `18446744073709551616` as u128, expected u64"},
        {"sensor_id", "!const [1]", "invalid type: sequence, expected u64"},
        {"message", "!const {a: 1}", "invalid type: map, expected a string"},
        // References the job core refuses.
        {"message", "!ref alarms",
         "The reference 'alarms' is invalid. It is missing the '/' separator between component "
         "and field name"},
        {"message", "!ref 1a/comment",
         "The identifier '1a' is not a valid ComponentId. IDs must start with a ASCII alphabetic "
         "character or '_'"},
        {"do_ack", "!ref /acknowledge", "The given identifier was empty"},
        {"do_ack", "!ref a-b/acknowledge",
         "The identifier 'a-b' is not a valid ComponentId. IDs must be valid C++ identifiers"},
    };
    for (const auto& c : cases) {
        // The rows share one EXPECT, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.key + ": " + c.value);
        EXPECT_EQ(setting(c.key, c.value), c.expected);
    }
}

// How long an acknowledgement may be on its way: a plain number of
// milliseconds, 15 s without it.
TEST(AckSinkConfig, TheTimeOnItsWayIsAPlainNumberOfMilliseconds) {
    // Complete without in_flight_ms, so each row differs only in the lines put before it and the
    // empty row shows the default.
    const std::string settings = "sensor_id: !const 1\nmessage: !const m\n" + connection();
    // The largest input, 2^64 - 1, comes back as 2^63 - 1, the most a signed 64-bit count holds:
    // it is capped, not wrapped to -1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "in_flight_ms: 15000"},
        {"in_flight_ms: 60000\n", "in_flight_ms: 60000"},
        {"in_flight_ms: 0\n", "in_flight_ms: 0"},
        // As long as the milliseconds hold: the deadline saturates too.
        {"in_flight_ms: 18446744073709551615\n", "in_flight_ms: 9223372036854775807"},
        {"in_flight_ms: -1\n", "invalid type: integer `-1`, expected u64"},
        {"in_flight_ms: 15s\n", "invalid type: string \"15s\", expected u64"},
        {"in_flight_ms: 1\nin_flight_ms: 2\n", "duplicate field `in_flight_ms`"},
    };
    for (const auto& [extra, expected] : cases) {
        SCOPED_TRACE(extra);
        const std::string read = outcome(extra + settings);
        // Searches instead of comparing, since the expected piece stands inside the
        // configuration's debug text or inside an error with more around it.
        EXPECT_NE(read.find(expected), std::string::npos) << read;
    }
}

// Compares the complete text, position included. With several keys missing, one is named:
// sensor_id ahead of message, and address ahead of api_key.
TEST(AckSinkConfig, KeysMissingTwiceOrSetAside) {
    // Columns count from 1. A duplicate is placed at its key, hence column 1, other errors at the
    // value: "comment: " has nine characters, so its tag stands at column 10. In `extra: [1, {a:
    // !ref x/y}]` the position is that of the nested tag, column 16, not the start of the list,
    // which shows that dropped keys are searched to their depth.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "missing field `sensor_id`"},
        {"# nothing but a comment\n", "missing field `sensor_id`"},
        {"---\n...\n", "missing field `sensor_id` at line 2 column 1"},
        {"{}", "missing field `sensor_id`"},
        {"[1, 2]", "invalid type: sequence, expected struct Config"},
        {"just text", "invalid type: string \"just text\", expected struct Config"},
        {"do_ack: !const 1\n" + connection(), "missing field `sensor_id`"},
        {"message: !const m\nack_duration: !const 5\n", "missing field `sensor_id`"},
        {"sensor_id: !const 1\n" + connection(), "missing field `message`"},
        // Only the sink's keys: the connection's first missing key.
        {"sensor_id: !const 1\nmessage: !const m\nack_duration: !const 0\ndo_ack: !const 1\n",
         "missing field `address`"},
        {"sensor_id: !const 1\nmessage: !const m\naddress: http://127.0.0.1:1\n",
         "missing field `api_key`"},
        // The duplicate is found before the second value is looked at.
        {"sensor_id: !const 1\nmessage: !const m\nmessage: !ref nonsense\n" + connection(),
         "duplicate field `message` at line 3 column 1"},
        {"sensor_id: !const 1\nsensor_id: !const 1\nmessage: !const m\n" + connection(),
         "duplicate field `sensor_id` at line 2 column 1"},
        // A key nothing reads is dropped, unless it carries a local tag.
        {"comment: {any: [thing]}\nsensor_id: !const 1\nmessage: !const m\n" + connection(),
         "Config { sensor_id: Const(1), message: Const(\"m\"), ack_duration: Const(0), do_ack: "
         "Const(1), acknowledged_at: None, in_flight_ms: 15000, api: ApiConfig { address: "
         "\"http://127.0.0.1:8080/\", "
         "api_key: \"******\", "
         "allow_invalid_certificates: false } }"},
        {"comment: !const x\nsensor_id: !const 1\nmessage: !const m\n" + connection(),
         "comment: untagged and internally tagged enums do not support enum input at line 1 "
         "column 10"},
        {"sensor_id: !const 1\nmessage: !const m\naddress: !ref a/b\napi_key: k\n",
         "address: untagged and internally tagged enums do not support enum input at line 3 "
         "column 10"},
        {"sensor_id: !const 1\nmessage: !const m\nextra: [1, {a: !ref x/y}]\n" + connection(),
         "extra: untagged and internally tagged enums do not support enum input at line 3 "
         "column 16"},
        // Errors of a setting are placed at its value.
        {"sensor_id: !const 1\nmessage: !ref alarms\n" + connection(),
         "message: The reference 'alarms' is invalid. It is missing the '/' separator between "
         "component and field name at line 2 column 10"},
        {"sensor_id: !const \"2105\"\nmessage: !const m\n" + connection(),
         "sensor_id: invalid type: string \"2105\", expected u64 at line 1 column 12"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // Equality also pins the defaults in the row with an unread key: do_ack is 1 when it is
        // left out, and the API key appears as asterisks.
        EXPECT_EQ(outcome(text), expected);
    }
}

}  // namespace
}  // namespace vantic_sink_mevra
