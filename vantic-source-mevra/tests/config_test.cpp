/*
 * Checks the four readers that turn YAML text into source records, each holding its own keys and a
 * connection to the server. Valid texts are compared with a whole expected record, so a key that
 * went astray shows up as a difference. Faulty texts go through one table, where each reader's
 * result is flattened to a string and compared with the full message, position included. Both ways
 * share the connection text and the matching expected record, which have to be changed together.
 */
#include "vantic_source_mevra/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantic_source_mevra {
namespace {

// The connection that kConnection describes, as a record. The certificate flag defaults to false
// because kConnection doesn't name that key, so each comparison with api() also checks the
// reader's default.
mevra_api::ApiConfig api(bool allow_invalid_certificates = false) {
    return mevra_api::ApiConfig{*mevra_api::deserialize_address("http://monitor:1616"), "key-1",
                                allow_invalid_certificates};
}

// Both lines end in a newline, so further keys can be put before or after this text without
// running into it.
constexpr std::string_view kConnection = "address: http://monitor:1616\napi_key: key-1\n";

// The text with the connection keys appended.
std::string connected(std::string_view own) {
    return std::string(own) + std::string(kConnection);
}

// The error's display text, or "ok".
template <class T>
std::string outcome(const dvk_yaml::Result<T>& result) {
    // A text that is read without error gives "ok", so a fault case that unexpectedly succeeds
    // fails with a readable difference instead of asking for an error that isn't there.
    return result ? "ok" : to_string(result.error());
}

using Reader = std::string (*)(std::string_view);
// The readers return different record types and so have no common signature. This wrapper and the
// three after it reduce them to Reader, which lets one table hold cases for all four.
std::string device(std::string_view text) {
    return outcome(read_device_overview_config(text));
}
std::string group(std::string_view text) {
    return outcome(read_group_overview_config(text));
}
std::string sensor(std::string_view text) {
    return outcome(read_sensor_overview_config(text));
}
std::string tags(std::string_view text) {
    return outcome(read_tag_status_summary_config(text));
}

TEST(SourceConfig, ReadsEachRecordWithItsConnection) {
    EXPECT_EQ(read_device_overview_config(connected("device_id: 7\n")),
              (DeviceOverviewSourceType{7, api()}));
    // 4294967295 is the largest u32 and must still be read; the fault table has the next number,
    // 4294967296, which must be refused.
    EXPECT_EQ(read_group_overview_config(connected("group_id: 4294967295\n")),
              (GroupOverviewSourceType{4294967295U, api()}));
    EXPECT_EQ(read_sensor_overview_config(connected("sensor_id: 0\n")),
              (SensorOverviewSourceRaw{0, api()}));
    // Any order, any quoting of keys, unknown keys with any value.
    EXPECT_EQ(read_sensor_overview_config("zzz: [1, {a: [b, {c: d}]}]\n"
                                          "'api_key': key-1\n"
                                          "allow_invalid_certificates: true\n"
                                          "7: seven\n"
                                          "other: {x: !tag [1], device_id: no}\n"
                                          "\"sensor_id\": 12\n"
                                          "address: http://monitor:1616\n"),
              (SensorOverviewSourceRaw{12, api(true)}));
    // A quoted key made only of digits is a text.
    EXPECT_EQ(read_device_overview_config(
                  "device_id: 7\naddress: http://monitor:1616\napi_key: '12345'\n"),
              (DeviceOverviewSourceType{7, mevra_api::ApiConfig{api().address, "12345", false}}));
}

TEST(SourceConfig, TagsAreTextsAsWrittenAndTheSeparatorDefaultsToABar) {
    // Plain scalars that look like a number or a boolean stay texts here: 7 becomes "7" and true
    // becomes "true", while the quotes around 'b c' are dropped.
    EXPECT_EQ(read_tag_status_summary_config(connected("tags: [a, 7, 'b c', true]\n")),
              (TagStatusSummarySourceType{{"a", "7", "b c", "true"}, "|", api()}));
    // A tags key without a value counts as an empty list, unlike a missing key, which is an error.
    // The quotes keep the space at the end of the separator.
    EXPECT_EQ(read_tag_status_summary_config(connected("tags:\nseparator: ', '\n")),
              (TagStatusSummarySourceType{{}, ", ", api()}));
    EXPECT_EQ(read_tag_status_summary_config(connected("separator: 5\ntags: []\n")),
              (TagStatusSummarySourceType{{}, "5", api()}));
    EXPECT_EQ(default_separator(), "|");
}

TEST(SourceConfig, FaultsGiveTheFixedMessages) {
    struct Case {
        Reader reader;
        std::string text;
        std::string message;
    };
    // Lines and columns count from one, and a fault in a value points at the value: "group_id: "
    // takes ten characters, so its value is reported at column 11. With nothing after "sensor_id:"
    // the position is right behind the colon, also column 11. A repeated key is reported where it
    // stands the second time. The order of keys in a text matters wherever it holds two faults,
    // since only the first one found is reported.
    const std::vector<Case> cases = {
        // The document.
        {device, "", "EOF while parsing a value"},
        {device, "# nothing\n  \n", "EOF while parsing a value"},
        {device, "device_id: 1\n---\ndevice_id: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {device, "---\n", "missing field `device_id` at line 2 column 1"},
        {device, "some text",
         "invalid type: string \"some text\", expected struct "
         "DeviceOverviewSourceType"},
        {group, "[1, 2]", "invalid type: sequence, expected struct GroupOverviewSourceType"},
        {sensor, "~", "invalid type: unit value, expected struct SensorOverviewSourceRaw"},
        {tags, "5", "invalid type: integer `5`, expected struct TagStatusSummarySourceType"},
        {device, "? [a]\n: 1\n",
         "invalid type: sequence, expected field identifier at line 1 column 3"},
        // Own keys: read when met, so their faults come before any of the connection.
        {device, connected("device_id: 1\ndevice_id: 1\n"),
         "duplicate field `device_id` at line 2 column 1"},
        {device, "Device_ID: 5\n" + std::string(kConnection), "missing field `device_id`"},
        {device, "address: a\naddress: b\nallow_invalid_certificates: 'true'\ndevice_id: '5'\n",
         "device_id: invalid type: string \"5\", expected u32 at line 4 column 12"},
        {group, connected("group_id: 4294967296\n"),
         "group_id: invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
        {group, "group_id: -1\n",
         "group_id: invalid type: integer `-1`, expected u32 at line 1 "
         "column 11"},
        {sensor, "sensor_id: 1.5\n",
         "sensor_id: invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
        {sensor, "sensor_id: true\n",
         "sensor_id: invalid type: boolean `true`, expected u32 at line 1 column 12"},
        {sensor, "sensor_id:\n",
         "sensor_id: invalid type: unit value, expected u32 at line 1 "
         "column 11"},
        {sensor, "sensor_id: {a: 1}\n",
         "sensor_id: invalid type: map, expected u32 at line 1 column 12"},
        {tags, std::string(kConnection), "missing field `tags`"},
        {tags, "tags: opc\n",
         "tags: invalid type: string \"opc\", expected a sequence at line 1 column 7"},
        {tags, "tags: [a, [b]]\n",
         "tags[1]: invalid type: sequence, expected a string at line 1 column 11"},
        {tags, "tags: [a]\nseparator: {x: y}\n",
         "separator: invalid type: map, expected a string at line 2 column 12"},
        // The connection: read at the end of the mapping, in document order.
        {device, "device_id: 1\n", "missing field `address`"},
        {device, "device_id: 1\napi_key: k\n", "missing field `address`"},
        {device, "device_id: 1\naddress: http://monitor\n", "missing field `api_key`"},
        {device, "address: a\naddress: b\ndevice_id: 1\n",
         "duplicate field `address` at line 2 column 1"},
        {device, connected("device_id: 1\n") + "allow_invalid_certificates: 'true'\n",
         "allow_invalid_certificates: invalid type: string \"true\", expected a boolean at line "
         "4 column 29"},
        {device, "device_id: 1\naddress: ''\napi_key: k\n",
         "address: invalid value: string \"\", expected a string representing a URL at line 2 "
         "column 10"},
        {device, "device_id: 1\naddress: 8080\napi_key: k\n",
         "address: invalid type: integer `8080`, expected a string at line 2 column 10"},
        // An API key must be a text, and its value is never shown.
        {device, "device_id: 1\naddress: http://monitor\napi_key: 12345\n",
         "api_key: invalid type: integer, expected a string at line 3 column 10"},
        {tags, "tags: []\napi_key: 1.5e3\naddress: ''\n",
         "api_key: invalid type: floating point, expected a string at line 2 column 10"},
        {group, "group_id: 1\naddress: ''\napi_key: 12345\n",
         "address: invalid value: string \"\", expected a string representing a URL at line 2 "
         "column 10"},
        {group, "group_id: 1\napi_key: true\n",
         "api_key: invalid type: boolean, expected a string at line 2 column 10"},
        {group, "group_id: 1\napi_key: k\napi_key: 12345\naddress: http://monitor\n",
         "duplicate field `api_key` at line 3 column 1"},
        {group, "group_id: 1\napi_key: [k]\n",
         "api_key: invalid type: sequence, expected a string at line 2 column 10"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining cases run after a mismatch, and the printed text tells which
        // one failed, as the cases have no names.
        EXPECT_EQ(c.reader(c.text), c.message) << c.text;
    }
}

}  // namespace
}  // namespace vantic_source_mevra
