/*
 * Checks how an alarm event becomes a measurement with six channels, and how the description names
 * those channels. The conversion takes a flag by reference that holds the acknowledged state left
 * by the previous event. Some tests start with a fresh flag to look at a single event, while
 * another sends a whole sequence through one flag, where the order of the steps decides the
 * result.
 */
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

// Sets each part through its optional value, so a test can take a single part away again
// afterwards.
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
        // A channel that is missing altogether makes at() throw, while one that is present without
        // a value shows up as "no value".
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
    // Filled by push_back, which can move the events in; a braced list would have to copy them.
    std::vector<Case> cases;
    // The time channel holds whole seconds, and the 900 ms are dropped, not rounded up.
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
    // Half a second before the epoch is stored as second -1 plus 500,000,000 ns, and the channel
    // shows the -1. The comment's two bytes are not valid UTF-8, so a fixed replacement text is
    // expected in their place.
    cases.push_back({"the largest sensor, half a second before the epoch",
                     4294967295U,
                     event(false, true, "m", "\xff\xfe", {-1, 500'000'000}),
                     {"Integer(4294967295)", "UnsignedInteger(1)", "UnsignedInteger(0)",
                      "String(\"m\")", "String(\"INVALID UTF-8 IN UA_STRING\")", "Integer(-1)"}});
    // The loop variable is not const, because each event is moved into the conversion.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = vantic_core_job::utc_now();
        // Set anew for each case: a flag left at true would turn the acknowledge channel of an
        // acknowledged event from 1 to 0.
        bool acknowledged = false;  // the first event of the condition
        auto measurement = event_result_to_data_point(c.sensor, std::move(c.event), acknowledged);
        ASSERT_TRUE(measurement);
        EXPECT_EQ(fields_of(*measurement), c.fields);
        EXPECT_EQ(measurement->fields.size(), 6U);
        // The measurement's own timestamp is the moment of conversion. The event's time appears
        // only in its channel, and in these cases may lie as far back as the epoch.
        EXPECT_GE(measurement->timestamp, before);
    }
}

TEST(AlarmEventRecords, AnErrorInPlaceOfAnEventGivesItsText) {
    // Starts at true so that the check at the end can show that the error has reset it.
    bool acknowledged = true;
    const auto converted = event_result_to_data_point(
        1, dvk_common::unexpected(opcua_binding::Error::invalid_event_fields()), acknowledged);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(),
              "Connection problem to the OPC UA server: The event did not contain all necessary "
              "fields to be parsed successfully");
    EXPECT_FALSE(acknowledged);
}

// Each event shows the condition's whole state: of the events of one
// acknowledged condition only the one in which it turns acknowledged is an
// acknowledgement, so that a comment or the server's next event of the same
// alarm does not acknowledge the sensor once more.
TEST(AlarmEventRecords, OnlyTheEventThatAcknowledgesTheAlarmIsAnAcknowledgement) {
    struct Step {
        std::string name;
        opcua_binding::EventItem item;
        std::optional<std::uint64_t> acknowledge;  // none: the error of a bad event
    };
    const UtcDateTime time{1'705'526'400, 0};
    EventResult without_state = event(true, true, "Sensor down", "", time);
    // Leaves an event that is otherwise complete but says nothing about its acknowledged state.
    without_state.acknowledged.value = std::nullopt;
    // The steps share one flag, so none can be moved or removed without a look at its neighbours.
    // Raising leaves the flag false, and the acknowledged event then gives 1 and sets it. The
    // added comment and the server's next event find it set and give 0. Going back to normal
    // clears it, which is why the acknowledgement while inactive counts as a new one.
    std::vector<Step> steps;
    steps.push_back({"raised", event(true, false, "Sensor down", "", time), 0});
    steps.push_back(
        {"acknowledged", event(true, true, "The alarm was acknowledged", "on my way", time), 1});
    steps.push_back(
        {"a comment added", event(true, true, "A comment was added", "still on it", time), 0});
    steps.push_back({"the server's next event", event(true, true, "Sensor down", "", time), 0});
    steps.push_back({"back to normal", event(false, false, "OK", "", time), 0});
    steps.push_back({"acknowledged while inactive", event(false, true, "OK", "seen", time), 1});
    steps.push_back({"raised again", event(true, false, "Sensor down", "", time), 0});
    steps.push_back({"acknowledged again", event(true, true, "Sensor down", "again", time), 1});
    steps.push_back({"an event that cannot be read",
                     dvk_common::unexpected(opcua_binding::Error::invalid_event_fields()),
                     std::nullopt});
    // The acknowledging event may have been the one missed.
    steps.push_back(
        {"the next event, acknowledged", event(true, true, "Sensor down", "", time), 1});
    // Unlike an unreadable event, this one still gives a measurement, with 0 for acknowledge. It
    // also clears the flag that the step before had set, so the step after it gives 1 again.
    steps.push_back({"one without its acknowledged state", std::move(without_state), 0});
    steps.push_back({"acknowledged after it", event(true, true, "Sensor down", "", time), 1});
    bool acknowledged = false;
    for (auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto measurement = event_result_to_data_point(7, std::move(step.item), acknowledged);
        // Catches the case where only one side has a value, which the condition below would pass
        // over in silence.
        EXPECT_EQ(measurement.has_value(), step.acknowledge.has_value());
        if (measurement && step.acknowledge) {
            EXPECT_EQ(to_debug_string(*measurement->fields.at(field_id(EventField::Acknowledge))),
                      "UnsignedInteger(" + std::to_string(*step.acknowledge) + ")");
        }
    }
}

TEST(AlarmEventRecords, TheDescriptionNamesAndTypesTheChannels) {
    const vantic_core_job::FqComponentId id{vantic_core_job::JobId(7),
                                            *vantic_core_job::ComponentId::create("c0")};
    const auto description = initial_data_description(id);
    ASSERT_EQ(description.descriptions.size(), 1U);
    EXPECT_TRUE(description.new_channels.empty());
    const auto& fields = description.descriptions.at(id).descriptions;
    // The order is part of the check: a position in this list serves both as the channel's FieldId
    // and as the numeric value of its EventField. Position 1, for example, has to be "acknowledge"
    // in the description and in the enumeration alike, so a new channel has to take the same place
    // in both.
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
