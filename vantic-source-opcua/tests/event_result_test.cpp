#include "vantic_source_opcua/event_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcua_binding/strings.hpp"

namespace vantic_source_opcua {
namespace {

using opcua_binding::EventResult;
using opcua_binding::UtcDateTime;
using vantic_core_job::DataType;

EventResult event(bool active, bool acknowledged, std::string_view message,
                  std::string_view comment, UtcDateTime time) {
    EventResult result;
    result.active.value = active;
    result.acknowledged.value = acknowledged;
    result.message.value = *opcua_binding::localized_text_new(message);
    result.comment.value = *opcua_binding::localized_text_new(comment);
    result.time.value = time;
    return result;
}

// Fields 0 to 5 of the measurement, in their debug texts.
std::vector<std::string> fields_of(const vantic_core_job::Measurement& measurement) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < 6; ++i) {
        const auto& value = measurement.fields.at(vantic_core_job::FieldId(i));
        out.push_back(value ? to_debug_string(*value) : "no value");
    }
    return out;
}

TEST(AlarmEventRecords, EachEventGivesTheSixChannels) {
    constexpr std::int64_t second = 1'705'526'400;
    struct Case {
        std::string name;
        std::uint32_t sensor;
        EventResult event;
        std::vector<std::string> fields;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"active, unacknowledged, 900 ms past a second",
         2105,
         event(true, false, "Sensor down", "", {second, 900'000'000}),
         {"Integer(2105)", "UnsignedInteger(0)", "UnsignedInteger(1)", "String(\"Sensor down\")",
          "String(\"\")", "Integer(" + std::to_string(second) + ")"}});
    cases.push_back(
        {"acknowledged with a comment",
         2105,
         event(true, true, "Sensor down", "on my way", {second + 60, 0}),
         {"Integer(2105)", "UnsignedInteger(1)", "UnsignedInteger(1)", "String(\"Sensor down\")",
          "String(\"on my way\")", "Integer(" + std::to_string(second + 60) + ")"}});
    cases.push_back({"back to normal, unacknowledged",
                     7,
                     event(false, false, "", "", {0, 0}),
                     {"Integer(7)", "UnsignedInteger(0)", "UnsignedInteger(0)", "String(\"\")",
                      "String(\"\")", "Integer(0)"}});
    cases.push_back({"the largest sensor, half a second before the epoch",
                     4294967295U,
                     event(false, true, "m", "\xff\xfe", {-1, 500'000'000}),
                     {"Integer(4294967295)", "UnsignedInteger(1)", "UnsignedInteger(0)",
                      "String(\"m\")", "String(\"INVALID UTF-8 IN UA_STRING\")", "Integer(-1)"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = vantic_core_job::utc_now();
        auto measurement = event_result_to_data_point(c.sensor, std::move(c.event));
        ASSERT_TRUE(measurement);
        EXPECT_EQ(fields_of(*measurement), c.fields);
        EXPECT_EQ(measurement->fields.size(), 6U);
        EXPECT_GE(measurement->timestamp, before);
    }
}

TEST(AlarmEventRecords, AnErrorInPlaceOfAnEventGivesItsText) {
    const auto converted = event_result_to_data_point(
        1, dvk_common::unexpected(opcua_binding::Error::invalid_event_fields()));
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(),
              "Connection problem to the OPC UA server: The event did not contain all necessary "
              "fields to be parsed successfully");
}

TEST(AlarmEventRecords, TheDescriptionNamesAndTypesTheChannels) {
    const vantic_core_job::FqComponentId id{vantic_core_job::JobId(7),
                                            *vantic_core_job::ComponentId::create("c0")};
    const auto description = initial_data_description(id);
    ASSERT_EQ(description.descriptions.size(), 1U);
    EXPECT_TRUE(description.new_channels.empty());
    const auto& fields = description.descriptions.at(id).descriptions;
    const std::vector<std::pair<std::string, DataType>> expected = {
        {"sensor_id", DataType::Integer},      {"acknowledge", DataType::UnsignedInteger},
        {"active", DataType::UnsignedInteger}, {"message", DataType::String},
        {"comment", DataType::String},         {"time", DataType::Integer}};
    ASSERT_EQ(fields.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& field = fields.at(vantic_core_job::FieldId(static_cast<std::int32_t>(i)));
        EXPECT_EQ(field.name, expected[i].first);
        EXPECT_EQ(field.data_type, expected[i].second);
        EXPECT_EQ(to_string(static_cast<EventField>(i)), expected[i].first);
    }
}

}  // namespace
}  // namespace vantic_source_opcua
