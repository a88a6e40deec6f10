#pragma once

// The data of an alarm source: six channels per event, announced once to
// every consumer by a description and filled from each event received.

#include <cstdint>
#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "opcua_binding/event.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"

namespace vantic_source_opcua {

// The channels; the position is the field id, the text form the channel name
// by which sinks refer to it ("acknowledge", "comment").
enum class EventField : std::uint8_t {
    SensorId,
    Acknowledge,
    Active,
    Message,
    Comment,
    Time,
    kind_count
};

// "sensor_id", "acknowledge", "active", "message", "comment", "time".
[[nodiscard]] std::string_view to_string(EventField field) noexcept;

[[nodiscard]] vantic_core_job::FieldId field_id(EventField field) noexcept;

// The six channels with their types under `id`, in field-id order.
[[nodiscard]] vantic_core_job::DataPointDescription initial_data_description(
    const vantic_core_job::FqComponentId& id);

// The measurement of one event: the sensor, acknowledged and active as 1 or
// 0, the texts of message and comment, and the event's time in whole seconds
// since the Unix epoch (floored, so earlier times count towards the past).
// An error in place of the event gives "Connection problem to the OPC UA
// server: " and its text.
//
// Every event carries the condition's whole state, so each later event of an
// acknowledged condition (a comment added, the server's own events) shows it
// acknowledged too; only the event in which it turns acknowledged counts as
// the acknowledgement (1). `acknowledged` is the state the previous event
// showed, and becomes this event's: false before the first event and after an
// error, when the acknowledging event may have been missed.
[[nodiscard]] dvk_common::Result<vantic_core_job::Measurement, std::string>
event_result_to_data_point(std::uint32_t sensor_id, opcua_binding::EventItem item,
                           bool& acknowledged);

}  // namespace vantic_source_opcua
